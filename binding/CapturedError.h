// A failure of a library call, copied off the thread that caught it so that the JavaScript
// thread can build the Error later: the what() text, the library's error code when it was an
// MQException (for a broker's refusal, the broker's response code), and the failure behind it
// (for a send that retried, the last attempt's). Plain data: captured on any thread, turned
// into a JavaScript Error on the JavaScript thread only. No lock; one owner at a time.
#ifndef OSTREVIA_BINDING_CAPTUREDERROR_H_
#define OSTREVIA_BINDING_CAPTUREDERROR_H_

#include <nan.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "MQClientException.h"

namespace __node_ostrevia__ {

class CapturedError {
 public:
  CapturedError() : m_failed(false), m_hasCode(false), m_code(0) {}

  // Calls `call`; what it throws is captured here and nothing escapes (into libuv, V8 or a
  // thread of ours). True when the call returned normally.
  template <typename Call>
  bool Run(Call call) {
    try {
      call();
      return true;
    } catch (const ostrevia::MQException& e) {
      Capture(e);
    } catch (const std::runtime_error& e) {
      Capture(e);
    } catch (const std::exception& e) {
      Capture(e);
    } catch (...) {
      m_failed = true;
      m_message = "unknown exception";
    }
    return false;
  }

  bool Failed() const { return m_failed; }
  const std::string& Message() const { return m_message; }

  // JavaScript thread: an Error with the message, "code" when there is one and "cause" when
  // a failure lies behind it.
  v8::Local<v8::Value> ToError() const;
  // JavaScript thread: throws ToError().
  void Throw() const;

 private:
  void Capture(const std::exception& e);
  void CaptureLibrary(const ostrevia::MQException& e, int depth);

  bool m_failed;
  bool m_hasCode;
  int m_code;
  std::string m_message;
  std::unique_ptr<CapturedError> m_cause;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_CAPTUREDERROR_H_
