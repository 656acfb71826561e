// The queue record of the JSON bodies that report consumer state (offsets, running info):
// the same three fields as MQMessageQueue, plus its JSON form. A plain value, no locks.
#ifndef OSTREVIA_MESSAGE_MESSAGEQUEUE_H_
#define OSTREVIA_MESSAGE_MESSAGEQUEUE_H_

#include <json/json.h>

#include <string>

namespace ostrevia {

class MessageQueue {
 public:
  MessageQueue();
  MessageQueue(const std::string& topic, const std::string& brokerName, int queueId);
  MessageQueue(const MessageQueue& other) = default;
  MessageQueue& operator=(const MessageQueue& other) = default;

  const std::string& getTopic() const { return m_topic; }
  void setTopic(const std::string& topic) { m_topic = topic; }
  const std::string& getBrokerName() const { return m_brokerName; }
  void setBrokerName(const std::string& brokerName) { m_brokerName = brokerName; }
  int getQueueId() const { return m_queueId; }
  void setQueueId(int queueId) { m_queueId = queueId; }

  bool operator==(const MessageQueue& other) const;
  bool operator!=(const MessageQueue& other) const { return !(*this == other); }
  int compareTo(const MessageQueue& other) const;
  bool operator<(const MessageQueue& other) const { return compareTo(other) < 0; }

  // {"topic": ..., "brokerName": ..., "queueId": ...}
  Json::Value toJson() const;

 private:
  std::string m_topic;
  std::string m_brokerName;
  int m_queueId;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MESSAGE_MESSAGEQUEUE_H_
