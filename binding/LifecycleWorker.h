// A client's start or shutdown on the host's work pool. Counted by the environment: its
// teardown waits for the work to end before the client is destroyed, and once it has begun
// the work makes no library call and the completion no JavaScript call (the environment is
// going away).
#ifndef OSTREVIA_BINDING_LIFECYCLEWORKER_H_
#define OSTREVIA_BINDING_LIFECYCLEWORKER_H_

#include <nan.h>

#include "CapturedError.h"
#include "EnvironmentData.h"

namespace __node_ostrevia__ {

class LifecycleWorker : public Nan::AsyncWorker {
 public:
  // self, the JavaScript object, is pinned until the completion, and with it the native client.
  LifecycleWorker(Nan::Callback* callback, v8::Local<v8::Object> self, EnvironmentData* env)
      : Nan::AsyncWorker(callback, "nan:AsyncWorker"), env(env) {
    SaveToPersistent("self", self);
    env->WorkQueued();
  }

  void Execute() final {
    // The C calls throw nothing; the message slot only tells the worker that it failed.
    if (!env->Stopping()) {
      ret = Run();
      if (!error.Check(ret)) {
        SetErrorMessage(error.Message().c_str());
      }
    }
    env->WorkExecuted();
  }

  void WorkComplete() override {
    if (!env->Stopping()) {
      Nan::AsyncWorker::WorkComplete();
    }
  }

  void Destroy() override {
    EnvironmentData* owner = env;
    delete this;
    owner->WorkCompleted();
  }

 protected:
  // The C call, on a pool thread.
  virtual int Run() = 0;

  void HandleOKCallback() override {
    if (callback == nullptr) {
      return;  // called without a callback: the outcome is dropped
    }
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {Nan::Undefined(), Nan::New(ret)};
    callback->Call(2, argv, async_resource);
  }

  void HandleErrorCallback() override {
    if (callback == nullptr) {
      return;
    }
    Nan::HandleScope scope;
    v8::Local<v8::Value> argv[] = {error.ToError()};
    callback->Call(1, argv, async_resource);
  }

  int ret = 0;

 private:
  EnvironmentData* env;  // borrowed: outlives the completion
  CapturedError error;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_LIFECYCLEWORKER_H_
