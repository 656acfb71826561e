// The constructor steps the JavaScript client classes share: (group id, instance name or
// null, options), callable with or without `new`.
#ifndef OSTREVIA_BINDING_CLIENTCONSTRUCTOR_H_
#define OSTREVIA_BINDING_CLIENTCONSTRUCTOR_H_

#include <nan.h>

#include <string>

#include "CapturedError.h"
#include "Conversion.h"

namespace __node_ostrevia__ {

// make(group, instanceOrNull, self) creates the wrapper and wraps it around self;
// apply(wrapper, options, error) applies the options object, leaving in `error` the failure
// of a C setter that answered CALL_FAILED. A value whose string form throws (a Symbol, a
// throwing toString) leaves an exception pending: it is rethrown rather than a client built
// from an empty string. A library failure while applying the options becomes an Error with
// its text and code; an option refused by the binding (a TypeError) is rethrown as it is.
template <typename Make, typename Apply>
void ConstructClient(Nan::NAN_METHOD_ARGS_TYPE info, const Nan::Persistent<v8::Function>& constructor, Make make,
                     Apply apply) {
  if (!info.IsConstructCall()) {
    const int argc = 3;
    v8::Local<v8::Value> argv[argc] = {info[0], info[1], info[2]};
    v8::Local<v8::Function> cons = Nan::New<v8::Function>(constructor);
    v8::Local<v8::Object> instance;
    if (Nan::NewInstance(cons, argc, argv).ToLocal(&instance)) {
      info.GetReturnValue().Set(instance);
    }
    return;
  }

  Nan::TryCatch tryCatch;
  std::string group = Conversion::ToUtf8(info[0]);
  std::string instance;
  bool hasInstance = !info[1]->IsNull();
  if (hasInstance) {
    instance = Conversion::ToUtf8(info[1]);
  }
  if (tryCatch.HasCaught()) {
    tryCatch.ReThrow();
    return;
  }
  auto* wrapper = make(group.c_str(), hasInstance ? instance.c_str() : nullptr, info.This());

  CapturedError error;
  apply(wrapper, Conversion::ToOptions(info[2]), error);
  if (error.Failed()) {
    return error.Throw();
  }
  if (tryCatch.HasCaught()) {
    tryCatch.ReThrow();
    return;
  }
  info.GetReturnValue().Set(info.This());
}

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_CLIENTCONSTRUCTOR_H_
