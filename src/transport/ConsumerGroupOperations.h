// The consumer operations that requests from brokers reach: the client factory implements
// them, the broker-request processor calls them on a "networkTP" pool thread, several at
// once. An implementation is thread safe. The member change and the offset reset run their
// work later on the factory's "ConsumerTimer" thread: a rebalance may wait for a dropped queue's last pull, whose completion needs a
// network pool thread, so waiting on one could stall a small pool for good.
#ifndef OSTREVIA_TRANSPORT_CONSUMERGROUPOPERATIONS_H_
#define OSTREVIA_TRANSPORT_CONSUMERGROUPOPERATIONS_H_

#include <cstdint>
#include <map>
#include <string>

#include "MQMessageQueue.h"
#include "SessionCredentials.h"

namespace ostrevia {

class ConsumerRunningInfo;

class ConsumerGroupOperations {
 public:
  virtual ~ConsumerGroupOperations() = default;

  // Has the group's consumer rebalanced at once (its membership changed); returns before.
  virtual void requestRebalance(const std::string& consumerGroup) = 0;
  // Has the group's consume offsets of the topic's queues moved to the given ones; returns
  // before.
  virtual void requestResetOffset(const std::string& consumerGroup, const std::string& topic,
                                  const std::map<MQMessageQueue, int64_t>& offsetTable) = 0;
  // The group's running information (the caller owns it), or null when this process does
  // not run the group.
  virtual ConsumerRunningInfo* consumerRunningInfo(const std::string& consumerGroup) = 0;
  // Fills out with the group's credentials; true when they are complete.
  virtual bool getSessionCredentialFromConsumer(const std::string& consumerGroup, SessionCredentials& out) = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_TRANSPORT_CONSUMERGROUPOPERATIONS_H_
