// The event-loop hand-off of one Node.js environment's sends. A send's outcome arrives on a
// thread of the library (its completion, on "networkTP", or on the thread inside
// ShutdownProducer), or on the JavaScript thread itself for a send refused at the call or
// failed before it was made; either way it is posted here and called back on the event loop.
// One per environment, owned by its EnvironmentData.
//
// Threads: Post on any thread; Expect, Drain, Stop, Dispose and Close on the JavaScript thread.
// m_mutex guards m_done and m_stopped; it is a leaf: no completion, callback or library call
// runs under it. m_owed, m_halted and m_tornDown are JavaScript thread only. One uv_async_t: a
// post signals it only when the list was empty, so every completion that arrives before the
// loop drains is delivered in one wake-up. The handle keeps the loop alive only while a
// completion is owed (expected and not yet called back). Locks: docs/THREADS.md, "Node.js
// binding".
#ifndef OSTREVIA_BINDING_COMPLETIONQUEUE_H_
#define OSTREVIA_BINDING_COMPLETIONQUEUE_H_

#include <nan.h>
#include <uv.h>

#include <mutex>
#include <vector>

namespace __node_ostrevia__ {

class EnvironmentData;

// One outcome waiting for the event loop: made and destroyed on the JavaScript thread.
class Completion {
 public:
  virtual ~Completion() {}
  // On the JavaScript thread, in a handle scope with the environment's context entered. False
  // when the JavaScript it called was cut short by the termination of the environment's thread
  // (a worker's terminate()): no completion calls JavaScript after that.
  virtual bool Complete() = 0;
};

class CompletionQueue {
 public:
  // On the JavaScript thread of a new environment.
  explicit CompletionQueue(v8::Isolate* isolate);

  // JavaScript thread: one more completion will be posted (the loop stays alive until then).
  void Expect();
  // Any thread: an expected completion is ready; the queue takes it. Once stopped, it is only
  // kept, to be dropped on the JavaScript thread.
  void Post(Completion* completion);

  // The environment's teardown, JavaScript thread: no more wake-ups, no more callbacks.
  void Stop();
  // After the environment's producers were shut down (so nothing is posted any more): drops
  // what was posted without calling JavaScript.
  void Dispose();
  // The cleanup hook, after Dispose: closes the async handle; the queue is freed in its close
  // callback, which then tells `env`.
  void Close(EnvironmentData* env);

 private:
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  void Drain();
  static void OnAsync(uv_async_t* handle);
  static void OnClosed(uv_handle_t* handle);

  v8::Isolate* m_isolate;
  Nan::Persistent<v8::Context> m_context;
  uv_async_t m_async;

  std::mutex m_mutex;
  std::vector<Completion*> m_done;  // guarded by m_mutex
  bool m_stopped;                   // guarded by m_mutex

  int m_owed;
  bool m_tornDown;
  bool m_halted;           // a completion was cut short by the thread's termination
  EnvironmentData* m_env;  // set by Close
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_COMPLETIONQUEUE_H_
