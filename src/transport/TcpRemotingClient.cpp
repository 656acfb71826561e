/*
 * Sends requests over connections kept one per address, and settles each as an awaited answer, a
 * callback or a one-way send. A request that expects an answer is entered in a future table under
 * its opaque before its bytes go out; the answer is matched back by that number, and time-outs and
 * lost connections end the request through the same tables. A pool runs broker requests, posted
 * tasks and most callbacks, while one further thread runs timers, the connection scan and
 * time-outs. Where both are needed, m_namesrvLock is taken before m_tcpLock. Shutdown sets
 * m_stopped first, then ends timers, connections and pool in that order, and wakes the remaining
 * waiters last.
 */
#include "transport/TcpRemotingClient.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>

#include "common/AsyncCallbackWrap.h"
#include "common/MemoryBlock.h"
#include "common/UtilAll.h"
#include "log/Logging.h"
#include "protocol/RemotingCommand.h"
#include "transport/ClientRemotingProcessor.h"
#include "transport/ResponseFuture.h"
#include "transport/TcpTransport.h"

namespace ostrevia {

namespace {

const char* const POOL_THREAD_NAME = "networkTP";
const char* const TIMEOUT_THREAD_NAME = "networkTimeout";

// Why the last GetTransport of this thread failed; cleared when one succeeds.
thread_local std::string t_connectFailure;

// This thread's write batch (beginWriteBatch .. endWriteBatch): its depth, and the transports
// with asynchronous requests queued, written at its end.
thread_local int t_writeBatchDepth = 0;
// Null outside a batch, which is what startAsyncRequest tests to choose between queueing and
// writing at once. The pointers are weak, so an open batch does not keep a transport alive.
thread_local std::vector<std::weak_ptr<TcpTransport>>* t_writeBatch = nullptr;

// Wall-clock time, used against a transport's getStartTime to measure its connect time-out. The
// deadlines of calls use the steady clock instead, so the two kinds of time must not be mixed.
uint64_t nowEpochMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A thread count or lock time-out that is not positive becomes 1; the connect time-out is taken as
// given. The connect time-out is in milliseconds, the lock time-out in whole seconds, as
// tryLockTimed reads it.
TcpRemotingClient::TcpRemotingClient(int pullThreadNum, uint64_t tcpConnectTimeout,
                                     uint64_t tcpTransportTryLockTimeout)
    : m_pullThreadNum(pullThreadNum > 0 ? pullThreadNum : 1),
      m_tcpConnectTimeout(tcpConnectTimeout),
      m_tcpTransportTryLockTimeout(tcpTransportTryLockTimeout > 0 ? tcpTransportTryLockTimeout : 1),
      m_namesrvIndex(0),
      m_stopped(false) {
  m_ioService.startPool(POOL_THREAD_NAME, m_pullThreadNum);
  LOG_INFO("m_tcpConnectTimeout:%ju, m_tcpTransportTryLockTimeout:%ju, m_pullThreadNum:%d",
           static_cast<uintmax_t>(m_tcpConnectTimeout),
           static_cast<uintmax_t>(m_tcpTransportTryLockTimeout), m_pullThreadNum);
  // The scan timer is created and armed before its thread starts, so no handler can touch
  // m_scanTimer while it is still being set up.
  m_scanTimer.reset(new boost::asio::steady_timer(m_asyncIoService.service()));
  scheduleLostConnectionScan();
  m_asyncIoService.startThread(TIMEOUT_THREAD_NAME, [this] { boost_asio_work(); });
}

// If the owner has already stopped the client, this stop returns at once. Otherwise sends still
// pending are not told of the end: their futures are just dropped with the table.
TcpRemotingClient::~TcpRemotingClient() {
  stopAllTcpTransportThread(false);
  std::lock_guard<std::mutex> lock(m_asyncFutureLock);
  m_asyncFutureTable.clear();
}

void TcpRemotingClient::boost_asio_work() {
  LOG_INFO("TcpRemotingClient::boost asio async service runing");
  m_asyncIoService.service().run();
}

// Takes effect once. A second caller waits on m_stopLock until the first has finished and then
// returns, so its own failPendingSends has no effect.
void TcpRemotingClient::stopAllTcpTransportThread(bool failPendingSends) {
  std::lock_guard<std::mutex> stopLock(m_stopLock);
  // Set before the teardown begins: calls that check the flag refuse new work while the tables are
  // being emptied.
  if (m_stopped.exchange(true)) {
    return;
  }
  LOG_DEBUG("TcpRemotingClient::stopAllTcpTransportThread Begin");

  // Never called on these threads: joining is refused there (std::system_error).
  m_asyncIoService.stop();
  m_asyncIoService.join(IoServiceThreads::SelfJoin::REFUSE);
  // The timer thread has ended by now, so no timer handler can be running while the timers are
  // destroyed.
  removeAllTimerCallback();

  // Disconnecting joins read threads: done outside the table lock. A transport created after
  // this sweep sees m_stopped under the same lock and is never stored.
  std::map<std::string, TransportPtr> transports;
  {
    std::lock_guard<std::timed_mutex> lock(m_tcpLock);
    transports.swap(m_tcpTable);
  }
  for (auto& entry : transports) {
    entry.second->disconnect(entry.first);
  }
  transports.clear();

  // The pool goes after the connections, because their read threads hand it work until they are
  // disconnected.
  m_ioService.stop();
  m_ioService.join(IoServiceThreads::SelfJoin::REFUSE);

  // Copied out first, so that the waiters are woken without holding m_futureTableLock, which a
  // woken invokeSync needs to remove its own entry.
  std::vector<FuturePtr> waiting;
  {
    std::lock_guard<std::mutex> lock(m_futureTableLock);
    for (auto& entry : m_futureTable) {
      waiting.push_back(entry.second);
    }
  }
  for (auto& future : waiting) {
    future->releaseThreadCondition();
  }
  if (failPendingSends) {
    failPendingAsyncSends();
  }
  LOG_DEBUG("TcpRemotingClient::stopAllTcpTransportThread End");
}

// Moves the pending sends out of the table under the lock and runs their callbacks after it is
// released. A callback that starts or looks up a request would otherwise block on
// m_asyncFutureLock, which is not recursive.
void TcpRemotingClient::failPendingAsyncSends() {
  // No time-out fires any more, so a pending send would never hear of its end. Pulls stay:
  // their consumer settles them itself when it shuts down.
  std::vector<FuturePtr> sends;
  {
    std::lock_guard<std::mutex> lock(m_asyncFutureLock);
    for (auto it = m_asyncFutureTable.begin(); it != m_asyncFutureTable.end();) {
      AsyncCallbackWrap* wrap = it->second->getAsyncCallbackWrap();
      if (wrap != nullptr && wrap->getCallbackType() == sendCallbackWrap) {
        sends.push_back(it->second);
        it = m_asyncFutureTable.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& future : sends) {
    // A set flag means processResponseCommand has already completed this send, so its callback
    // must not run a second time.
    if (future->getAsyncResponseFlag()) {
      continue;
    }
    LOG_WARN("shutdown: failing the pending send of opaque:%d", future->getOpaque());
    // Caught for each send separately, so that one throwing callback does not keep the rest from
    // hearing of their end.
    try {
      future->setAsyncCallBackStatus(ASYNC_CALLBACK_STATUS_TIMEOUT);
      future->executeInvokeCallbackShutdown();
    } catch (const std::exception& e) {
      LOG_ERROR("failing the send of opaque:%d at shutdown threw: %s", future->getOpaque(), e.what());
    } catch (...) {
      LOG_ERROR("failing the send of opaque:%d at shutdown threw", future->getOpaque());
    }
  }
}

// Speaks for the calling thread alone, so it must be read on the thread whose call failed and
// before its next GetTransport. invokeSync also sets it when a connection is lost before the
// answer; the no-wait calls report their reason through a parameter instead.
std::string TcpRemotingClient::lastConnectFailure() { return t_connectFailure; }

// Batches nest: the outermost begin creates the list, and inner ones just raise the depth.
void TcpRemotingClient::beginWriteBatch() {
  if (t_writeBatchDepth++ == 0) {
    t_writeBatch = new std::vector<std::weak_ptr<TcpTransport>>();
  }
}

// Writes nothing until the outermost batch ends, and ignores an end without a begin. With two
// begins, the first end lowers the depth from 2 to 1 and returns; the second reaches 0 and
// flushes.
void TcpRemotingClient::endWriteBatch() {
  if (t_writeBatchDepth == 0 || --t_writeBatchDepth > 0) {
    return;
  }
  // The thread's pointer is cleared before the flush, so a request started on this thread
  // meanwhile is written directly and does not grow the list being walked. The unique_ptr frees
  // the list even if a flush throws.
  std::unique_ptr<std::vector<std::weak_ptr<TcpTransport>>> batch(t_writeBatch);
  t_writeBatch = nullptr;
  for (const auto& queued : *batch) {
    // A transport gone meanwhile (its client shut down) failed its requests with it.
    TransportPtr transport = queued.lock();
    if (transport) transport->flushQueued();
  }
}

// A zero or negative time-out gives a deadline of now, which millisUntil then reports as used up.
TcpRemotingClient::Deadline TcpRemotingClient::deadlineAfter(int64_t millis) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(millis > 0 ? millis : 0);
}

// Deadline::max() stands for no deadline and gives INT32_MAX, which still fits the int that the
// wait functions take. Other results are cut to whole milliseconds and never negative: with 0.9 ms
// left this returns 0, which callers treat as expired.
int64_t TcpRemotingClient::millisUntil(Deadline deadline) {
  if (deadline == Deadline::max()) {
    return INT32_MAX;
  }
  const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
  return left > 0 ? left : 0;
}

// Waits for the shorter of the lock time-out and the caller's deadline. With 3 seconds allowed and
// 1200 ms left to the deadline it waits 1200 ms. A free lock is taken even when the deadline has
// passed, because the first attempt comes before that check. On true the caller owns the lock and
// must adopt it into a guard.
bool TcpRemotingClient::tryLockTimed(std::timed_mutex& mutex, uint64_t seconds, Deadline deadline) {
  if (mutex.try_lock()) {
    return true;
  }
  const int64_t waitMillis =
      std::min<int64_t>(static_cast<int64_t>(seconds) * 1000, millisUntil(deadline));
  if (waitMillis <= 0) {
    return false;
  }
  // Against the system clock: that form maps to pthread_mutex_timedlock, which the thread
  // sanitizer understands (the steady-clock form maps to pthread_mutex_clocklock, which it
  // does not see, and it then reports every unlock as wrong).
  return mutex.try_lock_until(std::chrono::system_clock::now() +
                              std::chrono::milliseconds(waitMillis));
}

void TcpRemotingClient::updateNameServerAddressList(const std::string& addresses) {
  // An empty string leaves the present list in force instead of clearing it.
  if (addresses.empty()) {
    return;
  }
  if (!tryLockTimed(m_namesrvLock, NAMESRV_UPDATE_LOCK_SECONDS)) {
    LOG_ERROR("updateNameServerAddressList get timed_mutex timeout");
    return;
  }
  std::lock_guard<std::timed_mutex> guard(m_namesrvLock, std::adopt_lock);
  // m_namesrvIndex is left as it stands: its users reduce it modulo the list size, so it stays in
  // range for a new list of another length.
  m_namesrvAddrList.clear();
  UtilAll::SplitAddressList(addresses, m_namesrvAddrList, nullptr);
  for (const auto& item : m_namesrvAddrList) {
    LOG_INFO("update Namesrv:%s", item.c_str());
  }
  // A name server dropped from the list is not kept on because it still answers.
  if (!m_namesrvAddrChosen.empty()) {
    bool stillListed = false;
    for (const auto& item : m_namesrvAddrList) {
      stillListed = stillListed || item == m_namesrvAddrChosen;
    }
    if (!stillListed) {
      m_namesrvAddrChosen.clear();
    }
  }
}

// An empty address asks for a name server. The result is a connected transport, or null with a
// reason in t_connectFailure; this call may block until its deadline.
TcpRemotingClient::TransportPtr TcpRemotingClient::GetTransport(const std::string& address,
                                                                bool needResponse,
                                                                Deadline deadline) {
  t_connectFailure.clear();
  if (m_stopped.load()) {
    t_connectFailure = "the client is shut down";
    return TransportPtr();
  }
  TransportPtr transport =
      address.empty() ? CreateNameserverTransport(needResponse, deadline)
                      : CreateTransport(address, needResponse, deadline);
  if (transport) {
    // Cleared again on success, because name servers tried before the one that answered may have
    // left their own failure text.
    t_connectFailure.clear();
  } else if (t_connectFailure.empty()) {
    // Covers paths that end without a reason of their own, such as a deadline already used up
    // before the first name server is tried.
    t_connectFailure = "can not connect to server:" + address;
  }
  return transport;
}

// Works in two stages: under m_tcpLock it finds a transport or starts a connect, then it waits for
// the outcome with the lock released. A slow peer therefore does not hold up calls for other
// addresses. needResponse matters just when a transport is created here; one found in the table
// keeps the handler it was built with.
TcpRemotingClient::TransportPtr TcpRemotingClient::CreateTransport(const std::string& address,
                                                                   bool needResponse,
                                                                   Deadline deadline) {
  TransportPtr transport;
  bool created = false;
  {
    if (!tryLockTimed(m_tcpLock, m_tcpTransportTryLockTimeout, deadline)) {
      LOG_ERROR("GetTransport of:%s get timed_mutex timeout", address.c_str());
      t_connectFailure = "connection table of " + address + " busy, gave up waiting";
      return TransportPtr();
    }
    std::lock_guard<std::timed_mutex> lock(m_tcpLock, std::adopt_lock);
    if (m_stopped.load()) {
      t_connectFailure = "the client is shut down";
      return TransportPtr();
    }
    auto it = m_tcpTable.find(address);
    if (it != m_tcpTable.end()) {
      switch (it->second->getTcpConnectStatus()) {
        case TCP_CONNECT_PENDING:
          // With a start time of 1000 and a connect time-out of 3000, a call at 2500 joins the
          // running attempt, while one at 4000 finds it overdue and starts again.
          if (nowEpochMillis() < it->second->getStartTime() + m_tcpConnectTimeout) {
            // Another call is connecting: wait for its outcome below, without the lock.
            transport = it->second;
            break;
          }
          // Every caller that waited for it gave up; its connect time is over.
          LOG_ERROR("connect to %s not done within %ju ms, erase it and reconnect", address.c_str(),
                    static_cast<uintmax_t>(m_tcpConnectTimeout));
          // The drop invalidates the iterator and leaves transport null, which is what leads to a
          // new connect below. The other failed states take the same route.
          dropTransportLocked(it, address);
          break;
        case TCP_CONNECT_SUCCESS:
          return it->second;
        case TCP_CONNECT_FAILED:
          LOG_ERROR("tcpTransport with server disconnected, erase server:%s", address.c_str());
          dropTransportLocked(it, address);
          break;
        case TCP_CONNECT_INIT:
        default:
          LOG_ERROR("go to fault state, erase:%s from tcpMap, and reconnect it", address.c_str());
          dropTransportLocked(it, address);
          break;
      }
    }

    if (!transport) {
      transport = std::make_shared<TcpTransport>(this, needResponse ? &static_frameReceived : nullptr);
      // PENDING is the one result that means the attempt is under way. Anything else is a failure
      // at once, and the transport is torn down before it reaches the table.
      if (transport->connect(address, static_cast<int>(m_tcpConnectTimeout)) != TCP_CONNECT_PENDING) {
        LOG_WARN("can not connect to :%s", address.c_str());
        transport->disconnect(address);
        t_connectFailure = "can not connect to server:" + address;
        return TransportPtr();
      }
      // Stored before the wait, which runs without the table lock, so that other calls for
      // this address wait for this connect instead of starting their own.
      m_tcpTable[address] = transport;
      created = true;
    }
  }

  // The connect has its connect time-out from its start, whoever started it; each caller
  // waits no longer than its own deadline.
  const uint64_t connectEnd = transport->getStartTime() + m_tcpConnectTimeout;
  const uint64_t now = nowEpochMillis();
  // The times are unsigned, so the subtraction is guarded: an end already passed would wrap to a
  // huge wait. If the connect ends at 4000 and it is 3200, 800 ms are left; a caller with 500 ms
  // of its own waits 500 and then leaves the attempt running for others.
  const int64_t connectLeft = connectEnd > now ? static_cast<int64_t>(connectEnd - now) : 0;
  const int64_t callerLeft = millisUntil(deadline);
  const tcpConnectStatus status =
      transport->waitTcpConnectEvent(static_cast<int>(std::min(connectLeft, callerLeft)));
  if (status == TCP_CONNECT_SUCCESS) {
    if (created) {
      LOG_INFO("connect server with addr:%s success", address.c_str());
    }
    return transport;
  }
  if (status == TCP_CONNECT_PENDING && nowEpochMillis() < connectEnd) {
    // This caller's deadline came first: the connect goes on for the calls after it.
    LOG_WARN("connect to %s still under way at the call's deadline", address.c_str());
    t_connectFailure = "connect to " + address + " still under way at the call's deadline";
    return TransportPtr();
  }
  LOG_WARN("can not connect to server:%s", address.c_str());
  t_connectFailure = "can not connect to server:" + address;
  // The entry stays, now in TCP_CONNECT_INIT, and is replaced by the next call.
  transport->disconnect(address);
  return TransportPtr();
}

// Tries the chosen name server first, then goes once round the list from m_namesrvIndex.
// m_namesrvLock is held throughout, connect waits included, so other synchronous callers queue
// behind this one and then find its choice made. The no-wait variant must not block on this lock
// for that reason.
TcpRemotingClient::TransportPtr TcpRemotingClient::CreateNameserverTransport(bool needResponse,
                                                                             Deadline deadline) {
  if (!tryLockTimed(m_namesrvLock, m_tcpTransportTryLockTimeout, deadline)) {
    LOG_ERROR("CreateNameserverTransport get timed_mutex timeout");
    t_connectFailure = "name server choice busy, gave up waiting";
    return TransportPtr();
  }
  std::lock_guard<std::timed_mutex> lock(m_namesrvLock, std::adopt_lock);

  if (!m_namesrvAddrChosen.empty()) {
    TransportPtr transport = CreateTransport(m_namesrvAddrChosen, true, deadline);
    if (transport) {
      return transport;
    }
    if (millisUntil(deadline) == 0) {
      // Cut short by the caller's deadline: the name server has not failed, keep it.
      return TransportPtr();
    }
    m_namesrvAddrChosen.clear();
  }

  const size_t count = m_namesrvAddrList.size();
  if (count == 0) {
    t_connectFailure = "no name server address set";
  }
  // At most one attempt per list entry, and none once the deadline is used up. A chosen server
  // that has just failed can come up again in this round.
  for (size_t attempt = 0; attempt < count && millisUntil(deadline) > 0; ++attempt) {
    const size_t index = m_namesrvIndex % count;
    // Moves on before the outcome is known, so a failing server is not where the next round
    // starts. With 3 servers and an index of 4, entry 1 is tried and the index becomes 5.
    m_namesrvIndex = m_namesrvIndex == UINT32_MAX ? 1 : m_namesrvIndex + 1;
    LOG_INFO("namesrvIndex is:%d, index:%d, namesrvaddrlist size:%zu", m_namesrvIndex,
             static_cast<int>(index), count);
    TransportPtr transport = CreateTransport(m_namesrvAddrList[index], needResponse, deadline);
    if (transport) {
      // Remembered so that later calls go straight to this server until it fails, is closed or
      // leaves the list.
      m_namesrvAddrChosen = m_namesrvAddrList[index];
      return transport;
    }
  }
  return TransportPtr();
}

// Closes the connection if the table still holds this very transport, so a caller with a stale
// pointer cannot close its successor. An empty address means the chosen name server. When the lock
// is not obtained in time, the connection stays as it is.
void TcpRemotingClient::CloseTransport(const std::string& address, const TransportPtr& transport) {
  if (!transport) {
    return;
  }
  if (address.empty()) {
    CloseNameServerTransport(transport);
    return;
  }
  if (!tryLockTimed(m_tcpLock, m_tcpTransportTryLockTimeout)) {
    LOG_ERROR("CloseTransport of:%s get timed_mutex timeout", address.c_str());
    return;
  }
  std::lock_guard<std::timed_mutex> lock(m_tcpLock, std::adopt_lock);
  eraseTransportLocked(address, transport);
}

// Takes m_namesrvLock before m_tcpLock, the order in which CreateNameserverTransport reaches
// CreateTransport. In the opposite order two threads could block each other until their lock
// time-outs run out.
void TcpRemotingClient::CloseNameServerTransport(const TransportPtr& transport) {
  if (!tryLockTimed(m_namesrvLock, m_tcpTransportTryLockTimeout)) {
    LOG_ERROR("CreateNameserverTransport get timed_mutex timeout");
    return;
  }
  std::lock_guard<std::timed_mutex> namesrvLock(m_namesrvLock, std::adopt_lock);
  // The choice may have moved on since the caller got its transport. The lookup then finds a
  // different transport or none, nothing is erased, and the newer choice stands.
  const std::string address = m_namesrvAddrChosen;
  if (!tryLockTimed(m_tcpLock, m_tcpTransportTryLockTimeout)) {
    LOG_ERROR("CloseTransport of:%s get timed_mutex timeout", address.c_str());
    return;
  }
  std::lock_guard<std::timed_mutex> tcpLock(m_tcpLock, std::adopt_lock);
  if (eraseTransportLocked(address, transport)) {
    // The next name server call rotates.
    m_namesrvAddrChosen.clear();
  }
}

// m_tcpLock must be held. True means that this transport was in the table and has been removed; an
// absent or replaced entry is left alone and gives false.
bool TcpRemotingClient::eraseTransportLocked(const std::string& address, const TransportPtr& transport) {
  bool erased = false;
  LOG_ERROR("CloseTransport of:%s", address.c_str());
  auto it = m_tcpTable.find(address);
  if (it == m_tcpTable.end()) {
    LOG_INFO("tcpTransport with addr:%s had been removed from tcpTable before", address.c_str());
  } else if (it->second != transport) {
    LOG_INFO(
        "tcpTransport with addr:%s has been closed before, and has been created again, nothing "
        "to do",
        address.c_str());
  } else {
    LOG_WARN("closeTransport: disconnect broker:%s with state:%d", address.c_str(),
             static_cast<int>(transport->getTcpConnectStatus()));
    // Whatever its state, a transport leaving the table gives back its socket and thread.
    transport->disconnect(address);
    // After the disconnect, so that a request being started at this moment either is found by this
    // sweep or sees the lost state itself.
    failRequestsOn(transport.get());
    LOG_WARN("closeTransport: erase broker: %s", address.c_str());
    m_tcpTable.erase(it);
    erased = true;
  }
  LOG_ERROR("CloseTransport of:%s end", address.c_str());
  return erased;
}

// The command must already be encoded, since its head is used as it stands. The result is that of
// sendMessage, and what a failure means for the connection is left to the caller.
bool TcpRemotingClient::SendCommand(const TransportPtr& transport, RemotingCommand& command) {
  const MemoryBlock* head = command.GetHead();
  // A negative size would turn into a huge size_t, so it is taken as 0.
  const size_t headSize = head->getSize() > 0 ? static_cast<size_t>(head->getSize()) : 0;
  // Head and body go out together in one call, so a frame is never interleaved with another
  // thread's frame, and without being copied into one buffer first; the body straight from
  // where the command refers to it (a message's bytes).
  return transport->sendMessage(head->getData(), headSize, command.bodyData(), command.bodySize());
}

// A single deadline covers connecting, sending and waiting: with 3000 ms, a connect of 1200 leaves
// 1800 for the answer. Returns the answer, which the caller then owns, or null for a failed
// connect, a failed send, a time-out, a lost connection or a shutdown.
RemotingCommand* TcpRemotingClient::invokeSync(const std::string& address,
                                               RemotingCommand& request, int timeoutMillis) {
  const Deadline deadline = deadlineAfter(timeoutMillis);
  TransportPtr transport = GetTransport(address, true, deadline);
  // If the connect used up the time, nothing is sent; the connection stays in the table for later
  // calls.
  if (!transport || millisUntil(deadline) == 0) {
    return nullptr;
  }
  const int code = request.getCode();
  const int opaque = request.getOpaque();
  FuturePtr future = std::make_shared<ResponseFuture>(code, opaque, this, timeoutMillis);
  future->setTransport(transport.get());
  // Registered before the send, because the answer may be read on another thread before
  // SendCommand returns. Without an entry, dispatchCommand would discard it as timed out.
  addResponseFuture(opaque, future);
  // The future is added before the flag is read, while shutdown sets the flag before it collects
  // the waiters. So either this check sees the flag or the collection sees the future.
  if (m_stopped.load()) {
    // Shutdown began after the transport was handed out: nobody would wake this wait.
    findAndDeleteResponseFuture(opaque);
    return nullptr;
  }
  // The caller reads the answer itself when no other thread reads the connection: it wakes
  // once, on the answer, with no hand-off from the read thread. Otherwise (or when that ends
  // early) it waits for whoever reads to hand the answer over.
  TcpTransport::OwnRead ownRead(*transport);
  if (!SendCommand(transport, request)) {
    ownRead.release();
    findAndDeleteResponseFuture(opaque);
    CloseTransport(address, transport);
    return nullptr;
  }
  future->setSendRequestOK(true);
  // The baseline for keepsAnsweringOthers: if the count has not moved when the wait ends, the
  // connection was silent all that time.
  const uint64_t framesAtWrite = transport->getFramesReceived();
  ownRead.until([&future] { return future->hasArrived(); }, deadline);
  // Gives up reading the connection, so that from here the answer, if still missing, is handed
  // over by whichever thread reads it.
  ownRead.release();
  // A connection lost meanwhile ends the wait early, so the caller's deadline is left for a
  // retry elsewhere.
  while (!future->waitArrival(static_cast<int>(std::min<int64_t>(CONNECTION_CHECK_MILLIS, millisUntil(deadline)))) &&
         millisUntil(deadline) > 0 && transport->getTcpConnectStatus() == TCP_CONNECT_SUCCESS) {
  }
  // The waiting has been done above; with 0 this collects what has arrived, or null if nothing
  // has.
  RemotingCommand* response = future->waitResponse(0);
  if (response == nullptr && !m_stopped.load() && transport->getTcpConnectStatus() != TCP_CONNECT_SUCCESS) {
    // Seen here or woken by the lost-connection sweep: either way the connection went.
    t_connectFailure = "connection to " + (address.empty() ? std::string("the name server") : address) +
                       " lost before the response came";
  }
  if (response == nullptr) {
    // An unanswered request with this one code leaves the connection alone, as does a wait cut
    // short by shutdown, which closes the connections itself. For other codes a missing answer
    // puts the connection in doubt.
    if (code != GET_CONSUMER_ID_LIST_BY_GROUP && !m_stopped.load()) {
      if (keepsAnsweringOthers(transport, opaque, framesAtWrite)) {
        LOG_WARN("wait response timeout of code:%d, connection to addr:%s kept: it answers the other requests on it",
                 code, address.c_str());
      } else {
        LOG_WARN("wait response timeout or get NULL response of code:%d, so closeTransport of addr:%s", code,
                 address.c_str());
        CloseTransport(address, transport);
      }
    }
    // An answered request was taken out by dispatchCommand, but one that ends without an answer
    // may still be listed. Once it is gone, a late answer finds no future and is dropped.
    findAndDeleteResponseFuture(opaque);
    return nullptr;
  }
  return response;
}

// Follows invokeSync but leaves reading to the other threads. Connecting and waiting have separate
// time limits, so the call can last about twice HEARTBEAT_TIMEOUT_MILLIS. True requires an answer
// with the code SUCCESS.
bool TcpRemotingClient::invokeHeartBeat(const std::string& address, RemotingCommand& request) {
  TransportPtr transport = GetTransport(address, true, deadlineAfter(HEARTBEAT_TIMEOUT_MILLIS));
  if (!transport) {
    return false;
  }
  const int code = request.getCode();
  const int opaque = request.getOpaque();
  FuturePtr future =
      std::make_shared<ResponseFuture>(code, opaque, this, HEARTBEAT_TIMEOUT_MILLIS);
  future->setTransport(transport.get());
  // In the table before the send, for the same reason as in invokeSync: the answer can be faster
  // than the return from the write.
  addResponseFuture(opaque, future);
  if (m_stopped.load()) {
    findAndDeleteResponseFuture(opaque);
    return false;
  }
  if (!SendCommand(transport, request)) {
    findAndDeleteResponseFuture(opaque);
    CloseTransport(address, transport);
    return false;
  }
  future->setSendRequestOK(true);
  const uint64_t framesAtWrite = transport->getFramesReceived();
  // As for synchronous calls: a connection lost meanwhile ends the wait at once.
  const Deadline deadline = deadlineAfter(HEARTBEAT_TIMEOUT_MILLIS);
  while (!future->waitArrival(static_cast<int>(std::min<int64_t>(CONNECTION_CHECK_MILLIS, millisUntil(deadline)))) &&
         millisUntil(deadline) > 0 && transport->getTcpConnectStatus() == TCP_CONNECT_SUCCESS) {
  }
  std::unique_ptr<RemotingCommand> response(future->waitResponse(0));
  // An answered heartbeat needs no such check. Without an answer, this decides whether the silence
  // is blamed on the connection or just on this request.
  const bool keep = !response && keepsAnsweringOthers(transport, opaque, framesAtWrite);
  // An unanswered heartbeat must not stay in the table for ever.
  findAndDeleteResponseFuture(opaque);
  if (!response) {
    if (m_stopped.load()) {
    } else if (keep) {
      LOG_WARN("wait response timeout of heartbeat, connection to addr:%s kept: it answers the other requests on it",
               address.c_str());
    } else {
      LOG_ERROR("wait response timeout of heartbeat, so closeTransport of addr:%s",
                address.c_str());
      CloseTransport(address, transport);
    }
    return false;
  }
  // An error answer still shows that the connection works, so it is reported to the caller without
  // closing anything.
  if (response->getCode() != SUCCESS) {
    LOG_WARN("get error response:%d of heartbeat to addr:%s", response->getCode(),
             address.c_str());
    return false;
  }
  return true;
}

// False means that no connection was had and no request was started, so the callback is not
// invoked through this call. After true the outcome comes through the callback, a failed send
// included.
bool TcpRemotingClient::invokeAsync(const std::string& address, RemotingCommand& request,
                                    AsyncCallbackWrap* callback, int64_t timeoutMillis) {
  // The connect may take its own time-out; the response timer gets what is left after it.
  const Deadline deadline = deadlineAfter(timeoutMillis);
  // With a time-out of 3000 ms and a connect taking 1000, the answer has 2000 left. If the connect
  // outlasts the time-out, the request still goes out, but its deadline has already passed and the
  // next sweep may end it.
  TransportPtr transport =
      GetTransport(address, true, deadlineAfter(static_cast<int64_t>(m_tcpConnectTimeout)));
  if (!transport) {
    LOG_ERROR("invokeAsync failed of addr:%s", address.c_str());
    return false;
  }
  startAsyncRequest(address, transport, request, callback, timeoutMillis, deadline);
  return true;
}

// For a caller that already holds a transport, such as one from getTransportNoWait. There is no
// connect to pay for, so the whole time-out counts from here.
bool TcpRemotingClient::invokeAsyncOn(const std::string& address, const TransportPtr& transport,
                                      RemotingCommand& request, AsyncCallbackWrap* callback,
                                      int64_t timeoutMillis) {
  if (!transport || m_stopped.load()) {
    return false;
  }
  startAsyncRequest(address, transport, request, callback, timeoutMillis, deadlineAfter(timeoutMillis));
  return true;
}

// The order is table, deadline, write, state check. The entry must exist before the write so that
// a fast answer finds it, and the connection state must be read after the entry exists so that a
// concurrent loss is not missed. futureTimeoutMillis is just stored in the future; timerDeadline
// is what ends the request.
void TcpRemotingClient::startAsyncRequest(const std::string& address, const TransportPtr& transport,
                                          RemotingCommand& request, AsyncCallbackWrap* callback,
                                          int64_t futureTimeoutMillis, Deadline timerDeadline) {
  const int code = request.getCode();
  const int opaque = request.getOpaque();
  FuturePtr future =
      std::make_shared<ResponseFuture>(code, opaque, this, futureTimeoutMillis, true, callback);
  future->setTransport(transport.get());
  addAsyncResponseFuture(opaque, future);

  // Set even without a callback, so an unanswered future still leaves the table.
  addTimerCallback(opaque, timerDeadline);

  bool sent = false;
  // The deadline already runs while the request sits in the batch, so a batch kept open for long
  // uses up the time-outs of the requests in it.
  if (t_writeBatch != nullptr) {
    // Written with the other requests of this thread's batch when it ends.
    const MemoryBlock* head = request.GetHead();
    sent = transport->queueMessage(head->getData(), head->getSize() > 0 ? static_cast<size_t>(head->getSize()) : 0,
                                   request.bodyData(), request.bodySize());
    if (sent) {
      bool listed = false;
      // A transport is listed once however many requests it has queued, so that the end of the
      // batch flushes it once.
      for (const auto& queued : *t_writeBatch) {
        if (queued.lock() == transport) listed = true;
      }
      if (!listed) t_writeBatch->push_back(transport);
    }
  } else {
    sent = SendCommand(transport, request);
  }
  if (sent) {
    LOG_DEBUG("invokeAsync success, addr:%s, code:%d, opaque:%d", address.c_str(), code, opaque);
    // Inside a batch this means accepted into the queue, not yet written.
    future->setSendRequestOK(true);
  }
  // A failed send is reported by the time-out: the wrapper sees the request was never sent.
  // A connection lost before this request was in the table was swept without it: it fails
  // now, through the same time-out path.
  if (transport->getTcpConnectStatus() != TCP_CONNECT_SUCCESS) {
    LOG_WARN("connection to %s lost while sending opaque:%d", address.c_str(), opaque);
    // Does nothing if the request was answered or ended in the meantime, because its deadline
    // entry is then gone.
    expireTimerCallback(opaque);
  }
}

// Returns without waiting for a connect. READY fills transport and FAILED fills failure, both
// without calling whenConnected. PENDING leaves the outcome to whenConnected, which runs later on
// a pool thread, unless the client is shut down first.
TcpRemotingClient::Connection TcpRemotingClient::getTransportNoWait(const std::string& address, Deadline deadline,
                                                                    TransportPtr& transport, std::string& failure,
                                                                    ConnectedHandler whenConnected) {
  transport.reset();
  failure.clear();
  if (m_stopped.load()) {
    failure = "the client is shut down";
    return Connection::FAILED;
  }
  return address.empty() ? CreateNameserverTransportNoWait(deadline, transport, failure, std::move(whenConnected))
                         : CreateTransportNoWait(address, deadline, transport, failure, std::move(whenConnected));
}

// Makes the same table decisions as CreateTransport, but attaches a listener to the running
// connect where that one waits. Several callers can join one attempt, each with its own listener.
// The deadline bounds the wait for the table lock, not the connect.
TcpRemotingClient::Connection TcpRemotingClient::CreateTransportNoWait(const std::string& address, Deadline deadline,
                                                                       TransportPtr& transport, std::string& failure,
                                                                       ConnectedHandler whenConnected) {
  // The table lock is held only for table work and the start of a connect, never over a wait
  // for a peer; so waiting for it is short, and bounded by the deadline all the same.
  if (!tryLockTimed(m_tcpLock, m_tcpTransportTryLockTimeout, deadline)) {
    LOG_ERROR("GetTransport of:%s get timed_mutex timeout", address.c_str());
    failure = "connection table of " + address + " busy, gave up waiting";
    return Connection::FAILED;
  }
  std::lock_guard<std::timed_mutex> lock(m_tcpLock, std::adopt_lock);
  if (m_stopped.load()) {
    failure = "the client is shut down";
    return Connection::FAILED;
  }
  TransportPtr connecting;
  auto it = m_tcpTable.find(address);
  if (it != m_tcpTable.end()) {
    switch (it->second->getTcpConnectStatus()) {
      case TCP_CONNECT_SUCCESS:
        transport = it->second;
        return Connection::READY;
      case TCP_CONNECT_PENDING:
        if (nowEpochMillis() < it->second->getStartTime() + m_tcpConnectTimeout) {
          connecting = it->second;  // joined below
          break;
        }
        LOG_ERROR("connect to %s not done within %ju ms, erase it and reconnect", address.c_str(),
                  static_cast<uintmax_t>(m_tcpConnectTimeout));
        dropTransportLocked(it, address);
        break;
      case TCP_CONNECT_FAILED:
      case TCP_CONNECT_INIT:
      default:
        LOG_ERROR("tcpTransport with server disconnected, erase server:%s", address.c_str());
        dropTransportLocked(it, address);
        break;
    }
  }
  if (!connecting) {
    connecting = std::make_shared<TcpTransport>(this, &static_frameReceived);
    if (connecting->connect(address, static_cast<int>(m_tcpConnectTimeout)) != TCP_CONNECT_PENDING) {
      LOG_WARN("can not connect to :%s", address.c_str());
      connecting->disconnect(address);
      failure = "can not connect to server:" + address;
      return Connection::FAILED;
    }
    m_tcpTable[address] = connecting;
    // No caller waits on this connect, so without the timer an attempt that gets no outcome would
    // stay pending until the address is used again.
    expireConnectLater(connecting, address);
  }
  // The listener is held by the transport itself, so a shared pointer captured in it would form a
  // cycle and keep the transport alive.
  std::weak_ptr<TcpTransport> weak(connecting);
  const bool listening = connecting->addConnectListener(
      [this, weak, address, whenConnected](tcpConnectStatus status) {
        // On the read thread (or a disconnecting or expiring thread): only hand the outcome on.
        post([weak, address, whenConnected, status]() {
          // A transport that connected but was dropped before this task ran gives an empty pointer
          // here and is reported as a failure.
          TransportPtr connected = status == TCP_CONNECT_SUCCESS ? weak.lock() : TransportPtr();
          if (connected) {
            whenConnected(connected, std::string());
          } else {
            whenConnected(TransportPtr(), "can not connect to server:" + address);
          }
        });
      });
  if (listening) {
    return Connection::PENDING;
  }
  // The outcome came before the listener could be added.
  if (connecting->getTcpConnectStatus() == TCP_CONNECT_SUCCESS) {
    transport = connecting;
    return Connection::READY;
  }
  failure = "can not connect to server:" + address;
  return Connection::FAILED;
}

// Arms one timer for the end of the connect time-out. With a start at 1000, a time-out of 3000 and
// the time now 1200, it fires in 2800 ms.
void TcpRemotingClient::expireConnectLater(const TransportPtr& transport, const std::string& address) {
  const uint64_t end = transport->getStartTime() + m_tcpConnectTimeout;
  const uint64_t now = nowEpochMillis();
  const Deadline when = deadlineAfter(end > now ? static_cast<int64_t>(end - now) : 0);
  std::weak_ptr<TcpTransport> weak(transport);
  // Runs on the pool, so waiting for the table lock below does not hold up the timer thread. A
  // transport that is gone or has settled by then needs nothing.
  runAt(when, [this, weak, address]() {
    TransportPtr expired = weak.lock();
    if (!expired || expired->getTcpConnectStatus() != TCP_CONNECT_PENDING) {
      return;
    }
    LOG_WARN("connect to %s not done within %ju ms, given up", address.c_str(),
             static_cast<uintmax_t>(m_tcpConnectTimeout));
    // Comes before the attempt to lock the table, so the connect is ended even when that lock
    // cannot be had.
    expired->expireConnect();
    // Its socket and read thread go now, not at the next call for the address.
    if (!tryLockTimed(m_tcpLock, m_tcpTransportTryLockTimeout)) {
      return;  // the next call for the address replaces it
    }
    std::lock_guard<std::timed_mutex> lock(m_tcpLock, std::adopt_lock);
    auto it = m_tcpTable.find(address);
    // Checked again under the lock: the address may belong to a newer transport by now, or this
    // connect may have succeeded just before it was expired.
    if (it != m_tcpTable.end() && it->second == expired && expired->getTcpConnectStatus() != TCP_CONNECT_SUCCESS) {
      expired->disconnect(address);
      failRequestsOn(expired.get());
      m_tcpTable.erase(it);
    }
  });
}

// Builds the order of servers under the lock and connects after releasing it. The lock is tried
// without waiting, since a synchronous caller may hold it for the length of a connect.
TcpRemotingClient::Connection TcpRemotingClient::CreateNameserverTransportNoWait(Deadline deadline,
                                                                                 TransportPtr& transport,
                                                                                 std::string& failure,
                                                                                 ConnectedHandler whenConnected) {
  std::unique_lock<std::timed_mutex> lock(m_namesrvLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A synchronous caller holds the choice over its own connect: look again a little later
    // rather than wait for it.
    if (millisUntil(deadline) == 0) {
      failure = "name server choice busy, gave up waiting";
      return Connection::FAILED;
    }
    // The retry comes no later than the deadline: with 5 ms left and a longer retry interval it
    // runs after 5 ms. If the lock is still taken then, the call fails.
    const Deadline retry = std::min(deadline, deadlineAfter(NAMESRV_RETRY_MILLIS));
    // The first call has already returned PENDING, so a direct READY or FAILED from the retry must
    // be passed to whenConnected here. On another PENDING a later step makes that call.
    const uint64_t id = runAt(retry, [this, deadline, whenConnected]() {
      TransportPtr again;
      std::string why;
      switch (getTransportNoWait(std::string(), deadline, again, why, whenConnected)) {
        case Connection::READY:
          whenConnected(again, std::string());
          break;
        case Connection::FAILED:
          whenConnected(TransportPtr(), why);
          break;
        case Connection::PENDING:
          break;
      }
    });
    // Zero means that the timer was refused, so whenConnected would not be reached; the failure is
    // returned directly instead.
    if (id == 0) {
      failure = "the client is shut down";
      return Connection::FAILED;
    }
    return Connection::PENDING;
  }
  // Shared, because the connect callbacks walk this list after the present call has returned. It
  // is a snapshot: a list update meanwhile does not change the servers of this round.
  std::shared_ptr<std::vector<std::string>> candidates = std::make_shared<std::vector<std::string>>();
  if (!m_namesrvAddrChosen.empty()) {
    candidates->push_back(m_namesrvAddrChosen);
  }
  const size_t count = m_namesrvAddrList.size();
  if (count > 0) {
    const size_t first = m_namesrvIndex % count;
    m_namesrvIndex = m_namesrvIndex == UINT32_MAX ? 1 : m_namesrvIndex + 1;
    // The chosen server goes first and the others follow in rotation. For the list A, B, C with
    // index 4 and C chosen, the start is entry 1 and the order becomes C, B, A.
    for (size_t i = 0; i < count; ++i) {
      const std::string& item = m_namesrvAddrList[(first + i) % count];
      if (item != m_namesrvAddrChosen) {
        candidates->push_back(item);
      }
    }
  }
  // Must be released before the attempts: noteNameServerOutcome can run on this same thread and
  // tries the same lock.
  lock.unlock();
  if (candidates->empty()) {
    failure = "no name server address set";
    return Connection::FAILED;
  }
  return tryNameServersNoWait(candidates, 0, deadline, transport, failure, std::move(whenConnected));
}

// Goes through the candidates until one is ready or pending. Immediate failures are passed over in
// the loop; a pending connect that fails later goes on from its callback, starting at the next
// position. No position in the list is tried twice in such a chain.
TcpRemotingClient::Connection TcpRemotingClient::tryNameServersNoWait(
    std::shared_ptr<const std::vector<std::string>> candidates, size_t next, Deadline deadline,
    TransportPtr& transport, std::string& failure, ConnectedHandler whenConnected) {
  for (; next < candidates->size(); ++next) {
    // The deadline is looked at between candidates, so position 0 is tried regardless. A connect
    // already under way is not cut off, and the outcome can come after the deadline.
    if (next > 0 && millisUntil(deadline) == 0) {
      break;  // failure says why the last one was not reached
    }
    const std::string address = (*candidates)[next];
    const size_t after = next + 1;
    Connection c = CreateTransportNoWait(
        address, deadline, transport, failure,
        [this, candidates, after, deadline, address, whenConnected](const TransportPtr& connected,
                                                                    const std::string& why) {
          noteNameServerOutcome(address, connected != nullptr);
          if (connected) {
            whenConnected(connected, std::string());
            return;
          }
          TransportPtr nextTransport;
          // Starts with the reason of the server that just failed, so that this text is reported
          // if the candidates or the time have run out.
          std::string nextFailure = why;
          // The caller was told PENDING long ago, so a direct result is delivered through
          // whenConnected. If the next server is pending too, its own callback carries on from
          // there.
          switch (tryNameServersNoWait(candidates, after, deadline, nextTransport, nextFailure, whenConnected)) {
            case Connection::READY:
              whenConnected(nextTransport, std::string());
              break;
            case Connection::FAILED:
              whenConnected(TransportPtr(), nextFailure);
              break;
            case Connection::PENDING:
              break;
          }
        });
    if (c == Connection::READY) {
      noteNameServerOutcome(address, true);
      return c;
    }
    if (c == Connection::PENDING) {
      return c;
    }
    noteNameServerOutcome(address, false);
  }
  if (failure.empty()) {
    failure = "no name server reachable";
  }
  return Connection::FAILED;
}

// A best-effort note: if the lock is busy, the choice stays as it is and a later call settles it.
// Success fills an empty choice, and only with a server still listed, since the list may have
// changed during the connect. Failure clears the choice only if it is this server.
void TcpRemotingClient::noteNameServerOutcome(const std::string& address, bool connected) {
  std::unique_lock<std::timed_mutex> lock(m_namesrvLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  if (connected) {
    if (m_namesrvAddrChosen.empty() &&
        std::find(m_namesrvAddrList.begin(), m_namesrvAddrList.end(), address) != m_namesrvAddrList.end()) {
      m_namesrvAddrChosen = address;
    }
  } else if (m_namesrvAddrChosen == address) {
    m_namesrvAddrChosen.clear();
  }
}

// False means that the client is stopped and fn will not run. True means that it was handed to the
// pool, which a shutdown soon after may still overtake.
bool TcpRemotingClient::post(std::function<void()> fn) {
  if (m_stopped.load()) {
    return false;
  }
  boost::asio::post(m_ioService.service(), [fn]() {
    // An exception leaving an asio handler comes out of run() on the pool thread, so it is caught
    // and logged here.
    try {
      fn();
    } catch (const std::exception& e) {
      LOG_ERROR("posted task failed: %s", e.what());
    } catch (...) {
      LOG_ERROR("posted task failed with an unknown exception");
    }
  });
  return true;
}

// Runs fn on the pool at the given time and returns an id for cancelTimer, or 0 if the client is
// stopped. The timer thread just passes the task on, so a slow fn does not delay other timers.
uint64_t TcpRemotingClient::runAt(Deadline when, std::function<void()> fn) {
  if (m_stopped.load()) {
    return 0;
  }
  const uint64_t id = m_nextTimerId.fetch_add(1);
  std::unique_ptr<boost::asio::steady_timer> timer(new boost::asio::steady_timer(m_asyncIoService.service(), when));
  // Held across both storing and arming, so that cancelTimer or shutdown cannot destroy the timer
  // between the two steps. A timer that is already due waits for this lock in its handler and then
  // finds its entry.
  std::lock_guard<std::mutex> lock(m_timerTableLock);
  boost::asio::steady_timer* armed = timer.get();
  m_runAtTimers[id] = std::move(timer);
  armed->async_wait([this, id, fn](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
      return;
    }
    bool due = false;
    {
      std::lock_guard<std::mutex> timerLock(m_timerTableLock);
      due = m_runAtTimers.erase(id) > 0;  // false: cancelled as it fired
    }
    if (due) {
      post(fn);
    }
  });
  return id;
}

// Once a timer has fired its entry is gone and this does nothing; its task may then still be
// queued or running. If the entry is found here, fn will not be posted.
void TcpRemotingClient::cancelTimer(uint64_t id) {
  if (id == 0) {
    return;
  }
  std::unique_ptr<boost::asio::steady_timer> cancelled;
  {
    std::lock_guard<std::mutex> lock(m_timerTableLock);
    auto it = m_runAtTimers.find(id);
    if (it == m_runAtTimers.end()) {
      return;
    }
    it->second->cancel();
    cancelled = std::move(it->second);
    m_runAtTimers.erase(it);
    // Destroyed under the lock too: timer objects are touched only under it.
    cancelled.reset();
  }
}

// Reports no failure: without a connection the request is dropped, and the result of the send is
// not looked at.
void TcpRemotingClient::invokeOneway(const std::string& address, RemotingCommand& request) {
  // A connection made here stays in the table for later calls that expect answers, so it gets the
  // frame handler although this request needs none.
  TransportPtr transport =
      GetTransport(address, true, deadlineAfter(static_cast<int64_t>(m_tcpConnectTimeout)));
  if (!transport) {
    return;
  }
  // Marked after the caller encoded it: the bytes carry the flags as encoded.
  request.markOnewayRPC();
  LOG_DEBUG("invokeOneway success, addr:%s, code:%d", address.c_str(), request.getCode());
  SendCommand(transport, request);
}

void TcpRemotingClient::dropTransportLocked(std::map<std::string, TransportPtr>::iterator it,
                                            const std::string& address) {
  // m_tcpLock must be held. The disconnect comes before the sweep: a request that enters its
  // future after the sweep then sees the lost state in startAsyncRequest and expires itself. The
  // other way round it could slip between the two and wait for its full time-out.
  it->second->disconnect(address);
  failRequestsOn(it->second.get());
  m_tcpTable.erase(it);
}

// Decides whether an unanswered request should cost the others their connection. It is kept if it
// is still connected, frames came in during the wait and another request is outstanding on it.
// With 10 frames at the write, a count still at 10 gives false; 12 gives true if another request
// waits on it, and false if none does.
bool TcpRemotingClient::keepsAnsweringOthers(const TransportPtr& transport, int opaque, uint64_t framesAtWrite) {
  if (transport->getTcpConnectStatus() != TCP_CONNECT_SUCCESS ||
      transport->getFramesReceived() == framesAtWrite) {
    return false;  // lost, or silent while the request waited: it may be dead
  }
  {
    std::lock_guard<std::mutex> lock(m_asyncFutureLock);
    // No need to exclude the request itself here: the callers are synchronous, so its future is in
    // the other table.
    for (const auto& entry : m_asyncFutureTable) {
      if (entry.second->getTransport() == transport.get()) return true;
    }
  }
  std::lock_guard<std::mutex> lock(m_futureTableLock);
  for (const auto& entry : m_futureTable) {
    if (entry.first != opaque && entry.second->getTransport() == transport.get()) return true;
  }
  return false;
}

// Ends the requests that were sent on this transport. They are collected under the table locks and
// ended after those are released, so that no future or timer lock is taken inside them.
// Asynchronous ones go through the time-out path, synchronous waiters are woken with no answer.
void TcpRemotingClient::failRequestsOn(const TcpTransport* transport) {
  std::vector<int> asyncOpaques;
  {
    std::lock_guard<std::mutex> lock(m_asyncFutureLock);
    for (const auto& entry : m_asyncFutureTable) {
      if (entry.second->getTransport() == transport) {
        asyncOpaques.push_back(entry.first);
      }
    }
  }
  std::vector<FuturePtr> waiting;
  {
    std::lock_guard<std::mutex> lock(m_futureTableLock);
    for (const auto& entry : m_futureTable) {
      if (entry.second->getTransport() == transport) {
        waiting.push_back(entry.second);
      }
    }
  }
  if (asyncOpaques.empty() && waiting.empty()) {
    return;
  }
  LOG_WARN("connection lost with %zu asynchronous and %zu synchronous requests on it, failing them",
           asyncOpaques.size(), waiting.size());
  for (int opaque : asyncOpaques) {
    expireTimerCallback(opaque);
  }
  // Each waiter leaves the table itself, as after a time-out.
  for (auto& future : waiting) {
    future->releaseThreadCondition();
  }
}

// Makes an asynchronous request due at once without running its callback here. Callers may hold
// m_tcpLock, and a callback that needs a connection would then block on it; the timer thread runs
// it instead.
void TcpRemotingClient::expireTimerCallback(int opaque) {
  {
    std::lock_guard<std::mutex> lock(m_timerTableLock);
    auto it = m_asyncDeadlineOf.find(opaque);
    if (it == m_asyncDeadlineOf.end()) {
      return;  // timed out, answered, or not set yet (the invoker then checks)
    }
    m_asyncDeadlines.erase(it->second);
    // The earliest possible time sorts before the real deadlines, so the next sweep takes this
    // entry whatever the clock says. The stored iterator must be replaced together with the entry.
    it->second = m_asyncDeadlines.emplace(std::chrono::steady_clock::time_point::min(), opaque);
  }
  // Swept now rather than at the next scan; the usual time-out path fails it.
  boost::asio::post(m_asyncIoService.service(), [this] { sweepAsyncDeadlines(); });
}

// Runs on the timer thread, from the periodic scan or from expireTimerCallback. Due entries leave
// both indexes under the lock and are handled after it is released, because callbacks may start
// new requests that need it. A slow callback holds up this thread's other work.
void TcpRemotingClient::sweepAsyncDeadlines() {
  std::vector<int> due;
  {
    std::lock_guard<std::mutex> lock(m_timerTableLock);
    const Deadline now = std::chrono::steady_clock::now();
    auto it = m_asyncDeadlines.begin();
    // The entries are ordered by deadline, so the walk can stop at the first one not yet due. With
    // deadlines 5, 7 and 9 and the time at 7, the first two are taken.
    for (; it != m_asyncDeadlines.end() && it->first <= now; ++it) {
      due.push_back(it->second);
      m_asyncDeadlineOf.erase(it->second);
    }
    m_asyncDeadlines.erase(m_asyncDeadlines.begin(), it);
  }
  for (int opaque : due) {
    handleAsyncPullForResponseTimeout(boost::system::error_code(), opaque);
  }
}

// Arms one round, and the handler arms the next when its work is done. Rounds therefore do not
// overlap, and a long one pushes the following ones back.
void TcpRemotingClient::scheduleLostConnectionScan() {
  m_scanTimer->expires_after(std::chrono::milliseconds(LOST_CONNECTION_SCAN_MILLIS));
  m_scanTimer->async_wait([this](const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || m_stopped.load()) {
      return;
    }
    // Caught here so that the re-arming below is reached; otherwise one exception would end the
    // scans, and with them the ordinary asynchronous time-outs.
    try {
      scanLostConnections();
      sweepAsyncDeadlines();
    } catch (const std::exception& e) {
      LOG_ERROR("lost connection scan failed: %s", e.what());
    } catch (...) {
      LOG_ERROR("lost connection scan failed with an unknown exception");
    }
    scheduleLostConnectionScan();
  });
}

// Finds transports that failed without anyone closing them and ends the requests left on them,
// which would otherwise wait for their full time-out.
void TcpRemotingClient::scanLostConnections() {
  typedef std::pair<const TcpTransport*, uint64_t> Identity;  // start time guards reuse
  std::vector<Identity> lost;
  {
    // Never waits: a busy table is looked at on the next round.
    std::unique_lock<std::timed_mutex> lock(m_tcpLock, std::try_to_lock);
    if (!lock.owns_lock()) {
      return;
    }
    for (const auto& entry : m_tcpTable) {
      const tcpConnectStatus status = entry.second->getTcpConnectStatus();
      if (status != TCP_CONNECT_SUCCESS && status != TCP_CONNECT_PENDING) {
        lost.emplace_back(entry.second.get(), entry.second->getStartTime());
      }
    }
  }
  // A failed transport stays in the table until its address is used again: it is handled
  // once, and forgotten when it is gone.
  for (const Identity& identity : lost) {
    if (std::find(m_scannedLost.begin(), m_scannedLost.end(), identity) == m_scannedLost.end()) {
      // The table lock is released by now and the transport may be gone; failRequestsOn just
      // compares the pointer and does not follow it.
      failRequestsOn(identity.first);
    }
  }
  // Keeps exactly what was lost in this round. If A is lost first it is handled; with A and B in
  // the next round just B is; when A has left the table it is forgotten.
  m_scannedLost.swap(lost);
}

// Replaces an earlier processor for the same code. The pointer is kept but not freed here, so the
// processor must outlive its use by this client.
void TcpRemotingClient::registerProcessor(MQRequestCode code, ClientRemotingProcessor* processor) {
  std::lock_guard<std::mutex> lock(m_processorTableLock);
  m_processorTable[static_cast<int>(code)] = processor;
}

// The plain function given to TcpTransport as its frame handler; context carries the client that
// created the transport.
void TcpRemotingClient::static_frameReceived(void* context, const char* frame, size_t size,
                                             const std::string& peerAddress) {
  TcpRemotingClient* client = static_cast<TcpRemotingClient*>(context);
  if (client != nullptr) {
    client->messageReceived(frame, size, peerAddress);
  }
}

void TcpRemotingClient::messageReceived(const char* frame, size_t size, const std::string& peerAddress) {
  // Read thread. A response to a synchronous waiter is matched here: that takes two leaf locks
  // and wakes the waiter, nothing that can block, and saves a hand-off; so is an asynchronous
  // answer whose callback says it never waits (a pull's: decode, hand the messages to the
  // consume pool, queue the next pull), unless it is large. Everything else (broker requests, other asynchronous
  // completions, which run application code) goes to the pool.
  try {
    std::unique_ptr<RemotingCommand> command = decodeFrame(frame, size);
    if (!command) {
      return;
    }
    if (command->isResponseType()) {
      AnswerPath path = AnswerPath::POOL;
      // A response with no asynchronous future belongs to a synchronous waiter or to nobody, and
      // both are quick to settle here whatever the size. This is just a look: dispatchCommand
      // searches again, so a future removed in between does no harm.
      if (!hasAsyncResponseFuture(command->getOpaque(), path) ||
          (path == AnswerPath::READ_THREAD && size <= READ_THREAD_ANSWER_BYTES)) {
        dispatchCommand(std::move(command), peerAddress);
        return;
      }
      if (path == AnswerPath::QUICK_BATCH) {
        queueQuickAnswer(std::move(command));
        return;
      }
    }
    // The lambda captures by copy, which a unique_ptr does not allow, so the command travels
    // inside a shared holder and is moved out when the task runs.
    std::shared_ptr<std::unique_ptr<RemotingCommand>> queued =
        std::make_shared<std::unique_ptr<RemotingCommand>>(std::move(command));
    boost::asio::post(m_ioService.service(), [this, queued, peerAddress] {
      try {
        dispatchCommand(std::move(*queued), peerAddress);
      } catch (const std::exception& e) {
        LOG_ERROR("processData_error: %s", e.what());
      } catch (...) {
        LOG_ERROR("processData_error: unknown exception");
      }
    });
  } catch (const std::exception& e) {
    LOG_ERROR("processData_error: %s", e.what());
  } catch (...) {
    LOG_ERROR("processData_error: unknown exception");
  }
}

// Returns null both when decoding throws and when it yields nothing. The frame is then dropped,
// and a request it might have answered ends by its time-out.
std::unique_ptr<RemotingCommand> TcpRemotingClient::decodeFrame(const char* frame, size_t size) {
  std::unique_ptr<RemotingCommand> command;
  try {
    command.reset(RemotingCommand::Decode(frame, size));
  } catch (const std::exception& e) {
    LOG_ERROR("processData_error");
    return std::unique_ptr<RemotingCommand>();
  }
  if (!command) {
    LOG_ERROR("processData_error");
  }
  return command;
}

// Separates broker requests from answers and finds the future an answer belongs to. peerAddress is
// used for requests alone, which is why answers can be passed with an empty one.
void TcpRemotingClient::dispatchCommand(std::unique_ptr<RemotingCommand> command,
                                        const std::string& peerAddress) {
  if (!command) {
    return;
  }
  const int opaque = command->getOpaque();
  if (!command->isResponseType()) {
    processRequestCommand(command.release(), peerAddress);
    return;
  }
  // Removing the future settles the race with the time-out: whichever side takes it out completes
  // the request, and the other finds nothing.
  FuturePtr future = findAndDeleteAsyncResponseFuture(opaque);
  if (!future) {
    future = findAndDeleteResponseFuture(opaque);
    if (!future) {
      LOG_DEBUG("responseFuture was deleted by timeout of opaque:%d", opaque);
      return;
    }
    // The waiter has already given up, so the answer is freed here with command.
    if (future->getSyncResponseFlag()) {
      LOG_WARN("waitResponse already timeout of opaque:%d", opaque);
      return;
    }
    LOG_DEBUG("find_response opaque:%d", opaque);
  }
  processResponseCommand(command.release(), future);
}

// Looks without removing, so the entry is still there for dispatchCommand. When it returns false,
// path is left as the caller set it.
bool TcpRemotingClient::hasAsyncResponseFuture(int opaque, AnswerPath& path) {
  std::lock_guard<std::mutex> lock(m_asyncFutureLock);
  auto it = m_asyncFutureTable.find(opaque);
  if (it == m_asyncFutureTable.end()) return false;
  const AsyncCallbackWrap* wrap = it->second->getAsyncCallbackWrap();
  if (wrap == nullptr) {
    path = AnswerPath::POOL;
  } else if (wrap->handlesAnswerOnReadThread()) {
    path = AnswerPath::READ_THREAD;
  } else {
    path = wrap->handlesAnswerQuickly() ? AnswerPath::QUICK_BATCH : AnswerPath::POOL;
  }
  return true;
}

// Collects quick answers so that a burst costs one pool task: three answers arriving before the
// task runs lead to a single post. m_quickAnswersPosted says whether a task is queued or still
// draining.
void TcpRemotingClient::queueQuickAnswer(std::unique_ptr<RemotingCommand> answer) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(m_quickAnswersLock);
    m_quickAnswers.push_back(std::move(answer));
    if (!m_quickAnswersPosted) {
      m_quickAnswersPosted = true;
      post = true;
    }
  }
  if (post) {
    boost::asio::post(m_ioService.service(), [this] { runQuickAnswers(); });
  }
}

// Empties the queue batch by batch, in order of arrival. The posted flag keeps a second drain from
// running beside this one.
void TcpRemotingClient::runQuickAnswers() {
  std::vector<std::unique_ptr<RemotingCommand>> batch;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(m_quickAnswersLock);
      if (m_quickAnswers.empty()) {
        // Reset under the same lock that saw the queue empty. An answer added later finds the flag
        // down and posts a new task; with a gap between the two steps it could be left lying.
        m_quickAnswersPosted = false;
        return;
      }
      // Swapped out so that read threads can go on adding answers while this batch is dispatched
      // without the lock.
      batch.swap(m_quickAnswers);
    }
    for (auto& answer : batch) {
      try {
        dispatchCommand(std::move(answer), std::string());
      } catch (const std::exception& e) {
        LOG_ERROR("processData_error: %s", e.what());
      } catch (...) {
        LOG_ERROR("processData_error: unknown exception");
      }
    }
    batch.clear();
  }
}

// Takes ownership of response at once, so it is freed on the paths that do not hand it on.
void TcpRemotingClient::processResponseCommand(RemotingCommand* response, const FuturePtr& future) {
  std::unique_ptr<RemotingCommand> owned(response);
  LOG_DEBUG("processResponseCommand, code:%d,opaque:%d", owned->getCode(), owned->getOpaque());
  // The future supplies the request code because the header of an answer is read according to the
  // request it belongs to.
  owned->SetExtHeader(future->getRequestCode());
  if (!future->getASyncFlag()) {
    if (!future->setResponse(owned.get())) {
      // The waiter gave up between our table lookup and now.
      LOG_WARN("waitResponse already timeout of opaque:%d", owned->getOpaque());
      return;
    }
    owned.release();  // the waiting caller owns it now
    return;
  }
  future->setResponse(owned.release());  // consumed by the wrapper or executeInvokeCallback
  if (!future->getAsyncResponseFlag()) {
    // Set before the callback runs, so that the time-out and shutdown paths, which test it, do not
    // complete the request again.
    future->setAsyncResponseFlag();
    future->setAsyncCallBackStatus(ASYNC_CALLBACK_STATUS_RESPONSE);
    cancelTimerCallback(future->getOpaque());
    future->executeInvokeCallback();
  }
}

// Ends an asynchronous request whose deadline has passed, sends as well as pulls. One without a
// callback simply leaves the table, and one already answered has no future here any more.
void TcpRemotingClient::handleAsyncPullForResponseTimeout(const boost::system::error_code& error,
                                                          int opaque) {
  if (error == boost::asio::error::operation_aborted) {
    return;
  }
  try {
    FuturePtr future = findAndDeleteAsyncResponseFuture(opaque);
    if (future && future->getASyncFlag() && future->getAsyncCallbackWrap() != nullptr &&
        !future->getAsyncResponseFlag()) {
      LOG_ERROR("no response got for opaque:%d", opaque);
      future->setAsyncCallBackStatus(ASYNC_CALLBACK_STATUS_TIMEOUT);
      future->executeInvokeCallbackException();
    }
  } catch (const std::exception& e) {
    LOG_ERROR("time-out of opaque:%d failed: %s", opaque, e.what());
  } catch (...) {
    LOG_ERROR("time-out of opaque:%d failed with an unknown exception", opaque);
  }
  eraseTimerCallback(opaque);
}

// Owns the request and the processor's response, and frees both on return. An unknown code is
// logged and gets no answer; a null response or a one-way request ends here too.
void TcpRemotingClient::processRequestCommand(RemotingCommand* request,
                                              const std::string& peerAddress) {
  std::unique_ptr<RemotingCommand> owned(request);
  const int code = owned->getCode();
  ClientRemotingProcessor* processor = nullptr;
  {
    // Held for the lookup alone, so a long-running processor blocks neither registration nor other
    // requests.
    std::lock_guard<std::mutex> lock(m_processorTableLock);
    auto it = m_processorTable.find(code);
    if (it != m_processorTable.end()) {
      processor = it->second;
    }
  }
  if (processor == nullptr) {
    LOG_ERROR("can_not_find request:%d processor", code);
    return;
  }
  std::unique_ptr<RemotingCommand> response(processor->processRequest(peerAddress, owned.get()));
  if (!response || owned->isOnewayRPC()) {
    return;
  }
  // The opaque lets the peer match the answer to its request. It and the response mark must be set
  // before Encode, which puts them into the bytes that are sent.
  response->setOpaque(owned->getOpaque());
  response->markResponseType();
  response->Encode();
  invokeOneway(peerAddress, *response);
}

void TcpRemotingClient::addResponseFuture(int opaque, const FuturePtr& future) {
  std::lock_guard<std::mutex> lock(m_futureTableLock);
  m_futureTable[opaque] = future;
}

// Finds and removes under one lock, so that of two threads racing for an opaque just one gets the
// future. Null tells the other that the request is already settled.
TcpRemotingClient::FuturePtr TcpRemotingClient::findAndDeleteResponseFuture(int opaque) {
  std::lock_guard<std::mutex> lock(m_futureTableLock);
  auto it = m_futureTable.find(opaque);
  if (it == m_futureTable.end()) {
    return FuturePtr();
  }
  FuturePtr future = it->second;
  m_futureTable.erase(it);
  return future;
}

void TcpRemotingClient::addAsyncResponseFuture(int opaque, const FuturePtr& future) {
  std::lock_guard<std::mutex> lock(m_asyncFutureLock);
  m_asyncFutureTable[opaque] = future;
}

TcpRemotingClient::FuturePtr TcpRemotingClient::findAndDeleteAsyncResponseFuture(int opaque) {
  std::lock_guard<std::mutex> lock(m_asyncFutureLock);
  auto it = m_asyncFutureTable.find(opaque);
  if (it == m_asyncFutureTable.end()) {
    return FuturePtr();
  }
  FuturePtr future = it->second;
  m_asyncFutureTable.erase(it);
  return future;
}

// Records a deadline but arms no timer: the periodic scan notices it, so a time-out can come about
// LOST_CONNECTION_SCAN_MILLIS late. The two indexes, one ordered by deadline and one by opaque,
// must be changed together.
void TcpRemotingClient::addTimerCallback(int opaque, Deadline deadline) {
  std::lock_guard<std::mutex> lock(m_timerTableLock);
  auto it = m_asyncDeadlineOf.find(opaque);
  // An earlier deadline under the same opaque is removed first; otherwise its entry would stay
  // behind and end the new request too soon.
  if (it != m_asyncDeadlineOf.end()) {
    m_asyncDeadlines.erase(it->second);
    m_asyncDeadlineOf.erase(it);
  }
  m_asyncDeadlineOf.emplace(opaque, m_asyncDeadlines.emplace(deadline, opaque));
}

void TcpRemotingClient::eraseTimerCallback(int opaque) {
  std::lock_guard<std::mutex> lock(m_timerTableLock);
  auto it = m_asyncDeadlineOf.find(opaque);
  if (it != m_asyncDeadlineOf.end()) {
    m_asyncDeadlines.erase(it->second);
    m_asyncDeadlineOf.erase(it);
  }
}

void TcpRemotingClient::cancelTimerCallback(int opaque) { eraseTimerCallback(opaque); }

// Drops the deadlines without running their time-outs, so the requests themselves stay in the
// future table. Shutdown then fails the pending sends separately if it was asked to.
void TcpRemotingClient::removeAllTimerCallback() {
  std::lock_guard<std::mutex> lock(m_timerTableLock);
  m_asyncDeadlines.clear();
  m_asyncDeadlineOf.clear();
  for (auto& entry : m_runAtTimers) {
    entry.second->cancel();
  }
  m_runAtTimers.clear();
}

// Counts table entries, not working connections: ones still connecting are included, and failed
// ones until they are replaced or removed.
size_t TcpRemotingClient::getConnectionCount() {
  std::lock_guard<std::timed_mutex> lock(m_tcpLock);
  return m_tcpTable.size();
}

// A request counts until its answer is dispatched or its caller has cleaned up after a failure.
size_t TcpRemotingClient::getPendingSyncCount() {
  std::lock_guard<std::mutex> lock(m_futureTableLock);
  return m_futureTable.size();
}

size_t TcpRemotingClient::getPendingAsyncCount() {
  std::lock_guard<std::mutex> lock(m_asyncFutureLock);
  return m_asyncFutureTable.size();
}

}  // namespace ostrevia
