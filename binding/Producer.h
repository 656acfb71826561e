// The JavaScript class Producer. Owns one CProducer; setters run on the JavaScript thread;
// start, shutdown and send run on the addon's send threads (SendPool), never on the host's
// work pool, and call back on the JavaScript thread. Each queued job pins the JavaScript
// object, so the CProducer outlives every pending operation. When the object is collected,
// shutdown and destruction of the CProducer run on the work pool so the event loop is not
// held up by the network (the environment waits for that shutdown at its teardown). When the
// environment goes away first (end of the script, process.exit(), a worker's end), the pool
// shuts the producer down, joins the sends still running and destroys it, without calling
// JavaScript.
// Threads: everything here on the JavaScript thread, except what the jobs run on the pool.
#ifndef OSTREVIA_BINDING_PRODUCER_H_
#define OSTREVIA_BINDING_PRODUCER_H_

#include <nan.h>

#include "CapturedError.h"
#include "EnvironmentData.h"
#include "SendPool.h"
#include "c/CProducer.h"

namespace __node_ostrevia__ {

class OstreviaProducer : public Nan::ObjectWrap, public PoolClient, public EnvironmentObject {
 public:
  static void Init(v8::Local<v8::Object> target, EnvironmentData* env);

  CProducer* GetProducer() const { return producer_ptr; }

  // PoolClient, on the JavaScript thread at the environment's teardown.
  void StopForTeardown() override;
  void DisposeAfterTeardown() override;

 private:
  OstreviaProducer(EnvironmentData* env, const char* group, const char* instance);
  ~OstreviaProducer() override;
  OstreviaProducer(const OstreviaProducer&) = delete;
  OstreviaProducer& operator=(const OstreviaProducer&) = delete;

  // Stops at the first setter that fails, with the failure in `error`.
  void SetOptions(v8::Local<v8::Object> options, CapturedError& error);
  // Hands one operation to the pool (which drops it once the environment is going away).
  void Queue(SendJob* job);

  static NAN_METHOD(New);
  static NAN_METHOD(Start);
  static NAN_METHOD(Shutdown);
  static NAN_METHOD(Send);
  static NAN_METHOD(SetSessionCredentials);

  CProducer* producer_ptr;  // owned; null once the pool's teardown destroyed it
  SendPool* pool;           // borrowed: the environment's; null after its teardown
  EnvironmentData* env;     // borrowed: the environment's, which outlives this object
  // Taken at construction: the collector may run the destructor with no context entered,
  // where the current loop cannot be looked up.
  uv_loop_t* loop;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_PRODUCER_H_
