/*
 * Carries one request's outcome from the thread that receives it to whoever consumes it. A
 * synchronous future hands the response over through a condition variable, and the end of the wait
 * closes it to later responses. An asynchronous one is settled through its callback status: the
 * response side or the time-out side claims it with setAsyncCallBackStatus, then calls its execute
 * method, which reaches the wrapper only if that claim won. The status must therefore be set
 * before either execute method runs.
 */
#include "transport/ResponseFuture.h"

#include <chrono>
#include <exception>

#include "common/AsyncCallbackWrap.h"
#include "log/Logging.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The client is part of the signature only: a future never calls back into it.
ResponseFuture::ResponseFuture(int requestCode, int opaque, TcpRemotingClient* /*client*/,
                               int64_t timeoutMillis, bool async, AsyncCallbackWrap* callback)
    : m_requestCode(requestCode),
      m_opaque(opaque),
      m_sendRequestOK(false),
      m_beginTimestamp(nowMillis()),
      m_timeoutMillis(timeoutMillis),
      m_async(async),
      m_responseCommand(nullptr),
      m_pCallbackWrap(callback),
      m_asyncCallbackStatus(ASYNC_CALLBACK_STATUS_INIT),
      m_asyncResponse(!async),
      m_syncResponse(async),
      m_released(false),
      m_transport(nullptr) {}

// Defined here, where AsyncCallbackWrap is a complete type, as unique_ptr needs to delete it. A
// response still stored is not deleted.
ResponseFuture::~ResponseFuture() = default;

RemotingCommand* ResponseFuture::waitResponse(int timeoutMillis) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  // The predicate covers a response stored before the wait began as well as spurious wake-ups. A
  // negative timeout counts as 0 and just checks the current state.
  const bool arrived =
      m_responseEvent.wait_for(lock, std::chrono::milliseconds(timeoutMillis > 0 ? timeoutMillis : 0),
                               [this] { return m_responseCommand != nullptr || m_released; });
  // From here on setResponse refuses, so a late response cannot slip in unowned.
  m_syncResponse.store(true);
  if (!arrived) {
    LOG_WARN("waitResponse of code:%d with opaque:%d timeout", m_requestCode, m_opaque);
  }
  // Null after a time-out, and also after a release without a response, which logs no warning.
  return m_responseCommand;
}

bool ResponseFuture::waitArrival(int timeoutMillis) {
  std::unique_lock<std::mutex> lock(m_waitLock);
  return m_responseEvent.wait_for(lock, std::chrono::milliseconds(timeoutMillis > 0 ? timeoutMillis : 0),
                                  [this] { return m_responseCommand != nullptr || m_released; });
}

bool ResponseFuture::hasArrived() const {
  std::lock_guard<std::mutex> lock(m_waitLock);
  return m_responseCommand != nullptr || m_released;
}

bool ResponseFuture::setResponse(RemotingCommand* response) {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    // Tested under the same lock in which waitResponse ends the wait, so a response is either seen
    // by the waiter or refused here. Asynchronous futures start with m_syncResponse false and skip
    // this test.
    if (!m_async && m_syncResponse.load()) {
      return false;
    }
    m_responseCommand = response;
  }
  if (!m_async) {
    m_responseEvent.notify_all();
  }
  return true;
}

RemotingCommand* ResponseFuture::getCommand() const {
  std::lock_guard<std::mutex> lock(m_waitLock);
  return m_responseCommand;
}

void ResponseFuture::releaseThreadCondition() {
  {
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_released = true;
  }
  m_responseEvent.notify_all();
}

bool ResponseFuture::isTimeOut() const {
  // With a begin of 1000 and a timeout of 3000, this is false at 4000 and true from 4001.
  // Synchronous futures never report a time-out here.
  return m_async && nowMillis() - m_beginTimestamp > m_timeoutMillis;
}

void ResponseFuture::setAsyncCallBackStatus(asyncCallBackStatus status) {
  std::lock_guard<std::mutex> lock(m_callbackStatusLock);
  // Only the first move away from INIT counts: after RESPONSE, a later TIMEOUT is ignored and
  // executeFailure then merely logs.
  if (m_asyncCallbackStatus == ASYNC_CALLBACK_STATUS_INIT) {
    m_asyncCallbackStatus = status;
  }
}

asyncCallBackStatus ResponseFuture::getAsyncCallBackStatus() {
  std::lock_guard<std::mutex> lock(m_callbackStatusLock);
  return m_asyncCallbackStatus;
}

void ResponseFuture::executeInvokeCallback() {
  if (!m_pCallbackWrap) {
    delete getCommand();
    setResponse(nullptr);
    return;
  }
  if (getAsyncCallBackStatus() == ASYNC_CALLBACK_STATUS_RESPONSE) {
    // The wrapper consumes (and deletes) the response.
    m_pCallbackWrap->operationComplete(this, true);
  } else {
    delete getCommand();
    // Clears the pointer just deleted, so that getCommand does not hand it out again.
    setResponse(nullptr);
    LOG_WARN(
        "timeout and response incoming concurrently of opaque:%d, and "
        "executeInvokeCallbackException was called earlier",
        m_opaque);
  }
}

void ResponseFuture::executeInvokeCallbackException() { executeFailure(false); }

void ResponseFuture::executeInvokeCallbackShutdown() { executeFailure(true); }

void ResponseFuture::executeFailure(bool shutdown) {
  if (!m_pCallbackWrap) {
    LOG_ERROR("m_pCallbackWrap is NULL, critical error");
    return;
  }
  if (getAsyncCallBackStatus() == ASYNC_CALLBACK_STATUS_TIMEOUT) {
    if (shutdown) {
      m_pCallbackWrap->onShutdown();
    } else {
      m_pCallbackWrap->onException();
    }
  } else {
    LOG_WARN(
        "timeout and response incoming concurrently of opaque:%d, and executeInvokeCallback was "
        "called earlier",
        m_opaque);
  }
}

}  // namespace ostrevia
