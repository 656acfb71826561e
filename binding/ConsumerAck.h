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
  // Blocks until a verdict is given: looks for it for a few microseconds (a listener that
  // answers at once often does so within that time), then sleeps on the slot's own word. A
  // waiter woken by a round first wakes the sleepers the round put under it.
  // Spurious wake-ups are waited out.
  CConsumeStatus WaitResult();

  // While one is open on a JavaScript thread, the sleepers answered there are woken together
  // when the outermost round ends: the thread wakes one of them, which wakes two more before it
  // returns, each of those two more, and so on (a tree over the sleepers). A wake-up costs the
  // waking thread several microseconds (measured); so the event loop pays one per round, not
  // one per message, and every waiter is woken by its own word, without a thread in between.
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
