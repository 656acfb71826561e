#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_ADDRESSSERVICE_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_ADDRESSSERVICE_H_

// The HTTP address service: answers any GET with the ";"-separated name server list, one
// request per connection (HTTP/1.0), accepted by a Listener. m_mutex guards the reply override.

#include <boost/asio.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "Connection.h"

namespace ostrevia {
namespace localbroker {

class AddressService {
 public:
  AddressService(boost::asio::io_context& io, std::string nameServers);
  ~AddressService();

  void start(std::uint16_t port);
  void stop();
  std::string address() const { return m_listener.address(); }
  // status 0: the default answer; -1: a status line that is not HTTP.
  void setReply(int status, const std::string& body);

 private:
  std::string response() const;

  mutable std::mutex m_mutex;
  std::string m_nameServers;
  int m_status = 0;
  std::string m_body;
  Listener m_listener;  // last: destroyed (and stopped) before the reply members it reads
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_ADDRESSSERVICE_H_
