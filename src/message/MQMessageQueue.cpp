/*
 * Identifies one queue by topic, broker name and queue id, with equality and an ordering over the
 * same three fields, so compareTo() returns 0 exactly when operator== holds.
 */
#include "MQMessageQueue.h"

namespace ostrevia {

// The producer's send loops read a queue id of -1 as "no queue found".
MQMessageQueue::MQMessageQueue() : m_queueId(-1) {}

MQMessageQueue::MQMessageQueue(const std::string& topic, const std::string& brokerName, int queueId)
    : m_topic(topic), m_brokerName(brokerName), m_queueId(queueId) {}

bool MQMessageQueue::operator==(const MQMessageQueue& other) const {
  if (this == &other) {
    return true;
  }
  return m_brokerName == other.m_brokerName && m_queueId == other.m_queueId &&
         m_topic == other.m_topic;
}

int MQMessageQueue::compareTo(const MQMessageQueue& other) const {
  // Topic decides first, then broker name, then id, so a sorted container keeps a topic's queues
  // together, grouped by broker.
  int result = m_topic.compare(other.m_topic);
  if (result != 0) {
    return result;
  }
  result = m_brokerName.compare(other.m_brokerName);
  if (result != 0) {
    return result;
  }
  // Compared rather than subtracted: queue ids near the int limits must not overflow.
  return m_queueId < other.m_queueId ? -1 : (m_queueId > other.m_queueId ? 1 : 0);
}

std::string MQMessageQueue::toString() const {
  return "MessageQueue [topic=" + m_topic + ", brokerName=" + m_brokerName +
         ", queueId=" + std::to_string(m_queueId) + "]";
}

}  // namespace ostrevia
