/*
 * Copies a failed C call's message, code and chain of causes into owned strings and nodes, so that
 * nothing borrowed from the C interface is needed when the JavaScript Error is built. The capture
 * methods fill the fields from the thread's last error, a CSendError or the binding's own text.
 * ToError later walks the same chain recursively, and Throw raises its result.
 */
#include "CapturedError.h"

#include <vector>

namespace __node_ostrevia__ {

void CapturedError::CaptureLatest() {
  m_failed = true;
  m_message = GetLatestErrorMessage();
  m_hasCode = GetLatestErrorHasCode() != 0;
  m_code = GetLatestErrorCode();
  // The causes, outermost first, each the cause of the one before; each carries a code.
  int count = GetLatestErrorCauseCount();
  // These pointers are only borrowed: SetCauses copies the text before the vectors go away.
  std::vector<const char*> messages;
  std::vector<int> codes;
  for (int depth = 1; depth <= count; ++depth) {
    messages.push_back(GetLatestErrorCauseMessage(depth));
    codes.push_back(GetLatestErrorCauseCode(depth));
  }
  SetCauses(count, messages.data(), codes.data());
}

// Builds a linked chain below this object: with messages "A" and "B", this owns A and A owns B.
// The nodes keep m_isSend false, so a cause gets a code but no "reason" or "retriable".
void CapturedError::SetCauses(int count, const char* const* messages, const int* codes) {
  CapturedError* at = this;
  for (int i = 0; i < count; ++i) {
    at->m_cause.reset(new CapturedError());
    at = at->m_cause.get();
    at->m_failed = true;
    at->m_message = messages[i] == nullptr ? "" : messages[i];
    at->m_hasCode = true;
    at->m_code = codes[i];
  }
}

void CapturedError::CaptureSendRefusal() {
  // Read before anything else: the next C call would clear it.
  CSendErrorKind kind = GetLatestSendErrorKind();
  CaptureLatest();
  m_isSend = true;
  // E_SEND_ERROR_NONE: the call failed otherwise (out of memory, say), which the caller cannot
  // mend by sending again either.
  m_kind = kind == E_SEND_ERROR_NONE ? E_SEND_ERROR_INVALID : kind;
  m_retriable = false;
}

void CapturedError::CaptureSendError(const CSendError& error) {
  m_failed = true;
  m_message = error.message == nullptr ? "" : error.message;
  m_hasCode = true;
  m_code = error.code;
  // Clamped to 0..C_SEND_ERROR_MAX_CAUSES, because SetCauses indexes both arrays up to count
  // without checking; a count of -1 gives no causes.
  int count = error.causeCount < 0 ? 0 : error.causeCount > C_SEND_ERROR_MAX_CAUSES ? C_SEND_ERROR_MAX_CAUSES : error.causeCount;
  SetCauses(count, error.causeMessages, error.causeCodes);
  m_isSend = true;
  m_kind = error.kind == E_SEND_ERROR_NONE ? E_SEND_ERROR_INVALID : error.kind;
  m_retriable = error.retriable != 0;
}

void CapturedError::SetSendFailure(const std::string& message, CSendErrorKind kind, bool retriable) {
  m_failed = true;
  m_message = message;
  m_hasCode = true;
  m_code = -1;
  // Drops any chain from an earlier capture, which ToError would otherwise attach to this failure.
  m_cause.reset();
  m_isSend = true;
  m_kind = kind;
  m_retriable = retriable;
}

// Returns string literals, so the pointer stays valid and needs no freeing. Values outside the
// listed kinds also read "invalid".
const char* CapturedError::ReasonOf(CSendErrorKind kind) {
  switch (kind) {
    case E_SEND_ERROR_TIMEOUT:
      return "timeout";
    case E_SEND_ERROR_BROKER_REFUSED:
      return "broker-refused";
    case E_SEND_ERROR_CONNECT_FAILED:
      return "connect-failed";
    case E_SEND_ERROR_CONNECTION_LOST:
      return "connection-lost";
    case E_SEND_ERROR_NO_ROUTE:
      return "no-route";
    case E_SEND_ERROR_SHUT_DOWN:
      return "shut-down";
    case E_SEND_ERROR_NONE:
    case E_SEND_ERROR_INVALID:
    default:
      return "invalid";
  }
}

v8::Local<v8::Value> CapturedError::ToError() const {
  // Handles made here end with this scope; only the escaped error outlives it, at each level of
  // the recursion through m_cause.
  Nan::EscapableHandleScope scope;
  v8::Local<v8::Value> error = Nan::Error(Nan::New(m_message).FromMaybe(Nan::EmptyString()));
  if (error->IsObject()) {
    v8::Local<v8::Object> object = error.As<v8::Object>();
    if (m_hasCode) {
      Nan::Set(object, Nan::New("code").ToLocalChecked(), Nan::New(m_code));
    }
    if (m_isSend) {
      Nan::Set(object, Nan::New("reason").ToLocalChecked(), Nan::New(ReasonOf(m_kind)).ToLocalChecked());
      Nan::Set(object, Nan::New("retriable").ToLocalChecked(), Nan::New(m_retriable));
    }
    if (m_cause) {
      // Not enumerable, as the cause of `new Error(message, { cause })`.
      object
          ->DefineOwnProperty(Nan::GetCurrentContext(), Nan::New("cause").ToLocalChecked(), m_cause->ToError(),
                              v8::DontEnum)
          .FromMaybe(false);
    }
  }
  return scope.Escape(error);
}

// The exception is only scheduled in V8: C++ execution continues, so callers should return to
// JavaScript promptly.
void CapturedError::Throw() const { Nan::ThrowError(ToError()); }

}  // namespace __node_ostrevia__
