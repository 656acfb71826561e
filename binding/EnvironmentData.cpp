#include "EnvironmentData.h"

#include <map>

#include "CompletionQueue.h"
#include "Logger.h"
#include "Producer.h"
#include "PushConsumer.h"

namespace __node_ostrevia__ {

namespace {

// The environments not yet freed, by key, for the exit hook. Allocated once and never freed:
// exit hooks run while statics go away. s_registryMutex is a leaf.
std::mutex* s_registryMutex = new std::mutex();
std::map<uintptr_t, EnvironmentData*>* s_registry = new std::map<uintptr_t, EnvironmentData*>();
uintptr_t s_nextId = 1;  // guarded by s_registryMutex

}  // namespace

EnvironmentData* EnvironmentData::Create(v8::Isolate* isolate) {
  EnvironmentData* data = new EnvironmentData(isolate);
  // The cleanup hook runs when the environment is freed; process.exit() frees nothing and runs
  // only the exit hooks, so both are registered.
  data->m_cleanupHook = node::AddEnvironmentCleanupHook(isolate, OnCleanup, data);
  node::Environment* env = node::GetCurrentEnvironment(isolate->GetCurrentContext());
  if (env != nullptr) {
    node::AtExit(env, OnExit, reinterpret_cast<void*>(data->m_id));
  }
  return data;
}

EnvironmentData* EnvironmentData::From(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<EnvironmentData*>(info.Data().As<v8::External>()->Value());
}

EnvironmentData::EnvironmentData(v8::Isolate* isolate)
    : sends(nullptr),
      delivery(nullptr),
      logger(nullptr),
      delivering(nullptr),
      m_isolate(isolate),
      m_loop(Nan::GetCurrentEventLoop()),
      m_id(0),
      m_stopping(false),
      m_tornDown(false),
      m_executing(0),
      m_outstanding(0),
      m_closing(0),
      m_objects(nullptr),
      m_done(nullptr),
      m_doneArg(nullptr) {
  std::lock_guard<std::mutex> lock(*s_registryMutex);
  m_id = s_nextId++;
  (*s_registry)[m_id] = this;
}

EnvironmentData::~EnvironmentData() {
  std::lock_guard<std::mutex> lock(*s_registryMutex);
  s_registry->erase(m_id);
}

EnvironmentObject::EnvironmentObject(EnvironmentData* env) : m_owner(env), m_prev(nullptr), m_next(env->m_objects) {
  if (m_next != nullptr) {
    m_next->m_prev = this;
  }
  env->m_objects = this;
}

EnvironmentObject::~EnvironmentObject() {
  if (m_prev != nullptr) {
    m_prev->m_next = m_next;
  } else {
    m_owner->m_objects = m_next;
  }
  if (m_next != nullptr) {
    m_next->m_prev = m_prev;
  }
}

void EnvironmentData::WorkQueued() {
  ++m_outstanding;
  std::lock_guard<std::mutex> lock(m_workMutex);
  ++m_executing;
}

void EnvironmentData::WorkExecuted() {
  std::lock_guard<std::mutex> lock(m_workMutex);
  if (--m_executing == 0) {
    m_workCond.notify_all();
  }
}

void EnvironmentData::WorkCompleted() {
  --m_outstanding;
  FinishIfDone();
}

void EnvironmentData::HandleClosed() {
  --m_closing;
  FinishIfDone();
}

void EnvironmentData::Teardown() {
  if (m_tornDown) {
    return;
  }
  m_tornDown = true;
  m_stopping.store(true, std::memory_order_release);
  // Library lines no longer come to this environment's logger.
  Logger::StopEnvironment(this);
  // No consume thread reaches this environment's queue any more, and none waits for it.
  OstreviaPushConsumer::StopEnvironment(this);
  // No completion calls JavaScript any more; the producers shut down, which ends every send
  // they have in flight (its completion posted and dropped).
  sends->Stop();
  OstreviaProducer::StopEnvironment(this);
  // A client's start or shutdown, or a collected client's shutdown, still running on the
  // host's work pool ends before the clients it uses go away (a consumer's shutdown among them
  // waits for consume threads, which nothing holds any more).
  {
    std::unique_lock<std::mutex> lock(m_workMutex);
    m_workCond.wait(lock, [this] { return m_executing == 0; });
  }
  OstreviaProducer::DisposeEnvironment(this);
  sends->Dispose();
  OstreviaPushConsumer::DisposeEnvironment(this);
}

void EnvironmentData::OnExit(void* id) {
  EnvironmentData* data = nullptr;
  {
    std::lock_guard<std::mutex> lock(*s_registryMutex);
    auto it = s_registry->find(reinterpret_cast<uintptr_t>(id));
    if (it != s_registry->end()) {
      data = it->second;
    }
  }
  if (data != nullptr) {
    data->Teardown();
  }
}

void EnvironmentData::OnCleanup(void* arg, void (*done)(void*), void* doneArg) {
  EnvironmentData* data = static_cast<EnvironmentData*>(arg);
  data->Teardown();
  data->m_done = done;
  data->m_doneArg = doneArg;
  // No JavaScript runs here any more, and the objects of a freed isolate are never finalized.
  while (data->m_objects != nullptr) {
    delete data->m_objects;
  }
  // The handles close, and the completions still owed arrive, while Node.js runs the loop
  // for this hook; no JavaScript is called from them.
  OstreviaPushConsumer::CloseEnvironment(data);
  Logger::CloseEnvironment(data);
  data->sends->Close(data);
  data->producerConstructor.Reset();
  data->pushConsumerConstructor.Reset();
  data->consumerAckConstructor.Reset();
  data->consumerAckInstance.Reset();
  data->FinishIfDone();
}

void EnvironmentData::FinishIfDone() {
  if (m_done == nullptr || m_outstanding > 0 || m_closing > 0) {
    return;
  }
  void (*done)(void*) = m_done;
  void* doneArg = m_doneArg;
  delete this;
  done(doneArg);
}

}  // namespace __node_ostrevia__
