#include "SendPool.h"

#include <sys/prctl.h>

#include <chrono>
#include <string>

#include "EnvironmentData.h"

namespace __node_ostrevia__ {

SendPool::SendPool(v8::Isolate* isolate)
    : m_isolate(isolate),
      m_idle(0),
      m_spinning(0),
      m_queued(0),
      m_stopping(false),
      m_nextThreadId(0),
      m_outstanding(0),
      m_tornDown(false),
      m_halted(false),
      m_env(nullptr) {
  m_context.Reset(isolate->GetCurrentContext());
  uv_async_init(Nan::GetCurrentEventLoop(), &m_async, OnAsync);
  m_async.data = this;
  // Nothing outstanding yet: the handle must not keep a script alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(&m_async));
}

SendPool::~SendPool() { m_context.Reset(); }

void SendPool::Submit(SendJob* job) {
  if (m_tornDown) {
    delete job;
    return;
  }
  if (m_outstanding++ == 0) {
    uv_ref(reinterpret_cast<uv_handle_t*>(&m_async));
  }
  bool needThread = false;
  bool needWake = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(job);
    m_queued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
    // Idle threads each take one queued job; a job beyond them needs a thread of its own.
    needThread = static_cast<int>(m_queue.size()) > m_idle;
    // A spinning thread takes the job without a wake-up, which would cost this thread a system
    // call and the sleeper a scheduling delay.
    needWake = static_cast<int>(m_queue.size()) > m_spinning;
  }
  JoinExited();
  if (!needThread || static_cast<int>(m_threads.size()) >= MAX_THREADS || !StartThread()) {
    if (needWake) {
      m_cond.notify_one();
    }
  }
  if (m_threads.empty()) {
    // Not a single thread could be started: run the job here rather than never.
    RunInline();
  }
}

bool SendPool::StartThread() {
  int id = m_nextThreadId++;
  try {
    m_threads.emplace(id, std::thread(&SendPool::ThreadMain, this, id));
  } catch (const std::exception&) {
    return false;  // out of threads: the job waits for a running one
  }
  return true;
}

void SendPool::RunNext(std::unique_lock<std::mutex>& lock) {
  SendJob* job = m_queue.front();
  m_queue.pop_front();
  m_queued.store(static_cast<int>(m_queue.size()), std::memory_order_release);
  lock.unlock();
  job->Execute();
  lock.lock();
  m_done.push_back(job);
}

void SendPool::RunInline() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_queue.empty()) {
    RunNext(lock);
  }
  uv_async_send(&m_async);
}

void SendPool::ThreadMain(int id) {
  prctl(PR_SET_NAME, "ostreviaSend", 0, 0, 0);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    ++m_idle;
    if (m_queue.empty() && !m_stopping && m_spinning < MAX_SPINNERS) {
      // The loop usually hands out the next send within microseconds of a completion: look for
      // it briefly before sleeping. Few threads spin at once, so the processors stay free.
      ++m_spinning;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(SPIN_MICROSECONDS);
      while (m_queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      --m_spinning;
    }
    bool woken = m_cond.wait_for(lock, std::chrono::seconds(IDLE_EXIT_SECONDS),
                                 [this] { return !m_queue.empty() || m_stopping; });
    --m_idle;
    if (m_stopping) {
      // Teardown joins every thread; jobs not yet started are dropped there.
      return;
    }
    if (!woken) {
      // Idle for long: end, and let the JavaScript thread join us.
      m_exited.push_back(id);
      return;
    }
    RunNext(lock);
    // One wake-up for all that finish before the loop drains them.
    if (m_done.size() == 1 && !m_stopping) {
      uv_async_send(&m_async);
    }
  }
}

void SendPool::JoinExited() {
  std::vector<int> exited;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    exited.swap(m_exited);
  }
  for (int id : exited) {
    auto it = m_threads.find(id);
    if (it != m_threads.end()) {
      it->second.join();
      m_threads.erase(it);
    }
  }
}

void SendPool::OnAsync(uv_async_t* handle) { static_cast<SendPool*>(handle->data)->Drain(); }

void SendPool::Drain() {
  std::vector<SendJob*> done;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    done.swap(m_done);
  }
  JoinExited();
  if (done.empty() || m_tornDown) {
    return;
  }
  Nan::HandleScope scope;
  v8::Local<v8::Context> context = Nan::New(m_context);
  v8::Context::Scope contextScope(context);
  for (SendJob* job : done) {
    // Each completion calls back in its own async scope; a callback that throws is reported
    // as an uncaught exception by the host and the rest still complete. Once one was cut short
    // by the thread's termination, the rest are dropped: a callback called then would run
    // unchecked (the termination ends with the call it cut short).
    if (!m_halted && !job->Complete()) {
      m_halted = true;
    }
    delete job;
  }
  m_outstanding -= static_cast<int>(done.size());
  if (m_outstanding == 0 && !m_tornDown) {
    uv_unref(reinterpret_cast<uv_handle_t*>(&m_async));
  }
}

void SendPool::Register(PoolClient* client) { m_clients.insert(client); }

void SendPool::Unregister(PoolClient* client) { m_clients.erase(client); }

void SendPool::Teardown() {
  if (m_tornDown) {
    return;
  }
  m_tornDown = true;
  // Stopping the clients ends the sends they still run (or bounds them by their time-outs).
  std::set<PoolClient*> clients;
  clients.swap(m_clients);
  for (PoolClient* client : clients) {
    client->StopForTeardown();
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_cond.notify_all();
  for (auto& entry : m_threads) {
    entry.second.join();
  }
  m_threads.clear();
  for (PoolClient* client : clients) {
    client->DisposeAfterTeardown();
  }
  // What finished or never started is dropped without calling JavaScript: the environment
  // is going away.
  for (SendJob* job : m_queue) {
    delete job;
  }
  m_queue.clear();
  for (SendJob* job : m_done) {
    delete job;
  }
  m_done.clear();
}

void SendPool::Close(EnvironmentData* env) {
  m_env = env;
  env->HandleClosing();
  // The handle's memory is the pool's, freed once the loop has closed it.
  uv_close(reinterpret_cast<uv_handle_t*>(&m_async), OnClosed);
}

void SendPool::OnClosed(uv_handle_t* handle) {
  SendPool* pool = static_cast<SendPool*>(handle->data);
  EnvironmentData* env = pool->m_env;
  delete pool;
  env->HandleClosed();
}

}  // namespace __node_ostrevia__
