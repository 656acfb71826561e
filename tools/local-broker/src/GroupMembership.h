#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_GROUPMEMBERSHIP_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_GROUPMEMBERSHIP_H_

// The producer and consumer groups of one broker: heartbeats (34), unregistering (35), the
// consumer id list (38), the expiry of silent clients, and the connection each client is
// reached on. Called from the I/O threads (requests, closes, the expiry timer) and from test
// threads (accessors, requests to clients). m_mutex guards the group and channel tables; it is
// a leaf: the store (BrokerState::mutex) is taken only after it is released, and notifications
// are written without it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BrokerState.h"
#include "Connection.h"
#include "Reply.h"

namespace ostrevia {
namespace localbroker {

class GroupMembership {
 public:
  explicit GroupMembership(BrokerState& state) : m_state(state) {}

  Command handleHeartbeat(const Reply& reply, const Command& request, bool slave);
  Command handleUnregister(const Command& request);
  Command handleConsumerList(const Command& request);
  void onClose(Connection* conn, bool running);

  // Expires silent clients every quarter of the expiry time while the generation is current.
  void scheduleExpiry(const std::atomic<std::uint64_t>& current, std::uint64_t generation);
  // Forgets every group and channel, as a stopped process would.
  void clear();

  std::vector<std::string> consumerIds(const std::string& group) const;
  std::vector<std::string> producerIds(const std::string& group) const;
  // The tags some member of the group subscribed for the topic (empty: all).
  std::set<std::string> subscribedTags(const std::string& group, const std::string& topic) const;
  std::vector<std::shared_ptr<Connection>> memberConnections(const std::string& group) const;
  std::shared_ptr<Connection> channelOf(const std::string& clientId) const;
  std::size_t notifyConsumerIdsChanged(const std::string& group);

 private:
  using Clock = std::chrono::steady_clock;
  struct Member {
    Clock::time_point lastSeen;
    std::map<std::string, std::set<std::string>> subscriptions;  // topic -> tags (empty: all)
  };
  struct Channel {
    std::weak_ptr<Connection> conn;
    const Connection* raw = nullptr;
    bool slave = false;
  };

  void expireClients();
  void notifyGroups(const std::set<std::string>& groups);

  BrokerState& m_state;
  mutable std::mutex m_mutex;
  std::map<std::string, std::map<std::string, Member>> m_consumers;
  std::map<std::string, std::map<std::string, Clock::time_point>> m_producers;
  std::map<std::string, Channel> m_channels;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_GROUPMEMBERSHIP_H_
