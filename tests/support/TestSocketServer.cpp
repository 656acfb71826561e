#include "TestSocketServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ostrevia {
namespace test {

namespace {

// Upper bound on one poll, so the accept and read loops look at m_stopping again within about 20
// ms even when nothing arrives.
const int POLL_MILLIS = 20;

int listenOnLoopback(int backlog, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname reads back which one it was.
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind or listen on 127.0.0.1 failed");
  }
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

// The socket listens before the accept thread starts, so a client can connect as soon as the
// constructor returns. If listening fails, it throws before there is a thread to join.
TestSocketServer::TestSocketServer(FrameHandler handler) : m_handler(std::move(handler)) {
  m_listenFd = listenOnLoopback(64, m_port);
  m_acceptThread = std::thread(&TestSocketServer::acceptLoop, this);
}

TestSocketServer::~TestSocketServer() { stop(); }

std::string TestSocketServer::address() const { return loopback(m_port); }

// Big-endian, as readLoop() decodes it: 300 is 0x0000012C and gives the bytes 00 00 01 2C.
std::string TestSocketServer::prefix(uint32_t length) {
  std::string bytes(4, '\0');
  bytes[0] = static_cast<char>((length >> 24) & 0xFF);
  bytes[1] = static_cast<char>((length >> 16) & 0xFF);
  bytes[2] = static_cast<char>((length >> 8) & 0xFF);
  bytes[3] = static_cast<char>(length & 0xFF);
  return bytes;
}

std::string TestSocketServer::frame(const std::string& payload) {
  return prefix(static_cast<uint32_t>(payload.size())) + payload;
}

void TestSocketServer::acceptLoop() {
  while (!m_stopping.load()) {
    pollfd descriptor{m_listenFd, POLLIN, 0};
    if (::poll(&descriptor, 1, POLL_MILLIS) <= 0) {
      continue;
    }
    int fd = ::accept(m_listenFd, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Held from choosing the index until the entry is in the list: the reader starts in between,
    // but must take m_mutex before it looks up m_connections[index], so it finds its entry there.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<Connection> connection(new Connection());
    connection->fd = fd;
    const size_t index = m_connections.size();
    connection->reader = std::thread(&TestSocketServer::readLoop, this, index, fd);
    m_connections.push_back(std::move(connection));
    m_changed.notify_all();
  }
}

void TestSocketServer::readLoop(size_t index, int fd) {
  std::string buffer;
  char chunk[65536];
  while (!m_stopping.load()) {
    pollfd descriptor{fd, POLLIN, 0};
    int ready = ::poll(&descriptor, 1, POLL_MILLIS);
    if (ready == 0) {
      continue;
    }
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A failed poll is treated like a failed read, so errors, the peer's orderly end and our own
    // closeConnection() all set peerClosed.
    ssize_t got = ready < 0 ? -1 : ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_connections[index]->peerClosed = true;
      m_changed.notify_all();
      return;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    // One read may bring several frames or only part of one. With a prefix of 5 and 3 payload
    // bytes so far, the buffer holds 7 of 9 bytes and the loop waits for more. A length of 0
    // yields an empty frame, which is recorded too.
    while (buffer.size() >= 4) {
      const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(buffer[0])) << 24) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(buffer[1])) << 16) |
                              (static_cast<uint32_t>(static_cast<unsigned char>(buffer[2])) << 8) |
                              static_cast<uint32_t>(static_cast<unsigned char>(buffer[3]));
      // The sum is made in size_t: in 32 bits, 4 + 0xFFFFFFFE would wrap to 2 and the frame would
      // look complete.
      if (buffer.size() < 4 + static_cast<size_t>(length)) {
        break;
      }
      std::string payload = buffer.substr(4, length);
      buffer.erase(0, 4 + static_cast<size_t>(length));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.push_back(payload);
        m_changed.notify_all();
      }
      // Called without m_mutex, because send() takes it and would deadlock otherwise. The frame is
      // already recorded, so waitForFrames() can return before the handler has answered. Handlers
      // of different connections may run at the same time.
      if (m_handler) {
        m_handler(*this, index, payload);
      }
    }
  }
}

// Counts every connection accepted so far, closed ones included.
bool TestSocketServer::waitForConnections(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_connections.size() >= count; });
}

size_t TestSocketServer::connectionCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}

std::vector<std::string> TestSocketServer::frames() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_frames;
}

bool TestSocketServer::waitForFrames(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_frames.size() >= count; });
}

bool TestSocketServer::waitForPeerClose(size_t connection, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] {
    // An index that is not accepted yet just keeps waiting.
    return connection < m_connections.size() && m_connections[connection]->peerClosed;
  });
}

bool TestSocketServer::send(size_t connection, const std::string& bytes) {
  Connection* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (connection >= m_connections.size()) {
      return false;
    }
    // The list holds pointers, so this one stays good when the vector grows after m_mutex is
    // released.
    target = m_connections[connection].get();
  }
  // Keeps the bytes of a test thread and of a handler from mixing on one connection.
  std::lock_guard<std::mutex> writeLock(target->writeLock);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. A short write continues from where it stopped.
    ssize_t n = ::send(target->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

void TestSocketServer::closeConnection(size_t connection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (connection < m_connections.size()) {
    // The reader sees the end and leaves; the descriptor is closed after it is joined.
    ::shutdown(m_connections[connection]->fd, SHUT_RDWR);
  }
}

// Must not be called from a frame handler: that runs on a reader thread, which this joins.
void TestSocketServer::stop() {
  std::lock_guard<std::mutex> stopLock(m_stopLock);
  // A descriptor of -1 marks a finished stop, so the destructor does nothing after an explicit
  // stop().
  if (m_listenFd < 0) {
    return;
  }
  m_stopping = true;
  if (m_acceptThread.joinable()) {
    // Joined first, so the list of connections cannot grow while the readers are being ended.
    m_acceptThread.join();
  }
  ::close(m_listenFd);
  m_listenFd = -1;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& connection : m_connections) {
      ::shutdown(connection->fd, SHUT_RDWR);
    }
  }
  // Readers may still touch m_connections[index] under m_mutex, so the list stays in place
  // until every reader is joined.
  std::vector<Connection*> all;
  {
    // The pointers are copied out so that the joins run without m_mutex, which a reader may need
    // before it can leave.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& connection : m_connections) {
      all.push_back(connection.get());
    }
  }
  for (Connection* connection : all) {
    if (connection->reader.joinable()) {
      connection->reader.join();
    }
    ::close(connection->fd);
    connection->fd = -1;
  }
}

FullBacklogListener::FullBacklogListener() {
  m_listenFd = listenOnLoopback(0, m_port);
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(m_port);
  // Each completed connect takes a backlog slot; the first one left hanging proves it full.
  for (int attempt = 0; attempt < 16 && !m_ready; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      break;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    m_fillers.push_back(fd);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Connected at once: the slot is taken, so try the next one.
    if (r == 0) {
      continue;
    }
    if (errno != EINPROGRESS) {
      break;
    }
    pollfd descriptor{fd, POLLOUT, 0};
    // No answer within 300 ms means the backlog is full. Any other result moves on to the next
    // attempt, and m_ready stays unset if none of the 16 hangs.
    if (::poll(&descriptor, 1, 300) == 0) {
      m_ready = true;
    }
  }
}

// The fillers stay open until here, since they are what occupies the backlog.
FullBacklogListener::~FullBacklogListener() {
  for (int fd : m_fillers) {
    ::close(fd);
  }
  ::close(m_listenFd);
}

std::string FullBacklogListener::address() const { return loopback(m_port); }

// Each call binds a new port and uses up one descriptor until the process ends.
std::string refusedAddress() {
  // Bound but never listening, and kept so for the life of the process: a connect to it is
  // refused, and no other socket (another process's listener, or the connecting socket itself
  // picking the port as its own, which would connect it to itself) can take the port meanwhile.
  static std::mutex mutex;
  static std::vector<int> held;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind on 127.0.0.1 failed");
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(fd);
  }
  return loopback(ntohs(address.sin_port));
}

}  // namespace test
}  // namespace ostrevia
