#include "CapturedError.h"

namespace __node_ostrevia__ {

namespace {

// Causes are copied this deep at most: the library sets one level, a loop must not hang us.
const int MAX_CAUSE_DEPTH = 8;

}  // namespace

void CapturedError::Capture(const std::exception& e) {
  const ostrevia::MQException* library = dynamic_cast<const ostrevia::MQException*>(&e);
  if (library != nullptr) {
    CaptureLibrary(*library, 0);
    return;
  }
  m_failed = true;
  m_message = e.what();
}

void CapturedError::CaptureLibrary(const ostrevia::MQException& e, int depth) {
  m_failed = true;
  m_message = e.what();
  m_hasCode = true;
  m_code = e.GetError();
  const ostrevia::MQException* cause = e.GetCause();
  if (cause != nullptr && depth < MAX_CAUSE_DEPTH) {
    m_cause.reset(new CapturedError());
    m_cause->CaptureLibrary(*cause, depth + 1);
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
