#include "AddressService.h"

#include <stdexcept>

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct HttpExchange : std::enable_shared_from_this<HttpExchange> {
  HttpExchange(tcp::socket s, std::string r) : socket(std::move(s)), reply(std::move(r)), buffer(8192) {}
  tcp::socket socket;
  std::string reply;
  asio::streambuf buffer;  // bounded: a request head larger than 8 KiB is dropped

  void run() {
    auto self = shared_from_this();
    asio::async_read_until(socket, buffer, "\r\n\r\n", [self](const boost::system::error_code& ec, std::size_t) {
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
    : m_io(io), m_nameServers(std::move(nameServers)) {}

AddressService::~AddressService() { stop(); }

void AddressService::start(std::uint16_t port) {
  auto acceptor = std::make_unique<tcp::acceptor>(m_io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  m_port = acceptor->local_endpoint().port();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acceptor = std::move(acceptor);
    m_alive = std::make_shared<bool>(true);
  }
  accept();
}

void AddressService::stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_acceptor) {
    boost::system::error_code ec;
    m_acceptor->close(ec);
    m_acceptor.reset();
  }
  m_alive.reset();
}

void AddressService::setReply(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = status;
  m_body = body;
}

std::string AddressService::response() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_status == -1) return "NOT-HTTP garbage\r\n\r\n" + m_body;
  const int status = m_status == 0 ? 200 : m_status;
  const std::string body = m_status == 0 ? m_nameServers : m_body;
  return "HTTP/1.0 " + std::to_string(status) + " " + reason(status) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void AddressService::accept() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_acceptor) return;
  std::weak_ptr<bool> alive = m_alive;
  m_acceptor->async_accept(m_io, [this, alive](const boost::system::error_code& ec, tcp::socket socket) {
    if (alive.expired() || ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<HttpExchange>(std::move(socket), response())->run();
    accept();
  });
}

}  // namespace localbroker
}  // namespace ostrevia
