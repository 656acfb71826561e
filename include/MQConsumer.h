// The consumer interface the client factory and the consumer components hold consumers
// by. The factory calls these from its consumer-timer thread, its scheduled-task thread
// and from the threads that update routes: an implementation must not register or
// unregister consumers from them. The heartbeat reads getGroupName, getConsumeType,
// getMessageModel, getConsumeFromWhere and getSubscriptions under the factory's consumer
// table mutex, so those must stay leaves: no network call, no listener, nothing of the
// factory, at most the consumer's own lock over its subscriptions.
#ifndef OSTREVIA_MQCONSUMER_H_
#define OSTREVIA_MQCONSUMER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "AsyncCallback.h"
#include "ConsumeType.h"
#include "MQClient.h"
#include "MQMessageExt.h"
#include "MQMessageQueue.h"
#include "PullResult.h"

namespace ostrevia {

class SubscriptionData;
class PullRequest;
class Rebalance;
class ConsumerRunningInfo;

class MQConsumer : public MQClient {
 public:
  MQConsumer() {}
  ~MQConsumer() override {}

  virtual void sendMessageBack(MQMessageExt& msg, int delayLevel) = 0;
  virtual void fetchSubscribeMessageQueues(const std::string& topic, std::vector<MQMessageQueue>& mqs) = 0;
  virtual void doRebalance() = 0;
  virtual void persistConsumerOffset() = 0;
  virtual void persistConsumerOffsetByResetOffset() = 0;
  virtual void updateTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& info) = 0;
  virtual void updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) = 0;
  virtual void removeConsumeOffset(const MQMessageQueue& mq) = 0;
  virtual ConsumeType getConsumeType() = 0;
  virtual ConsumeFromWhere getConsumeFromWhere() = 0;
  virtual void getSubscriptions(std::vector<SubscriptionData>& out) = 0;
  virtual void producePullMsgTask(PullRequest* request) = 0;
  virtual Rebalance* getRebalance() const = 0;
  virtual PullResult pull(const MQMessageQueue& mq, const std::string& subExpression, int64_t offset,
                          int maxNums) = 0;
  virtual void pull(const MQMessageQueue& mq, const std::string& subExpression, int64_t offset, int maxNums,
                    PullCallback* pullCallback) = 0;
  // The caller owns the result.
  virtual ConsumerRunningInfo* getConsumerRunningInfo() = 0;
  // For an offset reset requested by a broker: drops the queue's process queue, clears its
  // cached messages and sets its highest queue offset to offset. False when the consumer has
  // no process queue for mq.
  virtual bool resetProcessQueue(const MQMessageQueue& /*mq*/, int64_t /*offset*/) { return false; }
  // Read by the factory for every heartbeat.
  virtual MessageModel getMessageModel() const = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQCONSUMER_H_
