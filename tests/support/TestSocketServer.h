// A tiny TCP peer on 127.0.0.1 for transport and remoting tests: it accepts connections,
// cuts what each client sends into length-prefixed frames, hands them to a handler (or keeps
// them), and lets a test write raw bytes back, close a connection or stop listening.
//
// Threads: one accept thread and one reader thread per accepted connection; the handler runs
// on that connection's reader thread. m_mutex guards the connection list, received frames and
// close flags; it is never held while the handler runs or while a thread is joined.
#ifndef OSTREVIA_TESTS_SUPPORT_TESTSOCKETSERVER_H_
#define OSTREVIA_TESTS_SUPPORT_TESTSOCKETSERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrevia {
namespace test {

class TestSocketServer {
 public:
  // frame: the bytes after the 4-byte length prefix; connection: index in accept order.
  using FrameHandler =
      std::function<void(TestSocketServer& server, size_t connection, const std::string& frame)>;

  explicit TestSocketServer(FrameHandler handler = FrameHandler());
  ~TestSocketServer();  // stop()

  TestSocketServer(const TestSocketServer&) = delete;
  TestSocketServer& operator=(const TestSocketServer&) = delete;

  uint16_t port() const { return m_port; }
  std::string address() const;  // "127.0.0.1:port"

  bool waitForConnections(size_t count, std::chrono::milliseconds timeout);
  size_t connectionCount();
  // Every frame received so far, over all connections, in arrival order.
  std::vector<std::string> frames();
  bool waitForFrames(size_t count, std::chrono::milliseconds timeout);
  // True once the client closed (or shut down) the connection.
  bool waitForPeerClose(size_t connection, std::chrono::milliseconds timeout);

  // Raw bytes to a connection; false if it is closed.
  bool send(size_t connection, const std::string& bytes);
  void closeConnection(size_t connection);
  // Closes the listener and every connection and joins every thread.
  void stop();

  // The 4-byte big-endian length prefix followed by payload.
  static std::string frame(const std::string& payload);
  static std::string prefix(uint32_t length);

 private:
  struct Connection {
    int fd = -1;
    std::thread reader;
    std::mutex writeLock;
    bool peerClosed = false;  // guarded by m_mutex
  };

  void acceptLoop();
  void readLoop(size_t index, int fd);

  FrameHandler m_handler;
  int m_listenFd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptThread;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::unique_ptr<Connection>> m_connections;
  std::vector<std::string> m_frames;
  std::mutex m_stopLock;
};

// A listener on 127.0.0.1 that never accepts and whose backlog is already full, so a new
// connect to it gets no answer until the client gives up: the loopback form of a peer that
// does not respond.
class FullBacklogListener {
 public:
  FullBacklogListener();
  ~FullBacklogListener();
  FullBacklogListener(const FullBacklogListener&) = delete;
  FullBacklogListener& operator=(const FullBacklogListener&) = delete;

  bool ready() const { return m_ready; }
  std::string address() const;

 private:
  int m_listenFd = -1;
  uint16_t m_port = 0;
  bool m_ready = false;
  std::vector<int> m_fillers;
};

// "127.0.0.1:port" of a port that was free a moment ago and has no listener: connects to it
// are refused.
std::string refusedAddress();

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_TESTSOCKETSERVER_H_
