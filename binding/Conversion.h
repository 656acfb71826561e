// Argument conversions shared by the JavaScript classes: UTF-8 strings, int32 options and
// the option objects (undefined or null count as no options).
#ifndef OSTREVIA_BINDING_CONVERSION_H_
#define OSTREVIA_BINDING_CONVERSION_H_

#include <nan.h>

#include <string>

namespace __node_ostrevia__ {
namespace Conversion {

inline std::string ToUtf8(v8::Local<v8::Value> value) {
  Nan::Utf8String text(value);
  return *text == nullptr ? std::string() : std::string(*text, text.length());
}

// The options argument: an empty object for undefined or null, else the host's object
// conversion of the value.
inline v8::Local<v8::Object> ToOptions(v8::Local<v8::Value> value) {
  if (value->IsUndefined() || value->IsNull()) {
    return Nan::New<v8::Object>();
  }
  v8::Local<v8::Object> object;
  if (!Nan::To<v8::Object>(value).ToLocal(&object)) {
    return Nan::New<v8::Object>();
  }
  return object;
}

inline v8::Local<v8::Value> Get(v8::Local<v8::Object> object, const char* key) {
  return Nan::Get(object, Nan::New(key).ToLocalChecked()).FromMaybe(v8::Local<v8::Value>(Nan::Undefined()));
}

// The JavaScript int32 conversion: fractions dropped, values wrapped modulo 2^32.
inline int32_t ToInt32(v8::Local<v8::Value> value) { return Nan::To<int32_t>(value).FromMaybe(0); }

}  // namespace Conversion
}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_CONVERSION_H_
