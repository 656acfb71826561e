// Argument conversions shared by the JavaScript classes: UTF-8 strings, int32 and 64-bit
// options, the option objects (undefined or null count as no options) and the check of a
// name server list.
#ifndef OSTREVIA_BINDING_CONVERSION_H_
#define OSTREVIA_BINDING_CONVERSION_H_

#include <nan.h>

#include <cmath>
#include <string>
#include <vector>

#include "c/CCommon.h"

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

// A whole number of bytes as a 64-bit value: fractions dropped, NaN 0, values beyond the
// 64-bit range clamped to it (an int32 conversion would wrap sizes above 2 GiB).
inline int64_t ToInt64(v8::Local<v8::Value> value) {
  double number = Nan::To<double>(value).FromMaybe(0);
  if (std::isnan(number)) {
    return 0;
  }
  if (number >= 9223372036854775807.0) {
    return INT64_MAX;
  }
  if (number <= -9223372036854775808.0) {
    return INT64_MIN;
  }
  return static_cast<int64_t>(number);
}

// Throws a TypeError naming the first item of a "nameServer" list that the library's own
// list reading would drop (no port, port 0 or not a number, empty host) and returns false;
// true for a list it can use in full. Blank items and an empty list are accepted.
inline bool CheckNameServerList(const std::string& list) {
  // An item is never longer than the list.
  std::vector<char> first(list.size() + 1, '\0');
  if (CountUnusableAddresses(list.c_str(), first.data(), static_cast<int>(first.size())) == 0) {
    return true;
  }
  std::string message = "nameServer: \"" + std::string(first.data()) + "\" is not an address of the form host:port";
  Nan::ThrowTypeError(message.c_str());
  return false;
}

}  // namespace Conversion
}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_CONVERSION_H_
