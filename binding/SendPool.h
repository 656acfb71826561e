// The threads the addon owns for sends, so that a send waiting on the network never holds a
// thread of the host's work pool (which the application's file, DNS and crypto work shares).
// One pool per Node.js environment, owned by its EnvironmentData. A job runs its
// blocking part (Execute) on a pool thread; its completion (Complete) runs on the JavaScript
// thread, delivered through one uv_async_t that drains every finished job per wake-up.
//
// Threads: threads start on demand, one per job that finds no idle thread, up to MAX_THREADS
// (jobs beyond that wait in line). A thread out of work looks for the next job for up to
// SPIN_MICROSECONDS (at most MAX_SPINNERS at once) before it sleeps, so that a job the loop
// hands out right after a completion needs no wake-up. A thread idle for IDLE_EXIT_SECONDS
// ends and is joined by the JavaScript thread. Teardown (the environment's cleanup, or its
// exit) joins every thread, so no pool thread outlives the pool.
// Callers: Submit, Drain, Teardown, Close and the client registry run on the JavaScript thread;
// ThreadMain on the pool threads.
// m_mutex guards m_queue, m_done, m_idle, m_spinning, m_exited and m_stopping; m_queued
// mirrors the queue's size for the spinners' look without it. m_outstanding, m_threads and
// m_clients are JavaScript thread only. The async handle keeps the loop alive only while a
// job is outstanding. Locks: docs/THREADS.md, "Node.js binding".
#ifndef OSTREVIA_BINDING_SENDPOOL_H_
#define OSTREVIA_BINDING_SENDPOOL_H_

#include <nan.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace __node_ostrevia__ {

class EnvironmentData;

// One unit of work: constructed and destroyed on the JavaScript thread.
class SendJob {
 public:
  virtual ~SendJob() {}
  // On a pool thread; must not throw.
  virtual void Execute() = 0;
  // On the JavaScript thread, in a handle scope with the environment's context entered. False
  // when the JavaScript it called was cut short by the termination of the environment's
  // thread (a worker's terminate()): no completion calls JavaScript after that.
  virtual bool Complete() = 0;
};

// A client the pool shuts down at teardown (OstreviaProducer).
class PoolClient {
 public:
  // On the JavaScript thread at teardown, before the threads are joined: stop the client so
  // that its jobs still running end; JavaScript may not be called.
  virtual void StopForTeardown() = 0;
  // After the join: no job of this client runs any more.
  virtual void DisposeAfterTeardown() = 0;

 protected:
  ~PoolClient() {}
};

class SendPool {
 public:
  static constexpr int MAX_THREADS = 32;
  static constexpr int IDLE_EXIT_SECONDS = 30;
  static constexpr int MAX_SPINNERS = 4;
  static constexpr int SPIN_MICROSECONDS = 50;

  // On the JavaScript thread of a new environment.
  explicit SendPool(v8::Isolate* isolate);

  // Takes the job. After teardown the job is destroyed at once, without completion.
  void Submit(SendJob* job);

  void Register(PoolClient* client);
  void Unregister(PoolClient* client);

  // The environment's teardown (its exit or cleanup hook; a second call does nothing): stops
  // the clients, joins every thread and drops the jobs left without calling JavaScript.
  void Teardown();
  // The cleanup hook, after Teardown: closes the async handle; the pool is freed in its close
  // callback, which then tells `env`.
  void Close(EnvironmentData* env);

 private:
  ~SendPool();
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // False when the system refuses a new thread.
  bool StartThread();
  // With m_mutex held (released while the job runs): runs the first queued job, then queues it
  // for completion on the loop.
  void RunNext(std::unique_lock<std::mutex>& lock);
  void RunInline();
  void ThreadMain(int id);
  void JoinExited();
  void Drain();

  static void OnAsync(uv_async_t* handle);
  static void OnClosed(uv_handle_t* handle);

  v8::Isolate* m_isolate;
  Nan::Persistent<v8::Context> m_context;
  uv_async_t m_async;

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::deque<SendJob*> m_queue;
  std::vector<SendJob*> m_done;
  int m_idle;      // waiting for a job, spinning or asleep
  int m_spinning;  // of them, looking for one before sleeping
  std::atomic<int> m_queued;  // m_queue's size, for the spinners' look without the mutex
  std::vector<int> m_exited;
  bool m_stopping;

  std::map<int, std::thread> m_threads;
  int m_nextThreadId;
  int m_outstanding;
  bool m_tornDown;
  bool m_halted;           // a completion was cut short by the thread's termination
  EnvironmentData* m_env;  // set by Close
  std::set<PoolClient*> m_clients;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_SENDPOOL_H_
