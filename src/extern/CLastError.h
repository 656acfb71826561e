// The C interface's exception barrier and the calling thread's last error behind it. Every
// function of include/c runs its body through guarded(): the thread's last error is cleared,
// the body runs, and whatever it throws is recorded (text, library error code, the chain of
// causes) and turned into the function's failure value, so that no exception reaches a C
// caller. The last error is thread-local: no lock, valid until the thread's next C call.
#ifndef OSTREVIA_EXTERN_CLASTERROR_H_
#define OSTREVIA_EXTERN_CLASTERROR_H_

#include "c/CCommon.h"

namespace ostrevia {

class MQException;

namespace cinterface {

// Forgets the calling thread's last error.
void clearLastError() noexcept;

// Records the exception being handled as the calling thread's last error. Only from inside a
// catch handler.
void recordCurrentException() noexcept;

// Records e as the calling thread's last error (after clearing it), with the kind of a send
// refused at once (a CSendErrorKind value, GetLatestSendErrorKind).
void recordSendRefusal(const MQException& e, int sendErrorKind) noexcept;

// Runs body() and returns its result; returns `failed` when it throws. The one try/catch of
// the C interface: a new C function is written as
//   int SetSomething(Handle* h, int v) {
//     return guarded(CALL_FAILED, [&] { if (h == nullptr) return NULL_POINTER; ...; return OK; });
//   }
template <typename Result, typename Body>
Result guarded(Result failed, Body body) noexcept {
  clearLastError();
  try {
    return body();
  } catch (...) {
    recordCurrentException();
    return failed;
  }
}

// The usual form: a function answering OK, NULL_POINTER or CALL_FAILED.
template <typename Body>
int guardedStatus(Body body) noexcept {
  return guarded<int>(CALL_FAILED, body);
}

}  // namespace cinterface
}  // namespace ostrevia

#endif  // OSTREVIA_EXTERN_CLASTERROR_H_
