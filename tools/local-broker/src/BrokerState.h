#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERSTATE_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERSTATE_H_

// What the parts of one broker share: its settings, its store and its permission. mutex guards
// store, perm, suggestedBrokerId and roundRobin (and the pending pulls and delayed retries of
// MessageService, so that a pull registers under the same lock as its read). It is a leaf: no
// network write, wait or other lock is taken under it. masterPort changes only in start(),
// before the listeners accept.

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "LocalCluster.h"
#include "MessageStore.h"

namespace ostrevia {
namespace localbroker {

struct BrokerState {
  BrokerState(boost::asio::io_context& ioContext, const LocalClusterOptions& clusterOptions, std::string brokerName)
      : io(ioContext), options(clusterOptions), name(std::move(brokerName)) {}

  boost::asio::io_context& io;
  const LocalClusterOptions& options;
  const std::string name;
  std::uint16_t masterPort = 0;

  mutable std::mutex mutex;
  std::unique_ptr<MessageStore> store;
  int perm = PERM_READ | PERM_WRITE;
  std::int64_t suggestedBrokerId = 0;
  unsigned roundRobin = 0;

  std::uint32_t storeIp() const { return 0x7F000001u; }
  static std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Under mutex: the topic, created with this many queues when it is missing.
  void ensureTopicLocked(const std::string& topic, int queues) {
    if (!store->topic(topic)) store->putTopic(TopicConfig{topic, queues, queues, PERM_READ | PERM_WRITE});
  }
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_BROKERSTATE_H_
