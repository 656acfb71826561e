// The JavaScript class Producer. Owns one CProducer; setters run on the JavaScript thread,
// start, shutdown and send run on the host's work pool and call back on the JavaScript
// thread. Each queued worker pins the JavaScript object, so the CProducer outlives every
// pending operation. When the object is collected, shutdown and destruction of the
// CProducer run on the work pool so the event loop is not held up by the network.
#ifndef OSTREVIA_BINDING_PRODUCER_H_
#define OSTREVIA_BINDING_PRODUCER_H_

#include <nan.h>

#include "c/CProducer.h"

namespace __node_ostrevia__ {

class OstreviaProducer : public Nan::ObjectWrap {
 public:
  static NAN_MODULE_INIT(Init);

  CProducer* GetProducer() const { return producer_ptr; }

 private:
  explicit OstreviaProducer(const char* group, const char* instance);
  ~OstreviaProducer() override;
  OstreviaProducer(const OstreviaProducer&) = delete;
  OstreviaProducer& operator=(const OstreviaProducer&) = delete;

  void SetOptions(v8::Local<v8::Object> options);

  static NAN_METHOD(New);
  static NAN_METHOD(Start);
  static NAN_METHOD(Shutdown);
  static NAN_METHOD(Send);
  static NAN_METHOD(SetSessionCredentials);

  static Nan::Persistent<v8::Function> constructor;

  CProducer* producer_ptr;  // owned
  // Taken at construction: the collector may run the destructor with no context entered,
  // where the current loop cannot be looked up.
  uv_loop_t* loop;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_PRODUCER_H_
