#include "transport/TcpTransport.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "common/SocketAddress.h"
#include "common/ThreadUtil.h"
#include "common/UtilAll.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

// Name of every transport's read thread, as shown by ps and debuggers.
const char* const READ_THREAD_NAME = "networkRead";

// The read buffer starts at this size and returns to it after a large frame has passed.
const size_t READ_BUFFER_SIZE = 64 * 1024;
const size_t READ_BUFFER_KEPT = 1024 * 1024;
// A caller reading its own answer looks at its other reasons to stop this often.
const int64_t READ_SLICE_MILLIS = 50;
// The queue of frames waiting for the writer gives back its room once it held more than this.
const size_t MAX_KEPT_WRITE_QUEUE = 1024 * 1024;

uint64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// libevent's lock callbacks are process-wide; installing them from several threads at once
// would race on libevent's globals, so it happens once, before the first event base exists.
void useLibeventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

}  // namespace

void TcpTransport::EventBaseDeleter::operator()(event_base* base) const { event_base_free(base); }

void TcpTransport::BufferEventDeleter::operator()(bufferevent* event) const {
  bufferevent_free(event);
}

TcpTransport::TcpTransport(TcpRemotingClient* owner, TcpTransportFrameCallback callback)
    : m_startTime(nowMillis()),
      m_writerActive(false),
      m_readEvent(nullptr),
      m_readLength(0),
      m_readSocket(-1),
      m_readPoll(-1),
      m_callersWaiting(0),
      m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_tcpConnectStatus(TCP_CONNECT_INIT),
      m_eventBaseLooping(false),
      m_readThreadExited(false),
      m_readThreadStop(false),
      m_readCallback(callback),
      m_owner(owner) {
  useLibeventThreads();
}

TcpTransport::~TcpTransport() {
  // The owner normally disconnects first; this only catches the paths that did not.
  if (m_readDataThread || m_bufferEvent || m_eventBase) {
    m_tcpConnectStatus = TCP_CONNECT_FAILED;  // make disconnect act whatever the state
    disconnect(m_address);
  }
  if (m_wakeFd >= 0) {
    close(m_wakeFd);
  }
}

tcpConnectStatus TcpTransport::connect(const std::string& address, int /*timeoutMillis*/) {
  std::string hostName;
  short portNumber = 0;
  if (!UtilAll::SplitURL(address, hostName, portNumber)) {
    return TCP_CONNECT_FAILED;
  }
  const int port = static_cast<unsigned short>(portNumber);

  std::lock_guard<std::mutex> lock(m_connectionLock);
  if (m_readDataThread || m_bufferEvent) {
    // A transport is connected at most once; the remoting client builds a new one instead.
    LOG_ERROR("transport to %s is already in use, refusing connect to %s", m_address.c_str(),
              address.c_str());
    return TCP_CONNECT_FAILED;
  }
  m_address = address;

  // A dotted-decimal host only: names are not looked up.
  in_addr hostAddress;
  if (inet_pton(AF_INET, hostName.c_str(), &hostAddress) != 1) {
    LOG_ERROR("connect to %s failed: host is not a dotted-decimal address", address.c_str());
    setTcpConnectStatus(TCP_CONNECT_FAILED);
    return TCP_CONNECT_FAILED;
  }
  sockaddr socketAddress =
      IPPort2socketAddress(static_cast<int>(ntohl(hostAddress.s_addr)), port);

  m_eventBase.reset(event_base_new());
  if (!m_eventBase) {
    LOG_ERROR("connect to %s failed: no event base", address.c_str());
    setTcpConnectStatus(TCP_CONNECT_FAILED);
    return TCP_CONNECT_FAILED;
  }
  // The buffered event connects and writes; reading goes through a plain event of our own
  // (startReading). Its callbacks run deferred and without its lock, so a status change never
  // holds up callers writing to the same connection.
  m_bufferEvent.reset(bufferevent_socket_new(
      m_eventBase.get(), -1,
      BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS | BEV_OPT_UNLOCK_CALLBACKS));
  if (!m_bufferEvent) {
    LOG_ERROR("connect to %s failed: no buffered event", address.c_str());
    setTcpConnectStatus(TCP_CONNECT_FAILED);
    m_eventBase.reset();
    return TCP_CONNECT_FAILED;
  }
  bufferevent_setcb(m_bufferEvent.get(), nullptr, nullptr, eventcb, this);
  bufferevent_enable(m_bufferEvent.get(), EV_WRITE);

  setTcpConnectStatus(TCP_CONNECT_PENDING);
  if (bufferevent_socket_connect(m_bufferEvent.get(), &socketAddress, sizeof(sockaddr_in)) < 0) {
    LOG_INFO("connect to fd:%d failed", bufferevent_getfd(m_bufferEvent.get()));
    setTcpConnectStatus(TCP_CONNECT_FAILED);
    freeBufferEvent();
    return TCP_CONNECT_FAILED;
  }

  const int fd = bufferevent_getfd(m_bufferEvent.get());
  LOG_INFO("try to connect to fd:%d, addr:%s", fd, address.c_str());
  evthread_make_base_notifiable(m_eventBase.get());

  m_readThreadStop = false;
  {
    std::lock_guard<std::mutex> baseLock(m_eventBaseLock);
    m_eventBaseLooping = false;
    m_readThreadExited = false;
  }
  try {
    m_readDataThread.reset(new std::thread(startNamedThread(READ_THREAD_NAME, [this] { runThread(); })));
    m_readThreadId.store(m_readDataThread->get_id());
  } catch (const std::exception& e) {
    LOG_ERROR("connect to %s failed: no read thread: %s", address.c_str(), e.what());
    setTcpConnectStatus(TCP_CONNECT_FAILED);
    freeBufferEvent();
    return TCP_CONNECT_FAILED;
  }

  std::unique_lock<std::mutex> baseLock(m_eventBaseLock);
  while (!m_eventBaseLooping && !m_readThreadExited) {
    LOG_INFO("Wait till event base is looping");
    m_eventBaseCondition.wait_for(baseLock, std::chrono::seconds(1));
  }
  return TCP_CONNECT_PENDING;
}

tcpConnectStatus TcpTransport::waitTcpConnectEvent(int timeoutMillis) {
  std::unique_lock<std::mutex> lock(m_connectEventLock);
  // Waits on the status rather than on one signal, so an outcome reported before the wait
  // began ends it at once.
  if (!m_connectEvent.wait_for(lock, std::chrono::milliseconds(timeoutMillis > 0 ? timeoutMillis : 0),
                               [this] { return m_tcpConnectStatus.load() != TCP_CONNECT_PENDING; })) {
    LOG_INFO("connect timeout");
  }
  return m_tcpConnectStatus.load();
}

void TcpTransport::setTcpConnectEvent(tcpConnectStatus status) {
  tcpConnectStatus old = TCP_CONNECT_PENDING;
  if (status == TCP_CONNECT_SUCCESS) {
    // A connect that was given up (expired, or disconnected) stays given up if it completes late.
    if (!m_tcpConnectStatus.compare_exchange_strong(old, status)) {
      return;
    }
  } else {
    old = m_tcpConnectStatus.exchange(status);
  }
  if (old == TCP_CONNECT_PENDING) {
    LOG_INFO("received libevent callback event");
    {
      std::lock_guard<std::mutex> lock(m_connectEventLock);
      m_connectEvent.notify_all();
    }
    fireConnectListeners(status);
  }
}

bool TcpTransport::addConnectListener(ConnectListener listener) {
  std::lock_guard<std::mutex> lock(m_connectEventLock);
  // Checked under the lock the outcome is announced under: a listener added here is either
  // called by that announcement or refused.
  if (m_tcpConnectStatus.load() != TCP_CONNECT_PENDING) {
    return false;
  }
  m_connectListeners.push_back(std::move(listener));
  return true;
}

void TcpTransport::fireConnectListeners(tcpConnectStatus status) {
  std::vector<ConnectListener> listeners;
  {
    std::lock_guard<std::mutex> lock(m_connectEventLock);
    listeners.swap(m_connectListeners);
  }
  for (ConnectListener& listener : listeners) {
    try {
      listener(status);
    } catch (const std::exception& e) {
      LOG_ERROR("connect listener failed: %s", e.what());
    } catch (...) {
      LOG_ERROR("connect listener failed with an unknown exception");
    }
  }
}

void TcpTransport::expireConnect() {
  // Only a connect still under way: an outcome the read thread reported stays.
  tcpConnectStatus pending = TCP_CONNECT_PENDING;
  if (m_tcpConnectStatus.compare_exchange_strong(pending, TCP_CONNECT_FAILED)) {
    {
      std::lock_guard<std::mutex> lock(m_connectEventLock);
      m_connectEvent.notify_all();
    }
    fireConnectListeners(TCP_CONNECT_FAILED);
  }
}

tcpConnectStatus TcpTransport::getTcpConnectStatus() const { return m_tcpConnectStatus.load(); }

void TcpTransport::setTcpConnectStatus(tcpConnectStatus status) { m_tcpConnectStatus.store(status); }

bool TcpTransport::sendMessage(const char* data, int length) {
  if (length < 0) {
    return false;
  }
  return sendMessage(data, static_cast<size_t>(length), nullptr, 0);
}

bool TcpTransport::queueMessage(const char* head, size_t headLength, const char* body, size_t bodyLength) {
  std::lock_guard<std::mutex> queueLock(m_writeQueueLock);
  if (m_tcpConnectStatus.load() != TCP_CONNECT_SUCCESS) {
    return false;
  }
  m_pendingWrites.append(head, headLength);
  if (body != nullptr && bodyLength > 0) {
    m_pendingWrites.append(body, bodyLength);
  }
  return true;
}

bool TcpTransport::flushQueued() {
  {
    std::lock_guard<std::mutex> queueLock(m_writeQueueLock);
    if (m_writerActive || m_pendingWrites.empty()) {
      return true;  // the active writer takes them along
    }
    m_writerActive = true;
  }
  std::lock_guard<std::mutex> lock(m_connectionLock);
  return writeQueued(true);
}

bool TcpTransport::sendMessage(const char* head, size_t headLength, const char* body, size_t bodyLength) {
  if (body == nullptr) {
    bodyLength = 0;
  }
  {
    std::lock_guard<std::mutex> queueLock(m_writeQueueLock);
    if (m_tcpConnectStatus.load() != TCP_CONNECT_SUCCESS) {
      return false;
    }
    if (m_writerActive) {
      // Another caller is writing: it takes these bytes along with its own, in this order, so
      // many senders cost one system call rather than one each.
      m_pendingWrites.append(head, headLength);
      if (bodyLength > 0) {
        m_pendingWrites.append(body, bodyLength);
      }
      return true;
    }
    m_writerActive = true;
  }

  // This caller is the writer: its own frame straight from its buffers, then whatever others
  // queued meanwhile, until nothing is left.
  std::lock_guard<std::mutex> lock(m_connectionLock);
  return writeQueued(writeOut(head, headLength, body, bodyLength));
}

bool TcpTransport::writeQueued(bool ok) {
  // The writer, with m_connectionLock held: what was queued, until nothing is left.
  std::string batch;
  while (true) {
    {
      std::lock_guard<std::mutex> queueLock(m_writeQueueLock);
      if (!ok) {
        // The connection is broken: what others queued is lost with it, as bytes still in the
        // output buffer are; their callers learn it from their time-outs.
        m_pendingWrites.clear();
      }
      if (m_pendingWrites.empty()) {
        m_writerActive = false;
        if (m_pendingWrites.capacity() > MAX_KEPT_WRITE_QUEUE) {
          std::string().swap(m_pendingWrites);
        }
        break;
      }
      batch.swap(m_pendingWrites);
    }
    ok = writeOut(batch.data(), batch.size(), nullptr, 0);
    batch.clear();
  }
  return ok;
}

bool TcpTransport::writeOut(const char* head, size_t headLength, const char* body, size_t bodyLength) {
  // Called with m_connectionLock held, so disconnect cannot free the buffered event meanwhile.
  if (m_tcpConnectStatus.load() != TCP_CONNECT_SUCCESS || !m_bufferEvent) {
    return false;
  }
  const size_t total = headLength + bodyLength;
  bufferevent* event = m_bufferEvent.get();
  // Under the buffered event's lock nothing else writes this socket, so when no bytes are
  // queued the caller writes them itself and saves a hop through the event loop; whatever
  // the socket does not take is queued and written by the loop, in order.
  bufferevent_lock(event);
  evbuffer* output = bufferevent_get_output(event);
  size_t written = 0;
  bool ok = true;
  if (evbuffer_get_length(output) == 0) {
    const evutil_socket_t fd = bufferevent_getfd(event);
    while (written < total) {
      iovec pieces[2];
      int count = 0;
      if (written < headLength) {
        pieces[count].iov_base = const_cast<char*>(head + written);
        pieces[count].iov_len = headLength - written;
        ++count;
      }
      if (bodyLength > 0) {
        const size_t bodyWritten = written > headLength ? written - headLength : 0;
        pieces[count].iov_base = const_cast<char*>(body + bodyWritten);
        pieces[count].iov_len = bodyLength - bodyWritten;
        ++count;
      }
      msghdr message;
      std::memset(&message, 0, sizeof(message));
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<size_t>(count);
      const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // EAGAIN: the loop writes the rest; anything else: the connection is broken.
        ok = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        break;
      }
    }
  }
  if (ok && written < headLength) {
    ok = evbuffer_add(output, head + written, headLength - written) == 0;
    written = headLength;
  }
  if (ok && written < total) {
    const size_t bodyWritten = written - headLength;
    ok = evbuffer_add(output, body + bodyWritten, bodyLength - bodyWritten) == 0;
  }
  bufferevent_unlock(event);
  return ok;
}

void TcpTransport::disconnect(const std::string& address) {
  if (m_readThreadId.load() == std::this_thread::get_id()) {
    // Joining ourselves would hang and freeing the base under the running loop would crash.
    LOG_ERROR("disconnect:%s called on its own read thread, ignored", address.c_str());
    return;
  }
  // A caller reading its own response leaves now; then nobody reads the socket (the read
  // thread only tries the reader lock) until it is freed. The count stays: the transport is
  // never connected again.
  if (m_wakeFd >= 0) {
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof(one)) < 0 && errno != EAGAIN) {
      LOG_WARN("disconnect:%s could not wake a reading caller: %s", address.c_str(), std::strerror(errno));
    }
  }
  std::lock_guard<std::mutex> reader(m_readerLock);
  std::lock_guard<std::mutex> lock(m_connectionLock);
  if (m_tcpConnectStatus.load() == TCP_CONNECT_INIT) {
    return;
  }
  clearBufferEventCallback();
  LOG_INFO("disconnect:%s start", address.c_str());

  const tcpConnectStatus old = m_tcpConnectStatus.exchange(TCP_CONNECT_INIT);
  {
    std::lock_guard<std::mutex> eventLock(m_connectEventLock);
    m_connectEvent.notify_all();
  }
  if (old == TCP_CONNECT_PENDING) {
    fireConnectListeners(TCP_CONNECT_INIT);
  }

  if (m_readDataThread) {
    m_readThreadStop = true;
    exitBaseDispatch();
    std::unique_lock<std::mutex> baseLock(m_eventBaseLock);
    while (!m_eventBaseCondition.wait_for(baseLock, std::chrono::seconds(1),
                                          [this] { return m_readThreadExited; })) {
      LOG_WARN("join readDataThread fail, retry");
      exitBaseDispatch();
    }
    baseLock.unlock();
    m_readDataThread->join();
    m_readDataThread.reset();
    m_readThreadId.store(std::thread::id());
  }
  freeBufferEvent();
  LOG_INFO("disconnect:%s completely", address.c_str());
}

void TcpTransport::runThread() {
  while (!m_readThreadStop.load()) {
    if (m_eventBase) {
      bool notify = false;
      {
        std::lock_guard<std::mutex> baseLock(m_eventBaseLock);
        if (!m_eventBaseLooping) {
          m_eventBaseLooping = true;
          notify = true;
        }
      }
      if (notify) {
        m_eventBaseCondition.notify_all();
        LOG_INFO("Notify on event_base_dispatch");
      }
      event_base_dispatch(m_eventBase.get());
    }
    LOG_INFO("event_base_dispatch exit once");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_tcpConnectStatus.load() != TCP_CONNECT_SUCCESS) {
      break;
    }
  }
  // Tells disconnect the loop is over, so it can join without waiting blind.
  {
    std::lock_guard<std::mutex> baseLock(m_eventBaseLock);
    m_readThreadExited = true;
  }
  m_eventBaseCondition.notify_all();
}

void TcpTransport::eventcb(bufferevent* event, short what, void* context) {
  TcpTransport* transport = static_cast<TcpTransport*>(context);
  try {
    evutil_socket_t fd = bufferevent_getfd(event);
    if (what & BEV_EVENT_CONNECTED) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      transport->m_peerAddress = transport->getPeerAddrAndPort(event);
      LOG_INFO("eventcb:connect to fd:%d successfully", static_cast<int>(fd));
      if (transport->startReading(fd)) {
        transport->setTcpConnectEvent(TCP_CONNECT_SUCCESS);
      }
    } else if (what & (BEV_EVENT_READING | BEV_EVENT_WRITING | BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
      transport->failConnection(what);
    } else {
      LOG_ERROR("eventcb: received error event:%d on fd:%d", what, static_cast<int>(fd));
    }
  } catch (const std::exception& e) {
    LOG_ERROR("eventcb failed: %s", e.what());
  } catch (...) {
    LOG_ERROR("eventcb failed with an unknown exception");
  }
}

bool TcpTransport::startReading(evutil_socket_t fd) {
  // Tried, not waited for: disconnect holds it while it joins this thread. A caller holds it
  // only for a moment before the connection is up.
  std::unique_lock<std::mutex> reader(m_readerLock, std::try_to_lock);
  while (!reader.owns_lock()) {
    if (m_readThreadStop.load() || m_tcpConnectStatus.load() != TCP_CONNECT_PENDING) {
      return false;  // disconnecting
    }
    std::this_thread::yield();
    reader.try_lock();
  }
  m_readSocket = fd;
  // The read thread watches a poll set holding the socket, so that a caller reading its own
  // response can take the socket out of it without waking the loop. Without one, the loop
  // watches the socket itself and callers never read.
  m_readPoll = epoll_create1(EPOLL_CLOEXEC);
  if (m_readPoll >= 0) {
    epoll_event interest;
    std::memset(&interest, 0, sizeof(interest));
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    if (epoll_ctl(m_readPoll, EPOLL_CTL_ADD, fd, &interest) != 0) {
      LOG_WARN("no poll set for fd:%d: %s", static_cast<int>(fd), std::strerror(errno));
      close(m_readPoll);
      m_readPoll = -1;
    }
  }
  m_readEvent = event_new(m_eventBase.get(), m_readPoll >= 0 ? m_readPoll : fd, EV_READ | EV_PERSIST,
                          readNextMessageIntCallback, this);
  if (m_readEvent == nullptr || event_add(m_readEvent, nullptr) != 0) {
    LOG_ERROR("no read event for fd:%d", static_cast<int>(fd));
    failConnection(BEV_EVENT_READING | BEV_EVENT_ERROR);
    return false;
  }
  return true;
}

void TcpTransport::failConnection(short what) {
  LOG_INFO("eventcb:rcv error event cb:%x on fd:%d", what,
           m_bufferEvent ? static_cast<int>(bufferevent_getfd(m_bufferEvent.get())) : -1);
  setTcpConnectEvent(TCP_CONNECT_FAILED);
  // No more frames or events; the loop runs dry, so the read thread ends without waiting for
  // disconnect.
  if (m_readEvent != nullptr) {
    event_del(m_readEvent);
  }
  if (m_bufferEvent) {
    bufferevent_setcb(m_bufferEvent.get(), nullptr, nullptr, nullptr, nullptr);
    bufferevent_disable(m_bufferEvent.get(), EV_READ | EV_WRITE);
  }
}

void TcpTransport::readNextMessageIntCallback(evutil_socket_t /*fd*/, short /*what*/, void* context) {
  TcpTransport* transport = static_cast<TcpTransport*>(context);
  try {
    // A caller reading its own response holds the lock and has taken the socket out of the
    // poll set: it hands every frame on, and the set reports the socket again once it is done.
    std::unique_lock<std::mutex> reader(transport->m_readerLock, std::try_to_lock);
    if (!reader.owns_lock()) {
      return;
    }
    transport->readAvailable(transport->m_readSocket);
  } catch (const std::exception& e) {
    LOG_ERROR("reading frames failed: %s", e.what());
  } catch (...) {
    LOG_ERROR("reading frames failed with an unknown exception");
  }
}

void TcpTransport::readAvailable(evutil_socket_t fd) {
  // Level-triggered: what one wake-up leaves in the socket wakes the loop again, so a few
  // receives per wake-up are enough and one busy connection cannot hold the thread.
  for (int round = 0; round < 4; ++round) {
    if (m_readBuffer.size() < READ_BUFFER_SIZE) {
      m_readBuffer.resize(READ_BUFFER_SIZE);
    }
    const size_t room = m_readBuffer.size() - m_readLength;
    const ssize_t n = ::recv(fd, m_readBuffer.data() + m_readLength, room, 0);
    if (n > 0) {
      m_readLength += static_cast<size_t>(n);
      cutFrames();
      if (m_readEvent == nullptr || m_tcpConnectStatus.load() != TCP_CONNECT_SUCCESS ||
          static_cast<size_t>(n) < room) {
        return;  // refused, or the socket is drained
      }
    } else if (n == 0) {
      failConnection(BEV_EVENT_READING | BEV_EVENT_EOF);
      return;
    } else if (errno == EINTR) {
      continue;
    } else {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failConnection(BEV_EVENT_READING | BEV_EVENT_ERROR);
      }
      return;
    }
  }
}

TcpTransport::OwnRead::OwnRead(TcpTransport& transport) : m_transport(transport), m_held(false) {
  // With other callers waiting on the connection, the read thread serves them all: a caller
  // holding the socket would make the others' answers wait for its own thread (and for its
  // write, which may queue behind theirs).
  if (transport.m_callersWaiting.fetch_add(1) != 0) {
    return;
  }
  if (!transport.m_readerLock.try_lock()) {
    return;
  }
  // The status first: once connected, only disconnect (which waits for this lock) changes the
  // fields below.
  if (transport.m_tcpConnectStatus.load() != TCP_CONNECT_SUCCESS || transport.m_readPoll < 0 ||
      transport.m_readSocket < 0 || transport.m_wakeFd < 0) {
    transport.m_readerLock.unlock();
    return;
  }
  m_held = true;
  transport.armReadThread(false);
}

TcpTransport::OwnRead::~OwnRead() {
  release();
  m_transport.m_callersWaiting.fetch_sub(1);
}

void TcpTransport::OwnRead::release() {
  if (m_held) {
    m_held = false;
    m_transport.armReadThread(true);
    m_transport.m_readerLock.unlock();
  }
}

void TcpTransport::OwnRead::until(const std::function<bool()>& arrived, Deadline deadline) {
  if (!m_held) {
    return;
  }
  TcpTransport& t = m_transport;
  const int fd = t.m_readSocket;
  // Another caller that came meanwhile hands reading back to the read thread, which serves
  // every waiter (a holder serves them only while it waits for its own answer).
  while (!arrived() && t.m_tcpConnectStatus.load() == TCP_CONNECT_SUCCESS && t.m_callersWaiting.load() == 1) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      break;
    }
    // Rounded up, so that the last fraction of a millisecond is waited for, not spun through;
    // in slices, so that a wait ended by other means (the future released) is seen soon.
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    const int waitMillis = static_cast<int>(std::min<int64_t>((micros + 999) / 1000, READ_SLICE_MILLIS));
    pollfd watched[2];
    watched[0].fd = fd;
    watched[0].events = POLLIN;
    watched[0].revents = 0;
    watched[1].fd = t.m_wakeFd;
    watched[1].events = POLLIN;
    watched[1].revents = 0;
    const int ready = ::poll(watched, 2, waitMillis);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || watched[1].revents != 0) {
      break;  // disconnecting
    }
    if (ready > 0 && watched[0].revents != 0 && !t.receiveOnce(fd)) {
      break;  // closed or broken: the read thread sees it too and fails the connection
    }
  }
}

bool TcpTransport::receiveOnce(evutil_socket_t fd) {
  if (m_readBuffer.size() < READ_BUFFER_SIZE) {
    m_readBuffer.resize(READ_BUFFER_SIZE);
  }
  const ssize_t n = ::recv(fd, m_readBuffer.data() + m_readLength, m_readBuffer.size() - m_readLength, 0);
  if (n > 0) {
    m_readLength += static_cast<size_t>(n);
    cutFrames();
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
}

void TcpTransport::armReadThread(bool armed) {
  epoll_event interest;
  std::memset(&interest, 0, sizeof(interest));
  interest.events = armed ? static_cast<uint32_t>(EPOLLIN) : 0u;
  interest.data.fd = m_readSocket;
  if (epoll_ctl(m_readPoll, EPOLL_CTL_MOD, m_readSocket, &interest) != 0 && armed) {
    // The read thread would never read again: the connection fails now rather than silently.
    LOG_ERROR("fd:%d cannot be handed back to its read thread: %s", m_readSocket, std::strerror(errno));
    failConnection(BEV_EVENT_READING | BEV_EVENT_ERROR);
  }
}

void TcpTransport::cutFrames() {
  char* data = m_readBuffer.data();
  size_t at = 0;
  while (true) {
    const size_t buffered = m_readLength - at;
    if (buffered < 4) {
      LOG_DEBUG(" too little data received with sum = %d ", static_cast<int>(buffered));
      break;
    }
    const unsigned char* prefix = reinterpret_cast<const unsigned char*>(data + at);
    const uint32_t bytesInMessage = (static_cast<uint32_t>(prefix[0]) << 24) |
                                    (static_cast<uint32_t>(prefix[1]) << 16) |
                                    (static_cast<uint32_t>(prefix[2]) << 8) |
                                    static_cast<uint32_t>(prefix[3]);
    if (bytesInMessage > MAX_FRAME_SIZE) {
      LOG_ERROR("frame of %u bytes from fd:%d exceeds the limit of %u bytes, closing connection",
                bytesInMessage, m_bufferEvent ? static_cast<int>(bufferevent_getfd(m_bufferEvent.get())) : -1,
                MAX_FRAME_SIZE);
      m_readLength = 0;
      refuseConnection();
      return;
    }
    if (buffered < static_cast<size_t>(bytesInMessage) + 4) {
      LOG_DEBUG("didn't received whole bytesInMessage:%d, from fd:%d, totalLen:%d",
                static_cast<int>(bytesInMessage),
                m_bufferEvent ? static_cast<int>(bufferevent_getfd(m_bufferEvent.get())) : -1,
                static_cast<int>(buffered));
      // Room for the whole frame, so the next receives complete it in place.
      const size_t needed = static_cast<size_t>(bytesInMessage) + 4;
      if (at > 0) {
        std::memmove(data, data + at, buffered);
        at = 0;
        m_readLength = buffered;
      }
      if (m_readBuffer.size() < needed) {
        m_readBuffer.resize(needed);
      }
      return;
    }
    at += 4;
    if (bytesInMessage > 0) {  // an empty frame carries nothing
      messageReceived(data + at, bytesInMessage);
    }
    at += bytesInMessage;
  }
  // What is left is a piece of a length prefix: move it to the front.
  const size_t rest = m_readLength - at;
  if (at > 0 && rest > 0) {
    std::memmove(data, data + at, rest);
  }
  m_readLength = rest;
  if (m_readBuffer.size() > READ_BUFFER_KEPT) {
    // A large frame has passed: give its room back.
    std::vector<char> smaller(READ_BUFFER_SIZE);
    std::memcpy(smaller.data(), m_readBuffer.data(), m_readLength);
    m_readBuffer.swap(smaller);
  }
}

void TcpTransport::refuseConnection() {
  failConnection(BEV_EVENT_READING | BEV_EVENT_ERROR);
  // The peer sees the close now; the socket itself is released by disconnect.
  evutil_socket_t fd = m_bufferEvent ? bufferevent_getfd(m_bufferEvent.get()) : -1;
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
  }
}

void TcpTransport::messageReceived(const char* frame, size_t size) {
  m_framesReceived.fetch_add(1, std::memory_order_relaxed);
  if (m_readCallback) {
    m_readCallback(m_owner, frame, size, m_peerAddress);
  }
}

std::string TcpTransport::getPeerAddrAndPort(bufferevent* event) const {
  evutil_socket_t fd = bufferevent_getfd(event);
  sockaddr_storage peer;
  socklen_t length = sizeof(peer);
  std::memset(&peer, 0, sizeof(peer));
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.ss_family != AF_INET) {
    return m_address;
  }
  sockaddr address;
  std::memcpy(&address, &peer, sizeof(address));
  return socketAddress2IPPort(address);
}

void TcpTransport::clearBufferEventCallback() {
  if (m_bufferEvent) {
    bufferevent_setcb(m_bufferEvent.get(), nullptr, nullptr, nullptr, nullptr);
  }
}

void TcpTransport::freeBufferEvent() {
  // The read event and poll set, then the buffered event (it closes the socket; its finalisers
  // run when the base goes), then the base. Under the reader lock (disconnect), or before the
  // connection was up, when no caller reads.
  if (m_readEvent != nullptr) {
    event_free(m_readEvent);
    m_readEvent = nullptr;
  }
  if (m_readPoll >= 0) {
    close(m_readPoll);
    m_readPoll = -1;
  }
  m_readSocket = -1;
  m_bufferEvent.reset();
  m_eventBase.reset();
  std::vector<char>().swap(m_readBuffer);
  m_readLength = 0;
}

void TcpTransport::exitBaseDispatch() {
  if (m_eventBase) {
    // loopexit queues an event, so it also stops a loop that has not started dispatching yet
    // (a plain loopbreak before dispatch begins would be forgotten).
    event_base_loopexit(m_eventBase.get(), nullptr);
  }
}

}  // namespace ostrevia
