#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_CONNECTION_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_CONNECTION_H_

// One accepted TCP connection: cuts frames from the stream, hands requests to the handler and
// matches the client's answers to requests the server sent it. Its socket lives on one
// io_context run by one thread (IoPool), which does all its reads, handlers and writes: an answer
// given from a handler is written inline, with no hand-off. send(), writeBytes() and close() may
// be called from any other thread too: writeBytes() then writes at once when the connection's
// thread has nothing to write and handles no frames (a held pull answered on the thread of the
// send that woke it goes out with no hand-off), and otherwise hands the bytes to that thread,
// which writes them after what it has. m_pendingMutex guards the table of requests awaiting the
// client's answer; m_directMutex the idle flag and the bytes handed over; nothing else is done
// under either (a direct write's send call aside).

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Command.h"
#include "IoPool.h"

namespace ostrevia {
namespace localbroker {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using RequestHandler = std::function<void(const std::shared_ptr<Connection>&, Command)>;
  using CloseHandler = std::function<void(Connection*)>;
  using Executor = boost::asio::io_context::executor_type;

  Connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, std::size_t maxFrameSize,
             RequestHandler onRequest, CloseHandler onClose);
  ~Connection();

  void start();
  void send(const Command& command);
  // Writes bytes to the client as they are, after everything written before them: the one place
  // every answer goes through (a fault that answers with other bytes writes them here).
  void writeBytes(std::string bytes);
  // Writes bytes as they are (fault injection); with closeWhenWritten the connection closes
  // once they are written and writes no more.
  void sendRaw(std::string bytes, bool closeWhenWritten);
  void close();
  // Closes on the connection's thread and waits for it (bounded); for stopping from a non-I/O thread.
  void closeAndWait(std::chrono::milliseconds timeout);
  bool closed() const { return m_closed.load(); }

  // Sends a request to the client and waits for its answer; nullopt on time-out or close.
  // Must not run on an I/O thread of this server.
  std::optional<Command> request(Command command, std::chrono::milliseconds timeout);
  // Sends a one-way request; false when the connection is closed.
  bool requestOneway(Command command);

  // On a connection's thread while it handles the frames of one read: runs fn there once the
  // answers to those frames are written, and returns true; elsewhere returns false.
  static bool afterAnswers(std::function<void()> fn);

  const std::string& peerAddress() const { return m_peer; }
  std::uint32_t peerIp() const { return m_peerIp; }
  std::uint16_t peerPort() const { return m_peerPort; }
  // The connection's thread: handlers bound to it run one at a time, in order, there.
  Executor executor() const { return m_executor; }
  // The same executor under the name callers that bind timers to it use.
  Executor strand() const { return m_executor; }

 private:
  void readMore();
  // Handles every whole frame in the read buffer; false when the connection was closed.
  bool consumeFrames();
  void handleFrame(const char* data, std::size_t size);
  // On the connection's thread: queues the bytes and, unless the frames of a read are being
  // handled, flushes.
  void writeOnThread(std::string bytes);
  // Writes what the socket takes at once; the rest goes to writeQueued().
  void flush();
  // An asynchronous gathered write of everything queued, for what the socket did not take.
  void writeQueued();
  void closeIfWritten();  // after a cut answer: closes once everything queued is written
  void shutdownOnThread();
  // On the connection's thread: it is about to write or handle frames, so other threads no
  // longer write directly; what they handed over goes to the front of the queue.
  void claimWrites();
  // On the connection's thread: nothing queued, in flight or being handled, so other threads
  // may write directly again.
  void releaseWritesIfIdle();
  // Another thread's write: true when the bytes went out whole, under m_directMutex.
  bool writeDirect(std::string& bytes);

  boost::asio::ip::tcp::socket m_socket;
  Executor m_executor;
  std::size_t m_maxFrameSize;
  RequestHandler m_onRequest;
  CloseHandler m_onClose;
  std::string m_peer;
  std::uint32_t m_peerIp = 0;
  std::uint16_t m_peerPort = 0;

  // All below: the connection's thread only.
  std::vector<char> m_readBuffer;        // bytes [m_readStart, m_readEnd) not yet cut
  std::size_t m_readStart = 0;
  std::size_t m_readEnd = 0;
  std::deque<std::string> m_writeQueue;  // not yet handed to the socket
  std::vector<boost::asio::const_buffer> m_buffers;  // reused by flush()
  bool m_corked = false;                 // the frames of a read are being handled
  std::vector<std::function<void()>> m_afterAnswers;  // afterAnswers() of that read
  std::vector<std::string> m_writing;    // the buffers of the write in flight
  std::size_t m_writingOffset = 0;       // bytes of m_writing's first buffer already written
  bool m_closeWhenWritten = false;       // set by sendRaw: close once the queue is written
  std::atomic<bool> m_closed{false};

  // Guarded by m_directMutex: whether another thread may write to the socket itself (the
  // connection's thread writes nothing and handles no frames), and the bytes of other threads
  // that the connection's thread writes before anything it queues later.
  std::mutex m_directMutex;
  bool m_idle = false;
  std::deque<std::string> m_handedOver;

  std::mutex m_pendingMutex;  // guards m_pending
  std::map<int, std::shared_ptr<std::promise<Command>>> m_pending;
};

// Accepts connections on 127.0.0.1 (on the pool's main context) and keeps them until they close
// or stop() is called, each on the pool's next context; or, made with a SocketHandler, hands
// each accepted socket (on the given context) to it and keeps nothing.
// m_mutex guards m_acceptor, m_reserved, m_connections and m_alive.
class Listener {
 public:
  using SocketHandler = std::function<void(boost::asio::ip::tcp::socket)>;

  Listener(IoPool& pool, std::size_t maxFrameSize, Connection::RequestHandler onRequest,
           Connection::CloseHandler onClose = nullptr);
  Listener(boost::asio::io_context& io, SocketHandler onSocket);
  ~Listener();

  // Binds 127.0.0.1:port (0 for ephemeral) and starts accepting; throws std::runtime_error.
  // After stop(), start with the same port (or 0) listens on the port stop() kept.
  void start(std::uint16_t port);
  // Closes every connection and stops listening, but keeps the port bound (connections are
  // refused) so that no other process takes it before a restart.
  void stop();
  std::uint16_t port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  void accept();

  IoPool* m_pool = nullptr;  // null: every socket on m_io
  boost::asio::io_context& m_io;
  std::size_t m_maxFrameSize;
  Connection::RequestHandler m_onRequest;
  Connection::CloseHandler m_onClose;
  SocketHandler m_onSocket;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_reserved;  // bound, not listening
  std::uint16_t m_port = 0;
  std::mutex m_mutex;
  std::map<Connection*, std::weak_ptr<Connection>> m_connections;
  std::shared_ptr<bool> m_alive;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_CONNECTION_H_
