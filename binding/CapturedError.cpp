#include "CapturedError.h"

namespace __node_ostrevia__ {

void CapturedError::CaptureLatest() {
  m_failed = true;
  m_message = GetLatestErrorMessage();
  m_hasCode = GetLatestErrorHasCode() != 0;
  m_code = GetLatestErrorCode();
  // The causes, outermost first, each the cause of the one before; each carries a code.
  CapturedError* at = this;
  int causes = GetLatestErrorCauseCount();
  for (int depth = 1; depth <= causes; ++depth) {
    const char* text = GetLatestErrorCauseMessage(depth);
    at->m_cause.reset(new CapturedError());
    at = at->m_cause.get();
    at->m_failed = true;
    at->m_message = text == nullptr ? "" : text;
    at->m_hasCode = true;
    at->m_code = GetLatestErrorCauseCode(depth);
  }
}

v8::Local<v8::Value> CapturedError::ToError() const {
  Nan::EscapableHandleScope scope;
  v8::Local<v8::Value> error = Nan::Error(Nan::New(m_message).FromMaybe(Nan::EmptyString()));
  if (error->IsObject()) {
    v8::Local<v8::Object> object = error.As<v8::Object>();
    if (m_hasCode) {
      Nan::Set(object, Nan::New("code").ToLocalChecked(), Nan::New(m_code));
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

void CapturedError::Throw() const { Nan::ThrowError(ToError()); }

}  // namespace __node_ostrevia__
