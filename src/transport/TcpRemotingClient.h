// Request/response service over one TCP connection per peer address.
//
// Owns: the connection table (transports shared with the calls using them), the future tables
// (futures shared with their waiting callers), the time-out timers, the "networkTP" pool that
// completes asynchronous requests and runs broker requests, and the time-out thread
// ("networkTimeout") that fails asynchronous requests nobody answered.
// Threads: invoke* and updateNameServerAddressList run on callers' threads; frames arrive on
// transport read threads, which decode them and wake synchronous callers themselves but hand
// everything that runs other code to the pool; stopAllTcpTransportThread runs once, on the
// thread that shuts the client factory down. The time-out thread also looks for lost
// connections every LOST_CONNECTION_SCAN_MILLIS, so requests waiting on one fail at once.
// m_namesrvLock (timed) guards the name server list, choice and index; m_tcpLock (timed)
// guards m_tcpTable; m_futureTableLock, m_asyncFutureLock, m_timerTableLock and
// m_processorTableLock guard their tables; m_stopLock serialises stopAllTcpTransportThread.
// Locks: docs/THREADS.md, "Lock order".
// Bounds: a synchronous call's time-out covers getting its connection too (lock waits,
// connecting or waiting for another caller's connect), so a call returns within it. A
// connect that another thread has under way is waited for, up to the connect time-out.
// Without waiting: getTransportNoWait starts a connect (or joins one under way) and hands the
// outcome to a handler on "networkTP"; post and runAt run work on "networkTP" now or at a time,
// so a caller that must not hold a thread (the producer's deadline send) continues from there.
#ifndef OSTREVIA_TRANSPORT_TCPREMOTINGCLIENT_H_
#define OSTREVIA_TRANSPORT_TCPREMOTINGCLIENT_H_

#include <atomic>
#include <chrono>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ThreadUtil.h"
#include "protocol/MQProtos.h"

namespace ostrevia {

class AsyncCallbackWrap;
class ClientRemotingProcessor;
class RemotingCommand;
class ResponseFuture;
class TcpTransport;

class TcpRemotingClient {
 public:
  typedef std::shared_ptr<TcpTransport> TransportPtr;
  typedef std::chrono::steady_clock::time_point Deadline;

  TcpRemotingClient(int pullThreadNum, uint64_t tcpConnectTimeout,
                    uint64_t tcpTransportTryLockTimeout);
  // Shuts down first if stopAllTcpTransportThread has not run.
  virtual ~TcpRemotingClient();

  TcpRemotingClient(const TcpRemotingClient&) = delete;
  TcpRemotingClient& operator=(const TcpRemotingClient&) = delete;

  void updateNameServerAddressList(const std::string& addresses);

  // An empty address means some name server. The caller owns the response; null when no
  // connection, the send failed, the time-out passed or the client shut down. timeoutMillis
  // bounds the whole call, connecting included.
  RemotingCommand* invokeSync(const std::string& address, RemotingCommand& request,
                              int timeoutMillis = 3000);
  // False only when no connection could be had (the caller still owns callback); otherwise
  // the pending request owns callback and reports through it exactly once.
  bool invokeAsync(const std::string& address, RemotingCommand& request,
                   AsyncCallbackWrap* callback, int64_t timeoutMillis);
  void invokeOneway(const std::string& address, RemotingCommand& request);

  // How getTransportNoWait found the connection.
  enum class Connection {
    READY,    // transport is connected: use it now
    PENDING,  // a connect is under way: whenConnected will tell its outcome
    FAILED,   // none to be had (failure says why); whenConnected is dropped
  };
  // Outcome of a connect that getTransportNoWait left PENDING: a connected transport, or null
  // and why not ("can not connect to server:ADDR", ...). Runs once, on a "networkTP" thread.
  typedef std::function<void(const TransportPtr& transport, const std::string& failure)> ConnectedHandler;
  // A connected transport for address ("" for some name server, rotating past the ones that
  // cannot be reached) without waiting for a connect: one under way (by any caller) is joined,
  // a new one is started and given the connect time-out, after which it fails. Waits only for
  // the connection table's lock (bounded by deadline), never for a peer. whenConnected is
  // never called on the calling thread; it is dropped when the client stops first.
  Connection getTransportNoWait(const std::string& address, Deadline deadline, TransportPtr& transport,
                                std::string& failure, ConnectedHandler whenConnected);
  // invokeAsync over a transport had from getTransportNoWait; false (callback still the
  // caller's) once the client is stopped. The callback never runs on the calling thread: a
  // request that cannot be written fails through the time-out path at once.
  bool invokeAsyncOn(const std::string& address, const TransportPtr& transport, RemotingCommand& request,
                     AsyncCallbackWrap* callback, int64_t timeoutMillis);

  // Runs fn on a "networkTP" thread; false (fn dropped) once the client is stopped. Queued work
  // that has not run when the client stops is dropped.
  bool post(std::function<void()> fn);
  // Runs fn on a "networkTP" thread at when, unless cancelTimer(id) comes first. Returns the
  // id, 0 when the client is stopped (fn dropped). Dropped too when the client stops first.
  uint64_t runAt(Deadline when, std::function<void()> fn);
  void cancelTimer(uint64_t id);
  // True only when the heartbeat was answered with code 0 within 3000 ms.
  bool invokeHeartBeat(const std::string& address, RemotingCommand& request);

  // Replaces any handler for code; the processor is not owned.
  void registerProcessor(MQRequestCode code, ClientRemotingProcessor* processor);

  // Shutdown: no more time-outs fire, every connection closes, the pool stops, every
  // blocked synchronous caller returns null and, with failPendingSends, every pending
  // asynchronous send gets its failure callback on this thread (not at destruction, when
  // applications may already be gone). Later calls are refused at once. Idempotent.
  void stopAllTcpTransportThread(bool failPendingSends = true);
  bool isStopped() const { return m_stopped.load(); }

  // Why the last call on this thread got no connection or lost it ("can not connect to
  // server:ADDR", ...), or empty. Read by the typed calls to say why a call failed.
  static std::string lastConnectFailure();

  // Between these (they nest), asynchronous requests made on the calling thread are queued on
  // their connections rather than written one by one, and written together when the outermost
  // endWriteBatch runs: one system call per connection for all of them. For a thread that makes
  // several sends in a row (the Node.js event loop handing out a batch of completions).
  static void beginWriteBatch();
  static void endWriteBatch();

  // The transport callback and its body (read thread): one frame, still in the transport's
  // read buffer, decoded and dispatched.
  static void static_frameReceived(void* context, const char* frame, size_t size,
                                   const std::string& peerAddress);
  void messageReceived(const char* frame, size_t size, const std::string& peerAddress);

  // Table sizes, for diagnostics and tests.
  size_t getConnectionCount();
  size_t getPendingSyncCount();
  size_t getPendingAsyncCount();

  // How long a heartbeat waits for its answer.
  static constexpr int HEARTBEAT_TIMEOUT_MILLIS = 3000;
  // How often a synchronous caller looks whether its connection is still there.
  static constexpr int CONNECTION_CHECK_MILLIS = 50;
  // How often the time-out thread looks for lost connections with requests still on them.
  static constexpr int LOST_CONNECTION_SCAN_MILLIS = 50;
  // A connect without waiting that finds the name server choice busy looks again this soon.
  static constexpr int NAMESRV_RETRY_MILLIS = 5;
  // Answers up to this size whose callback takes them on the read thread are handled there (a
  // pull that brings a message or two, as a consumer that keeps up gets: decoded in a few
  // microseconds); larger ones (a batch of messages to decode) go to the pool, where the
  // batches of different queues decode side by side and hold up neither the connection's
  // other answers nor its synchronous callers.
  static constexpr size_t READ_THREAD_ANSWER_BYTES = 4 * 1024;
  // updateNameServerAddressList waits this long for m_namesrvLock, whatever the setting.
  static constexpr int NAMESRV_UPDATE_LOCK_SECONDS = 10;

 private:
  typedef std::shared_ptr<ResponseFuture> FuturePtr;

  static Deadline deadlineAfter(int64_t millis);
  static int64_t millisUntil(Deadline deadline);

  // Waits for the lock up to seconds, and never past deadline.
  bool tryLockTimed(std::timed_mutex& mutex, uint64_t seconds,
                    Deadline deadline = Deadline::max());

  // All three give up by deadline (and a connect by the connect time-out).
  TransportPtr GetTransport(const std::string& address, bool needResponse, Deadline deadline);
  TransportPtr CreateTransport(const std::string& address, bool needResponse, Deadline deadline);
  TransportPtr CreateNameserverTransport(bool needResponse, Deadline deadline);
  // The parts of getTransportNoWait: one broker (or name server) address; the name servers in
  // turn from candidate `next` of `candidates` on.
  Connection CreateTransportNoWait(const std::string& address, Deadline deadline, TransportPtr& transport,
                                   std::string& failure, ConnectedHandler whenConnected);
  Connection CreateNameserverTransportNoWait(Deadline deadline, TransportPtr& transport, std::string& failure,
                                             ConnectedHandler whenConnected);
  Connection tryNameServersNoWait(std::shared_ptr<const std::vector<std::string>> candidates, size_t next,
                                  Deadline deadline, TransportPtr& transport, std::string& failure,
                                  ConnectedHandler whenConnected);
  // The chosen name server after a connect without waiting: kept when it connected, dropped
  // when it failed; skipped when m_namesrvLock is busy (the choice is only a preference).
  void noteNameServerOutcome(const std::string& address, bool connected);
  // The connect of a transport made without waiting ends by its connect time: then it fails
  // and leaves the table.
  void expireConnectLater(const TransportPtr& transport, const std::string& address);
  // The future, timer and write of an asynchronous request on a connected transport.
  void startAsyncRequest(const std::string& address, const TransportPtr& transport, RemotingCommand& request,
                         AsyncCallbackWrap* callback, int64_t futureTimeoutMillis, Deadline timerDeadline);
  // Fails, on this thread, the pending asynchronous sends (shutdown).
  void failPendingAsyncSends();
  void CloseTransport(const std::string& address, const TransportPtr& transport);
  void CloseNameServerTransport(const TransportPtr& transport);
  // The checks and removal shared by both closes; the caller holds m_tcpLock. True when
  // the table entry was this transport and is gone.
  bool eraseTransportLocked(const std::string& address, const TransportPtr& transport);
  bool SendCommand(const TransportPtr& transport, RemotingCommand& command);
  // A synchronous request's time-out closes its connection, failing every request on it at
  // once, unless the connection is plainly alive: still connected, other requests wait on it,
  // and it received frames since the request was written (framesAtWrite). Then only this
  // request failed; the others still get their answers (a send whose answer is merely late is
  // not failed as "connection lost" and sent again) or their own time-outs.
  bool keepsAnsweringOthers(const TransportPtr& transport, int opaque, uint64_t framesAtWrite);

  // A connection lost or closed fails every request still waiting on it at once: asynchronous
  // ones through their time-out path (their timer is made to fire now, so the time-out
  // handler stays the one place that fails them), synchronous ones by waking their waiter.
  // Takes only the leaf locks; safe with m_tcpLock held.
  void failRequestsOn(const TcpTransport* transport);
  // A table entry in a state that cannot be used: closed, its requests failed, erased. The
  // caller holds m_tcpLock.
  void dropTransportLocked(std::map<std::string, TransportPtr>::iterator it, const std::string& address);
  // Makes the time-out of opaque due now, if it is still set, and has it swept at once.
  void expireTimerCallback(int opaque);
  // Time-out thread: fails the asynchronous requests whose time-out is due. Runs with the
  // lost-connection scan (so a time-out is seen up to LOST_CONNECTION_SCAN_MILLIS late) and
  // when a request is made due at once; a request costs no timer and no wake-up of its own.
  void sweepAsyncDeadlines();
  // Time-out thread: every LOST_CONNECTION_SCAN_MILLIS, fails the requests of connections in
  // the table that were lost since the last look (peer close, read error, unreadable frame).
  void scheduleLostConnectionScan();
  void scanLostConnections();

  std::unique_ptr<RemotingCommand> decodeFrame(const char* frame, size_t size);
  void dispatchCommand(std::unique_ptr<RemotingCommand> command, const std::string& peerAddress);
  // How an asynchronous request's answer reaches its callback.
  enum class AnswerPath { POOL, QUICK_BATCH, READ_THREAD };
  // path: whether the future's callback takes its answer on the pool, in a batch of quick ones
  // or on the read thread itself.
  bool hasAsyncResponseFuture(int opaque, AnswerPath& path);
  // Read threads: an answer whose callback handles it quickly waits in m_quickAnswers for the
  // one pool task that takes them all; only the answer that finds none posted wakes the pool.
  void queueQuickAnswer(std::unique_ptr<RemotingCommand> answer);
  void runQuickAnswers();
  void processRequestCommand(RemotingCommand* request, const std::string& peerAddress);
  void processResponseCommand(RemotingCommand* response, const FuturePtr& future);
  void handleAsyncPullForResponseTimeout(const boost::system::error_code& error, int opaque);

  void addResponseFuture(int opaque, const FuturePtr& future);
  FuturePtr findAndDeleteResponseFuture(int opaque);
  void addAsyncResponseFuture(int opaque, const FuturePtr& future);
  FuturePtr findAndDeleteAsyncResponseFuture(int opaque);

  void addTimerCallback(int opaque, Deadline deadline);
  void eraseTimerCallback(int opaque);
  void cancelTimerCallback(int opaque);
  void removeAllTimerCallback();

  void boost_asio_work();

  std::map<int, ClientRemotingProcessor*> m_processorTable;  // not owned; guarded by m_processorTableLock
  std::mutex m_processorTableLock;

  std::mutex m_futureTableLock;
  std::map<int, FuturePtr> m_futureTable;       // guarded by m_futureTableLock
  std::map<int, FuturePtr> m_asyncFutureTable;  // guarded by m_asyncFutureLock
  std::mutex m_asyncFutureLock;

  std::map<std::string, TransportPtr> m_tcpTable;  // guarded by m_tcpLock
  std::timed_mutex m_tcpLock;

  int m_pullThreadNum;
  uint64_t m_tcpConnectTimeout;           // milliseconds
  uint64_t m_tcpTransportTryLockTimeout;  // seconds

  std::timed_mutex m_namesrvLock;
  std::vector<std::string> m_namesrvAddrList;  // guarded by m_namesrvLock
  std::string m_namesrvAddrChosen;             // guarded by m_namesrvLock
  uint32_t m_namesrvIndex;                     // guarded by m_namesrvLock

  IoServiceThreads m_ioService;       // the "networkTP" pool
  IoServiceThreads m_asyncIoService;  // the time-out thread

  std::mutex m_timerTableLock;
  // The time-outs of asynchronous requests, by due time and by opaque; guarded by
  // m_timerTableLock. Swept by the time-out thread (sweepAsyncDeadlines).
  std::multimap<Deadline, int> m_asyncDeadlines;
  std::map<int, std::multimap<Deadline, int>::iterator> m_asyncDeadlineOf;
  // runAt's timers by id; guarded by m_timerTableLock.
  std::map<uint64_t, std::unique_ptr<boost::asio::steady_timer>> m_runAtTimers;
  std::atomic<uint64_t> m_nextTimerId{1};

  // Time-out thread only: the scan's timer, and the lost connections already handled (a
  // request put on one of them later sees the loss itself).
  std::unique_ptr<boost::asio::steady_timer> m_scanTimer;
  std::vector<std::pair<const TcpTransport*, uint64_t>> m_scannedLost;  // with start time

  // Quick answers waiting for their pool task, and whether one is posted; guarded by
  // m_quickAnswersLock (a leaf: nothing is called under it).
  std::mutex m_quickAnswersLock;
  std::vector<std::unique_ptr<RemotingCommand>> m_quickAnswers;
  bool m_quickAnswersPosted = false;

  std::atomic<bool> m_stopped;
  std::mutex m_stopLock;  // serialises stopAllTcpTransportThread
};

}  // namespace ostrevia

#endif  // OSTREVIA_TRANSPORT_TCPREMOTINGCLIENT_H_
