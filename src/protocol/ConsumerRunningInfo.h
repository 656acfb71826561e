// The running information of one push consumer that a broker asks for (request 307): a few
// named properties, copies of the subscriptions and one ProcessQueueInfo per active queue.
// Built by the consumer and completed by the client factory on the network thread that
// answers the broker; owned by whoever asked for it. A plain value without locks.
#ifndef OSTREVIA_PROTOCOL_CONSUMERRUNNINGINFO_H_
#define OSTREVIA_PROTOCOL_CONSUMERRUNNINGINFO_H_

#include <map>
#include <string>
#include <vector>

#include "consumer/SubscriptionData.h"
#include "message/MessageQueue.h"
#include "protocol/ProcessQueueInfo.h"

namespace ostrevia {

class ConsumerRunningInfo {
 public:
  // The property keys that encode() writes.
  static const std::string PROP_NAMESERVER_ADDR;
  static const std::string PROP_THREADPOOL_CORE_SIZE;
  static const std::string PROP_CONSUME_ORDERLY;
  static const std::string PROP_CONSUME_TYPE;
  static const std::string PROP_CLIENT_VERSION;
  static const std::string PROP_CONSUMER_START_TIMESTAMP;
  // Written only when set: the queues the consumer holds back and why, a JSON array
  // (QueueStalls::toJson). The consumer sets it only while a queue is held back.
  static const std::string PROP_BLOCKED_QUEUES;

  ConsumerRunningInfo() = default;
  virtual ~ConsumerRunningInfo() = default;

  void setProperty(const std::string& key, const std::string& value) { m_properties[key] = value; }
  void setProperties(const std::map<std::string, std::string>& properties) { m_properties = properties; }
  std::map<std::string, std::string> getProperties() const { return m_properties; }

  void setSubscriptionSet(const std::vector<SubscriptionData>& subscriptions) { m_subscriptionSet = subscriptions; }
  std::vector<SubscriptionData> getSubscriptionSet() const { return m_subscriptionSet; }

  void setMqTable(const MessageQueue& mq, const ProcessQueueInfo& info) { m_mqTable[mq] = info; }
  std::map<MessageQueue, ProcessQueueInfo> getMqTable() const { return m_mqTable; }

  void setJstack(const std::string& jstack) { m_jstack = jstack; }
  const std::string& getJstack() const { return m_jstack; }

  // The body of the answer: a compact object ("jstack", "properties" with the six keys
  // above and PROP_BLOCKED_QUEUES when set, "subscriptionSet" when there are subscriptions)
  // with the queue table written by hand right after its opening brace, as "mqTable" whose
  // keys are the queues' JSON objects (styled) and whose values are the styled
  // ProcessQueueInfo objects. Brokers read it with a parser that accepts object keys.
  std::string encode() const;

 private:
  std::map<std::string, std::string> m_properties;
  std::vector<SubscriptionData> m_subscriptionSet;
  std::map<MessageQueue, ProcessQueueInfo> m_mqTable;
  std::string m_jstack;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_CONSUMERRUNNINGINFO_H_
