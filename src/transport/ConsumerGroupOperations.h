// The consumer operations that requests from brokers reach: the client factory implements
// them, the broker-request processor calls them on a "networkTP" pool thread, several at
// once. An implementation is thread safe and never throws out of them.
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

  // Rebalances the group's consumer now (its membership changed).
  virtual void doRebalanceByConsumerGroup(const std::string& consumerGroup) = 0;
  // Moves the group's consume offsets of the topic's queues to the given ones.
  virtual void resetOffset(const std::string& consumerGroup, const std::string& topic,
                           const std::map<MQMessageQueue, int64_t>& offsetTable) = 0;
  // The group's running information (the caller owns it), or null when this process does
  // not run the group.
  virtual ConsumerRunningInfo* consumerRunningInfo(const std::string& consumerGroup) = 0;
  // Fills out with the group's credentials; true when they are complete.
  virtual bool getSessionCredentialFromConsumer(const std::string& consumerGroup, SessionCredentials& out) = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_TRANSPORT_CONSUMERGROUPOPERATIONS_H_
