#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_CONNECTION_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_CONNECTION_H_

// One accepted TCP connection: cuts frames from the stream, hands requests to the handler and
// matches the client's answers to requests the server sent it. Socket work runs on the
// connection's strand; send() and close() may be called from any thread. m_pendingMutex guards
// the table of requests awaiting the client's answer; nothing else is done under it.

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

namespace ostrevia {
namespace localbroker {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using RequestHandler = std::function<void(const std::shared_ptr<Connection>&, Command)>;
  using CloseHandler = std::function<void(Connection*)>;

  Connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, std::size_t maxFrameSize,
             RequestHandler onRequest, CloseHandler onClose);
  ~Connection();

  void start();
  void send(const Command& command);
  // Writes bytes as they are (fault injection); with closeWhenWritten the connection closes
  // once they are written and writes no more.
  void sendRaw(std::string bytes, bool closeWhenWritten);
  void close();
  // Closes on the strand and waits for it (bounded); for stopping from a non-I/O thread.
  void closeAndWait(std::chrono::milliseconds timeout);
  bool closed() const { return m_closed.load(); }

  // Sends a request to the client and waits for its answer; nullopt on time-out or close.
  // Must not run on an I/O thread of this server.
  std::optional<Command> request(Command command, std::chrono::milliseconds timeout);
  // Sends a one-way request; false when the connection is closed.
  bool requestOneway(Command command);

  const std::string& peerAddress() const { return m_peer; }
  std::uint32_t peerIp() const { return m_peerIp; }
  std::uint16_t peerPort() const { return m_peerPort; }
  boost::asio::strand<boost::asio::io_context::executor_type>& strand() { return m_strand; }

 private:
  void readMore();
  // Handles every whole frame in the read buffer; false when the connection was closed.
  bool consumeFrames();
  void handleFrame(const char* data, std::size_t size);
  void write(std::string bytes);
  void writeNext();
  void shutdownOnStrand();

  boost::asio::ip::tcp::socket m_socket;
  boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
  std::size_t m_maxFrameSize;
  RequestHandler m_onRequest;
  CloseHandler m_onClose;
  std::string m_peer;
  std::uint32_t m_peerIp = 0;
  std::uint16_t m_peerPort = 0;

  std::vector<char> m_readBuffer;        // strand only: bytes [m_readStart, m_readEnd) not yet cut
  std::size_t m_readStart = 0;
  std::size_t m_readEnd = 0;
  std::deque<std::string> m_writeQueue;  // strand only
  std::vector<std::string> m_writing;    // strand only: the buffers of the write in flight
  bool m_closeWhenWritten = false;       // strand only: set by sendRaw
  std::atomic<bool> m_closed{false};

  std::mutex m_pendingMutex;  // guards m_pending
  std::map<int, std::shared_ptr<std::promise<Command>>> m_pending;
};

// Accepts connections on 127.0.0.1 and keeps them until they close or stop() is called; or,
// made with a SocketHandler, hands each accepted socket to it and keeps nothing.
// m_mutex guards m_acceptor, m_reserved, m_connections and m_alive.
class Listener {
 public:
  using SocketHandler = std::function<void(boost::asio::ip::tcp::socket)>;

  Listener(boost::asio::io_context& io, std::size_t maxFrameSize, Connection::RequestHandler onRequest,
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
