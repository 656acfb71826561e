// The JavaScript class Producer. Owns one CProducer. Setters and sends run on the JavaScript
// thread; start and shutdown on the host's work pool. A send is handed to the library with
// SendMessageWithCompletion, which returns at once: no thread waits for it. Its completion
// arrives on a thread of the library, is posted to the environment's CompletionQueue and called
// back on the event loop. With the "maxInFlight" option, sends beyond that many in flight wait
// in the producer's line in call order, each with its deadline counted from its call: one whose
// deadline passes in line fails as a time-out without being sent, one let out later gets what is
// left of it. Every pending operation pins the JavaScript object (ObjectWrap::Ref), so the
// CProducer outlives it. When the object is collected, shutdown and destruction of the CProducer
// run on the work pool so the event loop is not held up by the network (the environment waits
// for that shutdown at its teardown). When the environment goes away first (end of the script,
// process.exit(), a worker's end), StopEnvironment shuts its producers down (every send in
// flight ends then; its completion is dropped) and DisposeEnvironment, once the environment's
// work-pool requests have ended, destroys them and drops the sends in line, without calling
// JavaScript.
// Threads: everything here on the JavaScript thread, except the completion of a send (any
// thread: it only records the outcome and posts it) and the work-pool jobs.
#ifndef OSTREVIA_BINDING_PRODUCER_H_
#define OSTREVIA_BINDING_PRODUCER_H_

#include <nan.h>
#include <uv.h>

#include <deque>

#include "CapturedError.h"
#include "EnvironmentData.h"
#include "c/CProducer.h"

namespace __node_ostrevia__ {

class ProducerSend;
struct LineTimer;

class OstreviaProducer : public Nan::ObjectWrap, public EnvironmentObject {
 public:
  static void Init(v8::Local<v8::Object> target, EnvironmentData* env);

  // The environment's teardown, on its JavaScript thread: shuts every live producer down
  // (their sends in flight end, their completions are dropped), then, after the environment's
  // work-pool requests have ended, destroys them and drops the sends in their lines.
  static void StopEnvironment(EnvironmentData* env);
  static void DisposeEnvironment(EnvironmentData* env);

  CProducer* GetProducer() const { return producer_ptr; }
  EnvironmentData* Environment() const { return env; }

  // A send handed to the library is being called back: its slot is free for the next in line.
  void SendEnded();
  // Every pending operation pins the JavaScript object (ObjectWrap's count of references).
  void Pin() { Ref(); }
  void Unpin() { Unref(); }

 private:
  OstreviaProducer(EnvironmentData* env, const char* group, const char* instance);
  ~OstreviaProducer() override;
  OstreviaProducer(const OstreviaProducer&) = delete;
  OstreviaProducer& operator=(const OstreviaProducer&) = delete;

  // Stops at the first setter that fails, with the failure in `error`, or at an option the
  // binding refuses (an exception left pending).
  void SetOptions(v8::Local<v8::Object> options, CapturedError& error);

  // Hands a send to the library; `waited`: it came out of the line, with `millisLeft` of its
  // deadline. A refusal at the call is posted as the send's failure.
  void Issue(ProducerSend* send, bool waited, int millisLeft);
  // Lets out of the line what the free slots take, failing those whose deadline has passed.
  void PumpLine();
  // The line timer: fails the sends at the head of the line whose deadline has passed.
  void ExpireLine();
  void ArmLineTimer();
  void CloseLineTimer();
  // The environment is going away: the sends in line are dropped without calling JavaScript.
  void DropLine();

  static NAN_METHOD(New);
  static NAN_METHOD(Start);
  static NAN_METHOD(Shutdown);
  static NAN_METHOD(Send);
  static NAN_METHOD(SetSessionCredentials);

  CProducer* producer_ptr;  // owned; null once the environment's teardown destroyed it
  EnvironmentData* env;     // borrowed: the environment's, which outlives this object
  // Taken at construction: the collector may run the destructor with no context entered,
  // where the current loop cannot be looked up.
  uv_loop_t* loop;
  int sendTimeout;  // ms: the "sendMessageTimeout" the library was given (below 0 counts as 0)
  int maxInFlight;  // 0: no bound
  int inFlight;     // sends handed to the library and not yet called back
  std::deque<ProducerSend*> line;  // owned: sends waiting for a slot, in call order
  LineTimer* lineTimer;            // owned until its handle is closed; null while there is none
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_PRODUCER_H_
