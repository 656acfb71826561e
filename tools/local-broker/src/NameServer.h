#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_NAMESERVER_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_NAMESERVER_H_

// The name server: answers topic routes (105) and the topic list (206) from the topic tables of
// the brokers of its cluster. m_mutex guards the order configurations only; the brokers' tables
// are read through the brokers' own locked accessors.

#include <boost/asio.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BrokerImpl.h"
#include "Connection.h"
#include "FaultGate.h"
#include "IoPool.h"

namespace ostrevia {
namespace localbroker {

class NameServer {
 public:
  NameServer(IoPool& pool, const LocalClusterOptions& options,
             std::vector<LocalBroker::Impl*> brokers);

  void start(std::uint16_t port);
  void stop();
  std::string address() const { return m_listener.address(); }
  FaultTable& faults() { return m_faults; }
  void setOrderTopicConf(const std::string& topic, const std::string& conf);

  // The route body of a topic, with bare-integer broker ids; "" when no broker has the topic.
  std::string routeBody(const std::string& topic) const;

 private:
  void onRequest(const std::shared_ptr<Connection>& conn, Command request);
  void process(const Reply& reply, const Command& request);

  const LocalClusterOptions& m_options;
  std::vector<LocalBroker::Impl*> m_brokers;  // not owned, sorted by name
  FaultTable m_faults;
  FaultGate m_gate;
  Listener m_listener;
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_orderTopicConf;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_NAMESERVER_H_
