// The verdict of one delivered message. ConsumerAckInner is the one-shot slot a consume
// thread waits on (it lives on that thread's stack for one delivery); ConsumerAck is the
// JavaScript object handed to the listener, whose done() fills the slot.
// Threads: Ack, WakeBatch, the waker's start and stop and everything on ConsumerAck run on
// a JavaScript thread (of any environment; the open batches and the sleepers answered in
// them are that thread's own); WaitResult on a consume thread; Release on the waker thread
// ("AckWaker", one for the process, shared by the environments that have consumers) or the
// JavaScript thread. ConsumerAckInner::mutex guards status, sleeping and released; the
// waker's mutex guards its list, its stop flag and whether it runs; the waker's lifecycle
// mutex serialises its start and stop between environments.
// Locks: docs/THREADS.md, "Node.js push consumer delivery".
#ifndef OSTREVIA_BINDING_CONSUMERACK_H_
#define OSTREVIA_BINDING_CONSUMERACK_H_

#include <nan.h>
#include <uv.h>

#include <atomic>
#include <vector>

#include "EnvironmentData.h"
#include "c/CCommon.h"

namespace __node_ostrevia__ {


class ConsumerAckInner {
 public:
  ConsumerAckInner();
  ~ConsumerAckInner();
  ConsumerAckInner(const ConsumerAckInner&) = delete;
  ConsumerAckInner& operator=(const ConsumerAckInner&) = delete;

  // The first verdict wins; later ones change nothing. A waiter that still spins is released
  // at once; a sleeping one by the waker when the enclosing WakeBatch ends (at once without one).
  void Ack(CConsumeStatus value);
  // Blocks until a verdict is given (after spinning for it up to 0.1 ms,
  // when few other threads spin);
  // spurious wake-ups are waited out.
  CConsumeStatus WaitResult();

  // While one exists, sleeping waiters answered by Ack are handed to the waker thread when the
  // outermost batch ends: a wake-up costs the waking thread several microseconds (measured),
  // which would otherwise come out of the event loop's time per message.
  class WakeBatch {
   public:
    WakeBatch();
    ~WakeBatch();
    WakeBatch(const WakeBatch&) = delete;
    WakeBatch& operator=(const WakeBatch&) = delete;
    // Hands over the sleepers answered so far without ending the batch.
    static void Flush();
  };

  // The waker thread runs while some environment holds it: each StartWaker is matched by one
  // StopWaker (JavaScript threads of any environment). The last stop releases what was handed
  // to the thread before joining it.
  static void StartWaker();
  static void StopWaker();

 private:
  // Publishes the verdict and wakes the waiter; the slot may be gone when this returns.
  void Release();

  bool acked;  // JavaScript thread only
  CConsumeStatus status;  // guarded by mutex
  bool sleeping;          // the waiter waits on cond; guarded by mutex
  bool released;          // guarded by mutex
  uv_mutex_t mutex;
  uv_cond_t cond;
  // Set with released, read without the mutex by the waiter's short look before it sleeps.
  std::atomic<bool> settled;
};

// Told when an ack it handed out gives its verdict or is collected without one, so that
// it can answer the verdicts still owed when it goes away (OstreviaPushConsumer).
class AckOwner {
 public:
  virtual void AckSettled(ConsumerAckInner* inner) = 0;
  virtual void AckCollected(ConsumerAckInner* inner) = 0;

 protected:
  ~AckOwner() {}
};

class ConsumerAck : public Nan::ObjectWrap, public EnvironmentObject {
 public:
  static void Init(v8::Local<v8::Object> target, EnvironmentData* env);
  // A new JavaScript ConsumerAck of the environment, as its constructor makes it; empty on failure.
  static v8::MaybeLocal<v8::Object> NewInstance(EnvironmentData* env);
  static ConsumerAck* FromObject(v8::Local<v8::Object> object) { return ObjectWrap::Unwrap<ConsumerAck>(object); }

  // Gives the verdict once and detaches from the slot; nothing for a detached ack. True when
  // this call gave the verdict.
  bool Ack(CConsumeStatus status);
  void SetInner(ConsumerAckInner* slot, AckOwner* by);
  // Called by the owner when it answered the slot itself: this ack then does nothing.
  void Detach();

 private:
  explicit ConsumerAck(EnvironmentData* env) : EnvironmentObject(env), inner(nullptr), owner(nullptr) {}
  ~ConsumerAck() override;
  ConsumerAck(const ConsumerAck&) = delete;
  ConsumerAck& operator=(const ConsumerAck&) = delete;

  static NAN_METHOD(New);
  static NAN_METHOD(Done);

  ConsumerAckInner* inner;  // borrowed: the waiting consume thread owns it
  AckOwner* owner;          // borrowed: the consumer that delivered the message
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_CONSUMERACK_H_
