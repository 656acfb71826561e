// One request waiting for its response. A synchronous caller blocks in waitResponse; an
// asynchronous request carries its completion wrapper, which the future owns.
//
// Shared between the remoting client's future tables and the invoking thread. waitResponse
// runs on the caller's thread; setResponse and executeInvokeCallback on a "networkTP" pool
// thread; executeInvokeCallbackException on the remoting client's time-out thread;
// executeInvokeCallbackShutdown on the thread that stops the remoting client.
// m_waitLock guards the stored response and the end of a synchronous wait (so a response
// either reaches the waiter or is refused, never lost); m_callbackStatusLock guards
// m_asyncCallbackStatus. Locks: docs/THREADS.md, "Lock order".
#ifndef OSTREVIA_TRANSPORT_RESPONSEFUTURE_H_
#define OSTREVIA_TRANSPORT_RESPONSEFUTURE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrevia {

class AsyncCallbackWrap;
class RemotingCommand;
class TcpRemotingClient;
class TcpTransport;

enum asyncCallBackStatus {
  ASYNC_CALLBACK_STATUS_INIT = 0,
  ASYNC_CALLBACK_STATUS_RESPONSE = 1,
  ASYNC_CALLBACK_STATUS_TIMEOUT = 2
};

class ResponseFuture {
 public:
  ResponseFuture(int requestCode, int opaque, TcpRemotingClient* client, int64_t timeoutMillis,
                 bool async = false, AsyncCallbackWrap* callback = nullptr);
  virtual ~ResponseFuture();

  ResponseFuture(const ResponseFuture&) = delete;
  ResponseFuture& operator=(const ResponseFuture&) = delete;

  // Waits until a response is stored, the future is released or timeoutMillis pass. The
  // caller owns what is returned (null when nothing arrived).
  RemotingCommand* waitResponse(int timeoutMillis);
  // Waits up to timeoutMillis for a response or a release without ending the wait: true when
  // one of them came (waitResponse then returns at once), false when the time passed.
  bool waitArrival(int timeoutMillis);
  // True once a response is stored or the future released; never waits.
  bool hasArrived() const;
  // Stores the response. For a synchronous future whose wait is already over it refuses and
  // returns false: the response stays the caller's to delete.
  bool setResponse(RemotingCommand* response);
  RemotingCommand* getCommand() const;
  // Wakes every waiter for good (shutdown); later waits return at once.
  void releaseThreadCondition();

  bool getSyncResponseFlag() const { return m_syncResponse.load(); }
  bool getAsyncResponseFlag() const { return m_asyncResponse.load(); }
  void setAsyncResponseFlag() { m_asyncResponse.store(true); }
  bool getASyncFlag() const { return m_async; }

  void setSendRequestOK(bool ok) { m_sendRequestOK.store(ok); }
  bool isSendRequestOK() const { return m_sendRequestOK.load(); }
  bool isTimeOut() const;

  int getOpaque() const { return m_opaque; }
  int getRequestCode() const { return m_requestCode; }
  int64_t getBeginTimestamp() const { return m_beginTimestamp; }
  int64_t getTimeoutMillis() const { return m_timeoutMillis; }
  AsyncCallbackWrap* getAsyncCallbackWrap() const { return m_pCallbackWrap.get(); }
  // The connection the request goes out on, so that losing it fails the request at once. Set
  // before the future is put in a table (whose lock publishes it); identity only, never
  // dereferenced.
  void setTransport(const TcpTransport* transport) { m_transport = transport; }
  const TcpTransport* getTransport() const { return m_transport; }

  // First writer wins; later calls leave the status unchanged.
  void setAsyncCallBackStatus(asyncCallBackStatus status);
  asyncCallBackStatus getAsyncCallBackStatus();

  void executeInvokeCallback();
  void executeInvokeCallbackException();
  // As executeInvokeCallbackException, for a request the client's shutdown ends: the wrapper
  // hears onShutdown instead of onException.
  void executeInvokeCallbackShutdown();

 private:
  void executeFailure(bool shutdown);

  int m_requestCode;
  int m_opaque;
  std::atomic<bool> m_sendRequestOK;
  mutable std::mutex m_waitLock;
  std::condition_variable m_responseEvent;
  int64_t m_beginTimestamp;
  int64_t m_timeoutMillis;
  bool m_async;
  RemotingCommand* m_responseCommand;  // not owned: whoever consumes it deletes it; guarded by m_waitLock
  std::unique_ptr<AsyncCallbackWrap> m_pCallbackWrap;
  std::mutex m_callbackStatusLock;
  asyncCallBackStatus m_asyncCallbackStatus;  // guarded by m_callbackStatusLock
  std::atomic<bool> m_asyncResponse;
  std::atomic<bool> m_syncResponse;
  bool m_released;  // releaseThreadCondition ran; guarded by m_waitLock
  const TcpTransport* m_transport;
};

}  // namespace ostrevia

#endif  // OSTREVIA_TRANSPORT_RESPONSEFUTURE_H_
