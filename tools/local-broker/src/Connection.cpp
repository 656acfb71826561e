#include "Connection.h"

#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
std::atomic<int> s_serverOpaque{1 << 30};
// The connection whose frames this thread handles right now (for afterAnswers).
thread_local Connection* t_handling = nullptr;
}

Connection::Connection(asio::io_context& io, tcp::socket socket, std::size_t maxFrameSize,
                       RequestHandler onRequest, CloseHandler onClose)
    : m_socket(std::move(socket)),
      m_executor(io.get_executor()),
      m_maxFrameSize(maxFrameSize),
      m_onRequest(std::move(onRequest)),
      m_onClose(std::move(onClose)) {
  boost::system::error_code ec;
  const auto remote = m_socket.remote_endpoint(ec);
  if (!ec) {
    m_peerIp = remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
    m_peerPort = remote.port();
    m_peer = remote.address().to_string() + ":" + std::to_string(m_peerPort);
  }
  m_socket.set_option(tcp::no_delay(true), ec);
  // Inline writes must never block the thread every connection of this context shares.
  m_socket.non_blocking(true, ec);
}

Connection::~Connection() = default;

void Connection::start() {
  m_readBuffer.resize(64 * 1024);
  asio::dispatch(m_executor, [self = shared_from_this()] {
    self->releaseWritesIfIdle();
    self->readMore();
  });
}

bool Connection::afterAnswers(std::function<void()> fn) {
  if (t_handling == nullptr) return false;
  t_handling->m_afterAnswers.push_back(std::move(fn));
  return true;
}

void Connection::claimWrites() {
  std::lock_guard<std::mutex> lock(m_directMutex);
  m_idle = false;
  while (!m_handedOver.empty()) {
    // Older than anything queued: another thread writes only while nothing is.
    m_writeQueue.push_front(std::move(m_handedOver.back()));
    m_handedOver.pop_back();
  }
}

void Connection::releaseWritesIfIdle() {
  if (m_closed.load() || m_corked || !m_writeQueue.empty() || !m_writing.empty() || m_closeWhenWritten) return;
  std::lock_guard<std::mutex> lock(m_directMutex);
  // Bytes handed over meanwhile wait for the task that brings them to this thread.
  if (m_handedOver.empty()) m_idle = true;
}

bool Connection::writeDirect(std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_directMutex);
  if (!m_idle || m_closed.load()) return false;
  // The socket is non-blocking: what it does not take at once is handed to the connection's
  // thread, which writes it before anything it queues later (claimWrites).
  const ssize_t n = ::send(m_socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n == static_cast<ssize_t>(bytes.size())) return true;
  if (n > 0) bytes.erase(0, static_cast<std::size_t>(n));
  m_idle = false;
  m_handedOver.push_back(std::move(bytes));
  asio::post(m_executor, [self = shared_from_this()] {
    self->claimWrites();
    self->flush();
    self->releaseWritesIfIdle();
  });
  return true;
}

void Connection::readMore() {
  if (m_readStart > 0) {
    // Keeps the unread tail at the front so that the buffer only grows for large frames.
    std::memmove(m_readBuffer.data(), m_readBuffer.data() + m_readStart, m_readEnd - m_readStart);
    m_readEnd -= m_readStart;
    m_readStart = 0;
  }
  if (m_readEnd == m_readBuffer.size()) m_readBuffer.resize(m_readBuffer.size() * 2);
  m_socket.async_read_some(
      asio::buffer(m_readBuffer.data() + m_readEnd, m_readBuffer.size() - m_readEnd),
      // The socket lives on the connection's context: its completion runs on the connection's thread.
      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        if (ec || self->m_closed.load()) {
          self->shutdownOnThread();
          return;
        }
        self->m_readEnd += n;
        self->claimWrites();
        self->m_corked = true;
        t_handling = self.get();
        const bool open = self->consumeFrames();
        t_handling = nullptr;
        self->m_corked = false;
        self->flush();
        self->releaseWritesIfIdle();
        std::vector<std::function<void()>> after;
        after.swap(self->m_afterAnswers);
        for (auto& fn : after) fn();
        if (open) self->readMore();
      });
}

bool Connection::consumeFrames() {
  while (m_readEnd - m_readStart >= 4) {
    const auto length = static_cast<std::uint32_t>(getInt32(m_readBuffer.data() + m_readStart));
    // A frame holds at least its header length field; oversized prefixes are refused before
    // any memory is reserved for them.
    if (length < 4 || length > m_maxFrameSize) {
      shutdownOnThread();
      return false;
    }
    if (m_readEnd - m_readStart < 4 + static_cast<std::size_t>(length)) {
      // Makes room for the whole frame once readMore() has moved the tail to the front: a prefix
      // of 100000 in a 65536-byte buffer grows it to 100004.
      if (m_readBuffer.size() < 4 + static_cast<std::size_t>(length)) m_readBuffer.resize(4 + length);
      return true;
    }
    const char* frame = m_readBuffer.data() + m_readStart + 4;
    // Advanced before the frame is handled, while the pointer stays valid: the buffer is moved or
    // resized only after this loop, and decoding copies what it keeps.
    m_readStart += 4 + length;
    handleFrame(frame, length);
    // A handler may close the connection inline; the frames left in the buffer are then dropped.
    if (m_closed.load()) return false;
  }
  return true;
}

void Connection::handleFrame(const char* data, std::size_t size) {
  Command command;
  try {
    command = Command::decode(data, size);
  } catch (const FrameError&) {
    shutdownOnThread();
    return;
  }
  if (command.isResponse()) {
    std::shared_ptr<std::promise<Command>> waiter;
    {
      std::lock_guard<std::mutex> lock(m_pendingMutex);
      auto it = m_pending.find(command.opaque);
      if (it != m_pending.end()) {
        waiter = it->second;
        // Removed as it is found, so a second answer with the same opaque finds nothing; setting a
        // promise twice would throw. An answer arriving after its time-out is dropped the same
        // way.
        m_pending.erase(it);
      }
    }
    if (waiter) waiter->set_value(std::move(command));
  } else if (m_onRequest) {
    try {
      m_onRequest(shared_from_this(), std::move(command));
    } catch (const std::exception&) {
      // A handler failure must not take the server down; the client sees a closed connection.
      shutdownOnThread();
    }
  }
}

// Encoding happens on the calling thread; only the finished bytes cross to the connection's
// thread.
void Connection::send(const Command& command) { writeBytes(command.encode()); }

void Connection::writeBytes(std::string bytes) {
  if (m_closed.load()) return;
  if (m_executor.running_in_this_thread()) {
    writeOnThread(std::move(bytes));
    return;
  }
  if (writeDirect(bytes)) return;
  asio::post(m_executor, [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    self->writeOnThread(std::move(bytes));
  });
}

void Connection::sendRaw(std::string bytes, bool closeWhenWritten) {
  if (m_closed.load()) return;
  auto write = [self = shared_from_this(), bytes = std::move(bytes), closeWhenWritten]() mutable {
    self->writeOnThread(std::move(bytes));
    if (closeWhenWritten && !self->m_closed.load()) {
      // Set after the bytes are queued, because writeOnThread() refuses everything once it is on.
      self->m_closeWhenWritten = true;  // nothing after these bytes
      self->closeIfWritten();
    }
  };
  if (m_executor.running_in_this_thread()) {
    write();
    return;
  }
  asio::post(m_executor, std::move(write));
}

void Connection::closeIfWritten() {
  if (m_closeWhenWritten && !m_corked && m_writeQueue.empty() && m_writing.empty()) shutdownOnThread();
}

void Connection::writeOnThread(std::string bytes) {
  if (m_closed.load() || m_closeWhenWritten || bytes.empty()) return;
  claimWrites();
  m_writeQueue.push_back(std::move(bytes));
  // The answers to the frames of one read gather and leave together once they are handled.
  if (!m_corked) {
    flush();
    releaseWritesIfIdle();
  }
}

void Connection::flush() {
  // A non-empty m_writing marks a write in flight. Sending now would put bytes in the middle of
  // it, so the queue waits for that write's completion.
  if (m_closed.load() || !m_writing.empty() || m_writeQueue.empty()) return;
  // Nothing in flight: one non-blocking (gathered) send, as a blocking server would do; only what
  // the socket does not take at once waits for the reactor.
  boost::system::error_code ec;
  std::size_t n = 0;
  if (m_writeQueue.size() == 1) {
    n = m_socket.write_some(asio::buffer(m_writeQueue.front()), ec);
  } else {
    m_buffers.clear();
    for (const auto& b : m_writeQueue) m_buffers.emplace_back(asio::buffer(b));
    n = m_socket.write_some(m_buffers, ec);
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    shutdownOnThread();
    return;
  }
  // Drops what went out whole. With buffers of 100, 200 and 300 bytes and n = 250, the first is
  // popped, n becomes 150, and the second is resumed from offset 150.
  while (!m_writeQueue.empty() && n >= m_writeQueue.front().size()) {
    n -= m_writeQueue.front().size();
    m_writeQueue.pop_front();
  }
  if (m_writeQueue.empty()) {
    closeIfWritten();
    return;
  }
  m_writingOffset = n;
  writeQueued();
}

void Connection::writeQueued() {
  // Everything queued goes out in one gathered write, from m_writingOffset of the first buffer on.
  for (auto& b : m_writeQueue) m_writing.push_back(std::move(b));
  m_writeQueue.clear();
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(m_writing.size());
  for (const auto& b : m_writing) buffers.emplace_back(asio::buffer(b));
  buffers.front() += m_writingOffset;
  asio::async_write(m_socket, buffers, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    // After a close the buffers are left alone: they belonged to this write.
    if (ec || self->m_closed.load()) {
      self->shutdownOnThread();
      return;
    }
    self->m_writing.clear();
    self->m_writingOffset = 0;
    if (!self->m_writeQueue.empty()) {
      // Moved into m_writing as the write starts; a first buffer is written from its start.
      self->writeQueued();
    } else {
      self->closeIfWritten();
      self->releaseWritesIfIdle();
    }
  });
}

void Connection::close() {
  if (m_executor.running_in_this_thread()) {
    shutdownOnThread();
    return;
  }
  asio::post(m_executor, [self = shared_from_this()] { self->shutdownOnThread(); });
}

// Called on the connection's own thread it would sit out the whole timeout, since the posted task
// could not run meanwhile. The promise is shared so that a task running after the timeout still
// has one to set.
void Connection::closeAndWait(std::chrono::milliseconds timeout) {
  if (m_closed.load()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(m_executor, [self = shared_from_this(), done] {
    self->shutdownOnThread();
    done->set_value();
  });
  finished.wait_for(timeout);
}

void Connection::shutdownOnThread() {
  if (m_closed.exchange(true)) return;
  {
    // No other thread writes to the socket once it is closed (its descriptor may be reused).
    std::lock_guard<std::mutex> lock(m_directMutex);
    m_idle = false;
    m_handedOver.clear();
  }
  boost::system::error_code ec;
  m_socket.shutdown(tcp::socket::shutdown_both, ec);
  m_socket.close(ec);
  std::map<int, std::shared_ptr<std::promise<Command>>> pending;
  {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    pending.swap(m_pending);
  }
  pending.clear();  // waiters see a broken promise and give up
  if (m_onClose) m_onClose(this);
}

std::optional<Command> Connection::request(Command command, std::chrono::milliseconds timeout) {
  if (m_closed.load()) return std::nullopt;
  command.opaque = s_serverOpaque.fetch_add(1);
  // With the response bit left on, the peer would take this for an answer; a flag of 3 becomes 2.
  command.flag &= ~FLAG_RESPONSE;
  auto waiter = std::make_shared<std::promise<Command>>();
  auto answer = waiter->get_future();
  {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    // Registered before sending, as the answer can arrive on the connection's thread before send()
    // returns.
    m_pending[command.opaque] = waiter;
  }
  // Leaves the table as sole owner of the promise. A copy kept here would stop shutdownOnThread()
  // from breaking it, and the wait would last until the time-out.
  waiter.reset();
  send(command);
  if (answer.wait_for(timeout) != std::future_status::ready) {
    std::lock_guard<std::mutex> lock(m_pendingMutex);
    m_pending.erase(command.opaque);
    return std::nullopt;
  }
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

// Nothing is entered in m_pending, so an answer would be dropped. True means the request was
// handed on for writing, not that it arrived.
bool Connection::requestOneway(Command command) {
  if (m_closed.load()) return false;
  command.opaque = s_serverOpaque.fetch_add(1);
  command.flag = FLAG_ONEWAY;
  send(command);
  return true;
}

Listener::Listener(IoPool& pool, std::size_t maxFrameSize, Connection::RequestHandler onRequest,
                   Connection::CloseHandler onClose)
    : m_pool(&pool), m_io(pool.main()), m_maxFrameSize(maxFrameSize), m_onRequest(std::move(onRequest)), m_onClose(std::move(onClose)) {}

// With no pool, accepted sockets stay on the given context; no Connection is made, so the frame
// limit of 0 is not consulted.
Listener::Listener(asio::io_context& io, SocketHandler onSocket)
    : m_io(io), m_maxFrameSize(0), m_onSocket(std::move(onSocket)) {}

Listener::~Listener() { stop(); }

void Listener::start(std::uint16_t port) {
  std::unique_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reserved && (port == 0 || port == m_port)) {
      acceptor = std::move(m_reserved);
      port = m_port;
    }
    // Still set only when another port was asked for; the old one is given up here.
    m_reserved.reset();
  }
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  if (!acceptor) {
    acceptor = std::make_unique<tcp::acceptor>(m_io);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
  }
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  // Reads back the real port, which matters when 0 was requested.
  m_port = acceptor->local_endpoint().port();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acceptor = std::move(acceptor);
    // A fresh token for each start: completions left from an earlier run hold an expired one and
    // return early.
    m_alive = std::make_shared<bool>(true);
  }
  // Outside the block above because accept() takes the same non-recursive mutex.
  accept();
}

void Listener::accept() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_acceptor) return;
  std::weak_ptr<bool> alive = m_alive;
  // The socket is made on the context (and so the thread) that will serve the connection.
  asio::io_context* io = m_pool ? &m_pool->next() : &m_io;
  m_acceptor->async_accept(*io, [this, alive, io](const boost::system::error_code& ec, tcp::socket socket) {
    if (alive.expired()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      accept();
      return;
    }
    if (m_onSocket) {
      m_onSocket(std::move(socket));
      accept();
      return;
    }
    std::shared_ptr<Connection> connection;
    {
      // Checked under the lock stop() takes: a socket accepted while stopping is dropped here
      // rather than left open outside the table that stop() closes.
      std::lock_guard<std::mutex> lock(m_mutex);
      if (alive.expired()) return;
      connection = std::make_shared<Connection>(
          *io, std::move(socket), m_maxFrameSize, m_onRequest, [this, alive](Connection* closed) {
            if (m_onClose) m_onClose(closed);
            if (alive.expired()) return;
            std::lock_guard<std::mutex> guard(m_mutex);
            m_connections.erase(closed);
          });
      // Entered before start(), so that a close cannot try to erase the entry before it exists.
      m_connections[connection.get()] = connection;
    }
    connection->start();
    accept();
  });
}

void Listener::stop() {
  std::map<Connection*, std::weak_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_acceptor) {
      boost::system::error_code ec;
      m_acceptor->close(ec);
      m_acceptor.reset();
      // A bound socket that never listens holds the port. If binding fails, m_reserved stays empty
      // and the next start() binds afresh.
      auto reserved = std::make_unique<tcp::acceptor>(m_io);
      const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), m_port);
      reserved->open(endpoint.protocol(), ec);
      if (!ec) reserved->set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) reserved->bind(endpoint, ec);
      if (!ec) m_reserved = std::move(reserved);
    }
    m_alive.reset();
    // Taken out of the table because the close callback locks m_mutex on the connection's thread;
    // waiting below with it held would stall both.
    connections.swap(m_connections);
  }
  for (auto& kv : connections) {
    // Connections are closed one after another, so three that do not respond can take up to 6
    // seconds. Those already destroyed are skipped.
    if (auto c = kv.second.lock()) c->closeAndWait(std::chrono::milliseconds(2000));
  }
}

}  // namespace localbroker
}  // namespace ostrevia
