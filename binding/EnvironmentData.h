// What the addon keeps for one Node.js environment (the main thread's, or one worker's): the
// constructors of its JavaScript classes, its live producers and the queue that hands their
// sends' completions to the event loop, its push consumers' delivery queue and async handle,
// and the count of its requests on the host's work pool. The module initialiser
// of the environment makes it; every method of the classes finds it through its function's
// data, every native object keeps a pointer to it. Nothing of one environment is used from
// another's JavaScript thread: each sees only its own clients.
//
// Teardown: the exit hook (process.exit() frees no environment and runs only the exit hooks)
// and the cleanup hook (the environment is freed: end of the script, a worker's end or
// terminate()) both run the teardown, whichever comes first, on the environment's JavaScript
// thread: consumers leave the consumer map and their owed verdicts are answered, the completion
// queue stops calling back, producers are shut down (which ends their sends in flight), the
// work-pool requests still running are waited for, then the producers are destroyed, the
// completions and the sends still waiting in line dropped, and the consumers shut down and
// destroyed. The cleanup hook is asynchronous: it
// then closes the handles and reports done once every close callback and every work-pool
// completion has run (Node.js runs the loop until then, with JavaScript disallowed), and frees
// this object last, after deleting the native objects whose JavaScript objects were never
// collected (an isolate that goes away runs no finalizers).
// Threads: JavaScript thread only, except Stopping() and WorkExecuted(), which the work-pool
// threads call. m_workMutex guards m_executing (a leaf).
#ifndef OSTREVIA_BINDING_ENVIRONMENTDATA_H_
#define OSTREVIA_BINDING_ENVIRONMENTDATA_H_

#include <nan.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "c/CMessageExt.h"

namespace __node_ostrevia__ {

class CompletionQueue;
class OstreviaProducer;
struct DeliveryState;
struct LoggerState;
class EnvironmentData;

// A native object of one environment (the wrapper of a JavaScript object): listed by the
// environment from construction to destruction, so that its cleanup hook deletes those still
// alive. The destructor of such an object may run after the teardown (then Stopping() holds)
// and must then touch nothing but itself.
class EnvironmentObject {
 public:
  explicit EnvironmentObject(EnvironmentData* env);
  virtual ~EnvironmentObject();
  EnvironmentObject(const EnvironmentObject&) = delete;
  EnvironmentObject& operator=(const EnvironmentObject&) = delete;

 private:
  friend class EnvironmentData;
  EnvironmentData* m_owner;
  EnvironmentObject* m_prev;
  EnvironmentObject* m_next;
};

class EnvironmentData {
 public:
  // The module initialiser, on the JavaScript thread of the environment being set up.
  static EnvironmentData* Create(v8::Isolate* isolate);
  // The environment a method of the addon's classes was made for (its function's data).
  static EnvironmentData* From(const Nan::FunctionCallbackInfo<v8::Value>& info);

  // The function data every template of this environment is made with.
  v8::Local<v8::Value> Data() { return Nan::New<v8::External>(this); }

  v8::Isolate* Isolate() const { return m_isolate; }
  uv_loop_t* Loop() const { return m_loop; }
  // Any thread: the teardown has begun; work not yet begun makes no library call.
  bool Stopping() const { return m_stopping.load(std::memory_order_acquire); }

  // One request on the host's work pool (uv_queue_work): queued on the JavaScript thread, its
  // work ended on a work-pool thread (the teardown waits for that), its completion run on the
  // JavaScript thread (the cleanup hook waits for that before freeing this object).
  void WorkQueued();
  void WorkExecuted();
  void WorkCompleted();

  // A handle of this environment is being closed; its close callback calls HandleClosed.
  void HandleClosing() { ++m_closing; }
  void HandleClosed();

  Nan::Persistent<v8::Function> producerConstructor;
  Nan::Persistent<v8::Function> pushConsumerConstructor;
  Nan::Persistent<v8::Function> consumerAckConstructor;
  Nan::Persistent<v8::ObjectTemplate> consumerAckInstance;  // the acks' template
  CompletionQueue* sends;   // owned; freed once its handle is closed
  DeliveryState* delivery;  // owned (PushConsumer.cpp)
  std::set<OstreviaProducer*> producers;  // the live producers (Producer.cpp)
  LoggerState* logger;      // owned (Logger.cpp); null until the first setLogger
  // The message whose listener call runs now (set around it by the delivery), for the tracing
  // of deliveries (Stats.cpp); null between calls. JavaScript thread only.
  CMessageExt* delivering;

 private:
  explicit EnvironmentData(v8::Isolate* isolate);
  ~EnvironmentData();
  EnvironmentData(const EnvironmentData&) = delete;
  EnvironmentData& operator=(const EnvironmentData&) = delete;

  friend class EnvironmentObject;

  void Teardown();
  // Frees this object once the cleanup hook ran and nothing it waits for is left.
  void FinishIfDone();

  static void OnCleanup(void* arg, void (*done)(void*), void* doneArg);
  static void OnExit(void* id);

  v8::Isolate* m_isolate;
  uv_loop_t* m_loop;
  // The exit hook's key: never reused, unlike an address, so a hook that runs after this
  // object was freed finds nothing.
  uintptr_t m_id;
  std::atomic<bool> m_stopping;
  bool m_tornDown;

  std::mutex m_workMutex;
  std::condition_variable m_workCond;
  int m_executing;    // queued and not yet ended on the work pool; guarded by m_workMutex
  int m_outstanding;  // queued and not yet completed on the JavaScript thread
  int m_closing;      // handles closed whose close callback has not run
  EnvironmentObject* m_objects;  // the native objects alive, most recent first

  node::AsyncCleanupHookHandle m_cleanupHook;
  void (*m_done)(void*);  // set once the cleanup hook ran
  void* m_doneArg;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_ENVIRONMENTDATA_H_
