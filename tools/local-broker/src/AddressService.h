#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_ADDRESSSERVICE_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_ADDRESSSERVICE_H_

// The HTTP address service: answers any GET with the ";"-separated name server list, one
// request per connection (HTTP/1.0). m_mutex guards the reply override.

#include <boost/asio.hpp>

#include <memory>
#include <mutex>
#include <string>

namespace ostrevia {
namespace localbroker {

class AddressService {
 public:
  AddressService(boost::asio::io_context& io, std::string nameServers);
  ~AddressService();

  void start(std::uint16_t port);
  void stop();
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  // status 0: the default answer; -1: a status line that is not HTTP.
  void setReply(int status, const std::string& body);

 private:
  void accept();
  std::string response() const;

  boost::asio::io_context& m_io;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
  std::uint16_t m_port = 0;
  std::shared_ptr<bool> m_alive;
  mutable std::mutex m_mutex;
  std::string m_nameServers;
  int m_status = 0;
  std::string m_body;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_ADDRESSSERVICE_H_
