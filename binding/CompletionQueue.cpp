#include "CompletionQueue.h"

#include "EnvironmentData.h"
#include "c/CProducer.h"

namespace __node_ostrevia__ {

CompletionQueue::CompletionQueue(v8::Isolate* isolate)
    : m_isolate(isolate), m_stopped(false), m_owed(0), m_tornDown(false), m_halted(false), m_env(nullptr) {
  m_context.Reset(isolate->GetCurrentContext());
  uv_async_init(Nan::GetCurrentEventLoop(), &m_async, OnAsync);
  m_async.data = this;
  // Nothing owed yet: the handle must not keep a script alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(&m_async));
}

CompletionQueue::~CompletionQueue() {
  // Nothing is left: the environment's producers were shut down before Dispose, and a shutdown
  // ends every send of its producer before it returns.
  m_context.Reset();
}

void CompletionQueue::Expect() {
  if (m_owed++ == 0 && !m_tornDown) {
    uv_ref(reinterpret_cast<uv_handle_t*>(&m_async));
  }
}

void CompletionQueue::Post(Completion* completion) {
  bool signal;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done.push_back(completion);
    // One wake-up for all that arrive before the loop drains them; none once the handle may
    // be closing.
    signal = m_done.size() == 1 && !m_stopped;
  }
  if (signal) {
    uv_async_send(&m_async);
  }
}

void CompletionQueue::OnAsync(uv_async_t* handle) { static_cast<CompletionQueue*>(handle->data)->Drain(); }

void CompletionQueue::Drain() {
  std::vector<Completion*> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    done.swap(m_done);
  }
  if (m_tornDown) {
    // The environment is going away: dropped without calling JavaScript.
    for (Completion* completion : done) {
      delete completion;
    }
    return;
  }
  if (done.empty()) {
    return;
  }
  Nan::HandleScope scope;
  v8::Local<v8::Context> context = Nan::New(m_context);
  v8::Context::Scope contextScope(context);
  // The sends the callbacks make (the next ones of their lines, typically) go out together
  // when the batch has been called back: one write per connection, not one per send.
  struct SendBatch {
    SendBatch() { BeginSendBatch(); }
    ~SendBatch() { EndSendBatch(); }
  } sendBatch;
  for (Completion* completion : done) {
    // Each completion calls back in its own async scope; a callback that throws is reported
    // as an uncaught exception by the host and the rest still complete. Once one was cut short
    // by the thread's termination, the rest are dropped: a callback called then would run
    // unchecked (the termination ends with the call it cut short). A callback may end the
    // environment (process.exit() in a worker runs the teardown inside it): the rest are then
    // dropped too.
    if (!m_halted && !m_tornDown && !completion->Complete()) {
      m_halted = true;
    }
    delete completion;
  }
  m_owed -= static_cast<int>(done.size());
  if (m_owed == 0 && !m_tornDown) {
    uv_unref(reinterpret_cast<uv_handle_t*>(&m_async));
  }
}

void CompletionQueue::Stop() {
  m_tornDown = true;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stopped = true;
}

void CompletionQueue::Dispose() {
  std::vector<Completion*> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    done.swap(m_done);
  }
  // The environment is going away: what finished is dropped without calling JavaScript.
  for (Completion* completion : done) {
    delete completion;
  }
}

void CompletionQueue::Close(EnvironmentData* env) {
  m_env = env;
  env->HandleClosing();
  // The handle's memory is the queue's, freed once the loop has closed it.
  uv_close(reinterpret_cast<uv_handle_t*>(&m_async), OnClosed);
}

void CompletionQueue::OnClosed(uv_handle_t* handle) {
  CompletionQueue* queue = static_cast<CompletionQueue*>(handle->data);
  EnvironmentData* env = queue->m_env;
  delete queue;
  env->HandleClosed();
}

}  // namespace __node_ostrevia__
