/*
 * Answers each HTTP connection with one text reply and then closes it. The listener's accept
 * callback renders the reply through response() and hands it, with the socket, to an HttpExchange
 * that reads the request head without looking at it. setReply() swaps the reply under the mutex
 * that response() also takes, so status and body stay a matching pair.
 */
#include "AddressService.h"


namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Nothing but the handler in flight owns an exchange: each lambda captures self, and the socket
// closes when the last one is gone.
struct HttpExchange : std::enable_shared_from_this<HttpExchange> {
  HttpExchange(tcp::socket s, std::string r) : socket(std::move(s)), reply(std::move(r)), buffer(8192) {}
  tcp::socket socket;
  std::string reply;
  asio::streambuf buffer;  // bounded: a request head larger than 8 KiB is dropped

  void run() {
    auto self = shared_from_this();
    asio::async_read_until(socket, buffer, "\r\n\r\n", [self](const boost::system::error_code& ec, std::size_t) {
      // A read error, including a full buffer without a blank line, ends the exchange unanswered.
      if (ec) return;
      asio::async_write(self->socket, asio::buffer(self->reply), [self](const boost::system::error_code&, std::size_t) {
        boost::system::error_code ignored;
        self->socket.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket.close(ignored);
      });
    });
  }
};

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

AddressService::AddressService(asio::io_context& io, std::string nameServers)
    : m_nameServers(std::move(nameServers)), m_listener(io, [this](tcp::socket socket) {
        // The reply is rendered at accept time, so a later setReply() affects only connections
        // accepted after it.
        std::make_shared<HttpExchange>(std::move(socket), response())->run();
      }) {}

AddressService::~AddressService() { stop(); }

void AddressService::start(std::uint16_t port) { m_listener.start(port); }

void AddressService::stop() { m_listener.stop(); }

void AddressService::setReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = status;
  m_body = body;
}

std::string AddressService::response() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_status == -1) return "NOT-HTTP garbage\r\n\r\n" + m_body;
  // Status 0 ignores m_body and sends the name server list as a 200.
  const int status = m_status == 0 ? 200 : m_status;
  const std::string body = m_status == 0 ? m_nameServers : m_body;
  return "HTTP/1.0 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace localbroker
}  // namespace ostrevia
