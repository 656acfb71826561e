// The JavaScript class PushConsumer. Owns one CPushConsumer with a C message callback
// registered on it; setters and subscribe run on the JavaScript thread, start and shutdown
// on the host's work pool.
// Delivery: a consume thread's callback (OnMessage) finds the wrapper in the process-wide
// consumer map, queues a record on the delivery queue of the wrapper's environment, signals
// that environment's async handle and waits for the verdict; that environment's event loop
// drains every queued record per wake-up and calls the listener with a message object and a
// ConsumerAck. An environment's async handle exists while any of its PushConsumer objects
// does, keeps its loop alive only while one of them is started (from start until its
// shutdown has finished), and is created, drained and closed on its JavaScript thread only.
// s_mapMutex (in the .cpp) guards the consumer map and every environment's async handle
// pointer, each environment's queue mutex its delivery queue, _get_msg_ext_column_lock the
// C getters' reads, s_bridgeMutex the C calls that register and drop the message callbacks.
// Locks: docs/THREADS.md, "Node.js push consumer delivery".
// A started consumer pins its JavaScript object until its shutdown has finished, so it is
// not collected while it consumes. When an object is collected (or its environment goes
// away), every verdict still owed is answered RECONSUME_LATER before the consumer is shut
// down, so neither the consume threads nor the shutdown wait for JavaScript.
// A listener that throws counts as done(false); one that returns a thenable gives its verdict
// when that settles (unless it called done). One uv timer per consumer (the watchdog) answers
// RECONSUME_LATER to deliveries left without a verdict for "consumeTimeout" ms, and to those
// still owed once shutdown() has waited SHUTDOWN_GRACE_MS (or consumeTimeout) for them.
#ifndef OSTREVIA_BINDING_PUSHCONSUMER_H_
#define OSTREVIA_BINDING_PUSHCONSUMER_H_

#include <nan.h>
#include <uv.h>

#include <map>
#include <string>

#include "CapturedError.h"
#include "ConsumerAck.h"
#include "EnvironmentData.h"
#include "c/CPushConsumer.h"

namespace __node_ostrevia__ {

class OstreviaPushConsumer;

// Handed from a consume thread to the event loop; lives on the consume thread's stack for
// one delivery.
struct MessageHandlerParam {
  OstreviaPushConsumer* consumer;
  ConsumerAckInner* ack;
  CMessageExt* msg;
};

// An entry of the environment's table of deliveries handed to the listener whose verdict is
// still owed: the consumer (null while the entry is free), the slot the consume thread waits on,
// the message (valid while that thread waits, that is until the verdict) and when the watchdog
// answers it (0: never). An ack holds the token of its entry: its index and the generation the
// entry had when it was taken, so that a token of an answered delivery matches nothing.
struct PendingDelivery {
  OstreviaPushConsumer* consumer;
  ConsumerAckInner* slot;
  CMessageExt* msg;
  uint64_t deadline;
  uint32_t generation;
  int32_t nextFree;  // the free list, while free
};

// One drain round's shared backing store for small bodies: each message's bodyBuffer is a slice of
// it, so a round makes one allocation instead of one per message. JavaScript thread only.
struct BodyPool {
  BodyPool(v8::Isolate* isolate, size_t size);
  // A Buffer holding `length` bytes from `bytes`: a slice of the pool while it has room, else
  // a copy of its own.
  v8::MaybeLocal<v8::Object> Copy(const char* bytes, size_t length);

  v8::Isolate* isolate;
  v8::Local<v8::ArrayBuffer> buffer;
  size_t used;
  size_t size;
};

class OstreviaPushConsumer : public Nan::ObjectWrap, public EnvironmentObject {
 public:
  static void Init(v8::Local<v8::Object> target, EnvironmentData* env);
  // The environment's teardown, on its JavaScript thread. Stop: its consumers leave the map
  // and every verdict they owe is answered, so no consume thread waits for this environment.
  // Dispose (once nothing runs on the work pool for them): they are shut down, destroyed and
  // detached. Close (the cleanup hook): the async handle is closed and the delivery state freed.
  static void StopEnvironment(EnvironmentData* env);
  static void DisposeEnvironment(EnvironmentData* env);
  static void CloseEnvironment(EnvironmentData* env);

  CPushConsumer* GetConsumer() const { return consumer_ptr; }
  EnvironmentData* Environment() const { return env; }

  // Start and shutdown workers, on the JavaScript thread: a started consumer keeps the
  // loop alive and its object pinned until Released.
  void Hold();
  void Release();
  // shutdown() on a started consumer: the verdicts still owed are waited for up to the grace
  // period, then answered RECONSUME_LATER.
  void BeginShutdownGrace();

  // The verdict of the delivery `token` names (ConsumerAck's done, on the JavaScript thread):
  // true when it was still owed; nothing otherwise.
  static bool GiveVerdict(EnvironmentData* env, double token, CConsumeStatus status);

  // The delivery of one drained record, on the JavaScript thread.
  void Deliver(MessageHandlerParam* param, BodyPool* pool);

 private:
  OstreviaPushConsumer(EnvironmentData* env, const char* group, const char* instance);
  ~OstreviaPushConsumer() override;
  OstreviaPushConsumer(const OstreviaPushConsumer&) = delete;
  OstreviaPushConsumer& operator=(const OstreviaPushConsumer&) = delete;

  // Stops at the first setter that fails, with the failure in `error`.
  void SetOptions(v8::Local<v8::Object> options, CapturedError& error);
  // The options of the binding's own delivery ("consumeTimeout").
  void SetDeliveryOptions(v8::Local<v8::Object> options);
  // The watchdog: fires at `due` (loop time, ms); created on first use, never keeps the loop alive.
  void ArmWatchdog(uint64_t due);
  // Answers RECONSUME_LATER to the deliveries whose deadline has passed (every one once the
  // shutdown's grace is over), reports each, and arms the watchdog for the next deadline.
  void ExpireDeliveries();
  // Stops and closes the watchdog.
  void CloseWatchdog();
  static void OnWatchdog(uv_timer_t* timer);
  // Answers RECONSUME_LATER to every record of this consumer not yet answered and detaches
  // their ack objects; after this no record of this consumer reaches JavaScript.
  void AnswerPending();
  // Shuts down, unregisters and destroys the C consumer: the network part on the work
  // pool when a loop is at hand, the rest back on the JavaScript thread.
  void DisposeConsumer(bool synchronously);

  static int OnMessage(CPushConsumer* consumer, CMessageExt* msg);

  static NAN_METHOD(New);
  static NAN_METHOD(Start);
  static NAN_METHOD(Shutdown);
  static NAN_METHOD(Subscribe);
  static NAN_METHOD(SetListener);
  static NAN_METHOD(SetSessionCredentials);
  static NAN_METHOD(Pause);
  static NAN_METHOD(Resume);

  // Borrowed: the environment of the thread that made it, which outlives this object. Once
  // its teardown has disposed the consumer, only this object is touched.
  EnvironmentData* env;
  CPushConsumer* consumer_ptr;  // owned
  Nan::Callback listener_func;
  // Deliveries of this consumer in the environment's pending table. JavaScript thread only.
  int owed;
  int holds;  // started and not yet shut down (JavaScript thread only)
  bool shutdown_requested;
  // JavaScript thread only: the "consumeTimeout" option (ms, 0 for none); the watchdog timer
  // (owned, null until first needed) and when it is due (0: not armed); when the shutdown's
  // wait for owed verdicts ends (0: no shutdown under way); and whether that wait is over, so
  // that what is still delivered is answered at once.
  uint64_t consume_timeout;
  uv_timer_t* watchdog;
  uint64_t watchdog_due;
  uint64_t shutdown_deadline;
  bool answer_at_once;
  // Taken at construction: the collector may run the destructor with no context entered.
  uv_loop_t* loop;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_PUSHCONSUMER_H_
