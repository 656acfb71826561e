// A failure of a C call, copied off the thread that made it so that the JavaScript thread can
// build the Error later: the text, the library's error code when it was a failure of the
// library (for a broker's refusal, the broker's response code), and the failures behind it
// (for a send that retried, the last attempt's). It is read from the calling thread's last
// error of the C interface, right after the call answered CALL_FAILED (no C function throws),
// or from the CSendError a send's completion is handed. A send's failure also says what ended
// it (its kind, the Error's "reason") and whether the same send may well succeed again
// ("retriable").
// Plain data: captured on any thread, turned into a JavaScript Error on the JavaScript thread
// only. No lock; one owner at a time.
#ifndef OSTREVIA_BINDING_CAPTUREDERROR_H_
#define OSTREVIA_BINDING_CAPTUREDERROR_H_

#include <nan.h>

#include <memory>
#include <string>

#include "c/CCommon.h"
#include "c/CProducer.h"

namespace __node_ostrevia__ {

class CapturedError {
 public:
  CapturedError() : m_failed(false), m_hasCode(false), m_code(0), m_isSend(false), m_kind(E_SEND_ERROR_NONE), m_retriable(false) {}

  // `status` is what a C function just answered on this thread: CALL_FAILED captures the
  // thread's last error. True unless the call failed.
  bool Check(int status) {
    if (status != CALL_FAILED) {
      return true;
    }
    CaptureLatest();
    return false;
  }

  // A send refused at the call (SendMessageWithCompletion answered CALL_FAILED on this thread):
  // the thread's last error and its send kind. Nothing refused at the call may succeed when
  // sent again unchanged.
  void CaptureSendRefusal();
  // A send's completion reported `error` (any thread; the record lives only during the call).
  void CaptureSendError(const CSendError& error);
  // A failure the binding finds itself (client side, code -1).
  void SetSendFailure(const std::string& message, CSendErrorKind kind, bool retriable);

  bool Failed() const { return m_failed; }
  const std::string& Message() const { return m_message; }

  // JavaScript thread: an Error with the message, "code" when there is one, "reason" and
  // "retriable" for a send, and "cause" when a failure lies behind it.
  v8::Local<v8::Value> ToError() const;
  // JavaScript thread: throws ToError().
  void Throw() const;

  // The Error's "reason" of a send failure of this kind.
  static const char* ReasonOf(CSendErrorKind kind);

 private:
  void CaptureLatest();
  void SetCauses(int count, const char* const* messages, const int* codes);

  bool m_failed;
  bool m_hasCode;
  int m_code;
  std::string m_message;
  std::unique_ptr<CapturedError> m_cause;
  bool m_isSend;
  CSendErrorKind m_kind;
  bool m_retriable;
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_CAPTUREDERROR_H_
