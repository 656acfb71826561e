// The route of one topic as a name server returns it: which brokers serve the topic, with
// how many queues and which permissions, and the addresses of each broker's master and
// slaves. A plain value: the client factory stores one per topic and compares a fresh one
// with it to see whether anything changed.
#ifndef OSTREVIA_PROTOCOL_TOPICROUTEDATA_H_
#define OSTREVIA_PROTOCOL_TOPICROUTEDATA_H_

#include <map>
#include <string>
#include <vector>

#include "common/MemoryBlock.h"

namespace ostrevia {

struct QueueData {
  std::string brokerName;
  int readQueueNums = 0;
  int writeQueueNums = 0;
  // Permission bits (read, write, inherit).
  int perm = 0;

  bool operator<(const QueueData& other) const { return brokerName < other.brokerName; }
  bool operator==(const QueueData& other) const;
  bool operator!=(const QueueData& other) const { return !(*this == other); }
};

struct BrokerData {
  std::string brokerName;
  // Broker id to "host:port"; id 0 is the master.
  std::map<int, std::string> brokerAddrs;

  bool operator<(const BrokerData& other) const { return brokerName < other.brokerName; }
  bool operator==(const BrokerData& other) const;
  bool operator!=(const BrokerData& other) const { return !(*this == other); }
};

class TopicRouteData {
 public:
  virtual ~TopicRouteData() = default;

  // A new route (the caller owns it), or null when the body is missing or not a JSON
  // object. Never throws.
  static TopicRouteData* Decode(const MemoryBlock* body);

  const std::string& getOrderTopicConf() const { return m_orderTopicConf; }
  void setOrderTopicConf(const std::string& orderTopicConf) { m_orderTopicConf = orderTopicConf; }

  // Both lists are kept sorted by broker name, so two routes compare entry by entry.
  std::vector<QueueData>& getQueueDatas() { return m_queueDatas; }
  const std::vector<QueueData>& getQueueDatas() const { return m_queueDatas; }
  std::vector<BrokerData>& getBrokerDatas() { return m_brokerDatas; }
  const std::vector<BrokerData>& getBrokerDatas() const { return m_brokerDatas; }

  // The master (id 0) address of the first broker entry that has one, or "".
  std::string selectBrokerAddr() const;

  // Equal when the order configuration and both lists match pairwise in list order,
  // including every slave address.
  bool operator==(const TopicRouteData& other) const;
  bool operator!=(const TopicRouteData& other) const { return !(*this == other); }

 private:
  std::string m_orderTopicConf;
  std::vector<QueueData> m_queueDatas;
  std::vector<BrokerData> m_brokerDatas;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_TOPICROUTEDATA_H_
