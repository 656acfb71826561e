// The verdict of one delivered message. ConsumerAckInner is the one-shot slot a consume
// thread waits on (it lives on that thread's stack for one delivery); ConsumerAck is the
// JavaScript object handed to the listener, whose done() fills the slot.
// Threads: Ack and everything on ConsumerAck run on a JavaScript thread (of any environment);
// WaitResult on the consume thread that owns the slot. Each slot has its own wait word (a futex
// on Linux, a mutex and condition variable elsewhere): a verdict wakes exactly its own thread,
// at once, from the thread that gives it.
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

  // The first verdict wins; later ones change nothing. A waiter still looking for it sees it
  // at once; a sleeping one is woken at once, or, while a WakeRound is open on this thread,
  // when the round ends. The slot may be gone as soon as its waiter is woken.
  void Ack(CConsumeStatus value);
  // A consume thread about to hand a record over calls EnterAwake; WaitResult (or, when the
  // record is not handed over, LeaveAwake) ends that: while awake, the thread may be left the
  // first wake-up of a round (WakeRound), which it makes as it leaves.
  static void EnterAwake();
  static void LeaveAwake();
  // Blocks until a verdict is given (called after EnterAwake): looks for it for a few microseconds (a listener that
  // answers at once often does so within that time), then sleeps on the slot's own word. A
  // waiter woken by a round first wakes the sleepers the round put under it.
  // Spurious wake-ups are waited out.
  CConsumeStatus WaitResult();

  // While one is open on a JavaScript thread, the sleepers answered there are woken together
  // when the outermost round ends: one of them is woken, which wakes two more before it
  // returns, each of those two more, and so on (a tree over the sleepers). A wake-up costs the
  // waking thread several microseconds (measured: 7 to 10 on a virtual machine); so the first
  // wake-up is left to a consume thread that is awake anyway, when there is one (it wakes the
  // root before it sleeps or returns, within microseconds), and made by the ending round only
  // when there is none: the event loop pays at most one wake-up per round, often
  // none, and every waiter is woken on its own word.
  class WakeRound {
   public:
    WakeRound();
    ~WakeRound();
    WakeRound(const WakeRound&) = delete;
    WakeRound& operator=(const WakeRound&) = delete;
    // Wakes the sleepers answered so far without ending the round.
    static void Flush();
  };

 private:
  enum : uint32_t { WAITING = 0, SLEEPING = 1, ANSWERED = 2 };

  // Publishes the verdict to a sleeping waiter and wakes it.
  void Release();
  // Wakes the round root left for a looking thread, if one is left.
  static void TakeDelegated();

  bool acked;             // JavaScript thread only
  CConsumeStatus status;  // written before state becomes ANSWERED, read after
  std::atomic<uint32_t> state;
  // The sleepers this waiter wakes once woken: set by the round before it releases the tree's
  // root, read by the waiter after it was released.
  ConsumerAckInner* children[2];
#ifndef __linux__
  uv_mutex_t mutex;  // with cond, the sleep where there is no futex
  uv_cond_t cond;
#endif
};

// The JavaScript class ConsumerAck. An ack is a plain object of the class's template whose one
// internal field holds the token of the delivery it answers (undefined for one the application
// made, and once it has answered): no native object and no weak handle per message. done()
// hands the token and the verdict to the delivery (OstreviaPushConsumer::GiveVerdict), which
// ignores a token it no longer owes.
class ConsumerAck {
 public:
  static void Init(v8::Local<v8::Object> target, EnvironmentData* env);
  // A new ack of the environment for the delivery `token`; empty on failure.
  static v8::MaybeLocal<v8::Object> NewInstance(EnvironmentData* env, double token);
  // The verdict `status` through `ack` (an object of the class): true when this gave the
  // delivery's verdict. The ack answers nothing afterwards.
  static bool Give(EnvironmentData* env, v8::Local<v8::Object> ack, CConsumeStatus status);

 private:
  static NAN_METHOD(New);
  static NAN_METHOD(Done);
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_CONSUMERACK_H_
