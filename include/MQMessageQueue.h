// One queue of a topic on one broker: the key of every per-queue table (process queues,
// offsets, locks, publish lists). A plain value without locks, copied freely between threads.
#ifndef OSTREVIA_MQMESSAGEQUEUE_H_
#define OSTREVIA_MQMESSAGEQUEUE_H_

#include <string>

namespace ostrevia {

class MQMessageQueue {
 public:
  MQMessageQueue();
  MQMessageQueue(const std::string& topic, const std::string& brokerName, int queueId);
  MQMessageQueue(const MQMessageQueue& other) = default;
  MQMessageQueue& operator=(const MQMessageQueue& other) = default;

  const std::string& getTopic() const { return m_topic; }
  void setTopic(const std::string& topic) { m_topic = topic; }
  const std::string& getBrokerName() const { return m_brokerName; }
  void setBrokerName(const std::string& brokerName) { m_brokerName = brokerName; }
  int getQueueId() const { return m_queueId; }
  void setQueueId(int queueId) { m_queueId = queueId; }

  bool operator==(const MQMessageQueue& other) const;
  bool operator!=(const MQMessageQueue& other) const { return !(*this == other); }
  // Topic, then broker name (byte order), then queue id; only the sign matters.
  int compareTo(const MQMessageQueue& other) const;
  bool operator<(const MQMessageQueue& other) const { return compareTo(other) < 0; }

  // "MessageQueue [topic=T, brokerName=broker-a, queueId=3]": log lines quote queues so.
  std::string toString() const;

 private:
  std::string m_topic;
  std::string m_brokerName;
  int m_queueId;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQMESSAGEQUEUE_H_
