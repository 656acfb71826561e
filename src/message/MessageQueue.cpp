/*
 * Identifies a queue by topic, broker name and id, compares it on those fields and writes them as
 * a JSON object. Equality and compareTo() use the same fields, so they agree.
 */
#include "message/MessageQueue.h"

namespace ostrevia {

MessageQueue::MessageQueue() : m_queueId(-1) {}

MessageQueue::MessageQueue(const std::string& topic, const std::string& brokerName, int queueId)
    : m_topic(topic), m_brokerName(brokerName), m_queueId(queueId) {}

bool MessageQueue::operator==(const MessageQueue& other) const {
  if (this == &other) {
    return true;
  }
  return m_brokerName == other.m_brokerName && m_queueId == other.m_queueId &&
         m_topic == other.m_topic;
}

int MessageQueue::compareTo(const MessageQueue& other) const {
  int result = m_topic.compare(other.m_topic);
  if (result != 0) {
    return result;
  }
  result = m_brokerName.compare(other.m_brokerName);
  if (result != 0) {
    return result;
  }
  // Avoids subtraction, which could overflow: 2147483647 minus -1 does not fit an int.
  return m_queueId < other.m_queueId ? -1 : (m_queueId > other.m_queueId ? 1 : 0);
}

Json::Value MessageQueue::toJson() const {
  Json::Value outJson;
  outJson["topic"] = m_topic;
  outJson["brokerName"] = m_brokerName;
  // Stored as a JSON number, so an unset queue appears as -1.
  outJson["queueId"] = m_queueId;
  return outJson;
}

}  // namespace ostrevia
