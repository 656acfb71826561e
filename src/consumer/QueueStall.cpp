#include "consumer/QueueStall.h"

#include <json/json.h>

#include "common/UtilAll.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

const char* queueStallReasonName(QueueStallReason reason) {
  switch (reason) {
    case QueueStallReason::CONSUME_OFFSET_UNREADABLE:
      return "CONSUME_OFFSET_UNREADABLE";
    case QueueStallReason::START_OFFSET_UNREADABLE:
      return "START_OFFSET_UNREADABLE";
    case QueueStallReason::UNDECODABLE_RECORD:
      return "UNDECODABLE_RECORD";
  }
  return "UNKNOWN";
}

int QueueStalls::record(const MQMessageQueue& mq, QueueStallReason reason, int64_t offset, int32_t code,
                        const std::string& detail) {
  const int64_t now = UtilAll::currentTimeMillis();
  std::lock_guard<std::mutex> lock(m_mutex);
  QueueStall& stall = m_stalls[mq];
  if (stall.failures == 0 || stall.reason != reason) {
    stall = QueueStall();
    stall.reason = reason;
    stall.firstFailureMillis = now;
  }
  stall.offset = offset;
  stall.code = code;
  stall.detail = detail;
  stall.lastFailureMillis = now;
  return ++stall.failures;
}

int QueueStalls::clear(const MQMessageQueue& mq, QueueStallReason reason) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_stalls.find(mq);
  if (it == m_stalls.end() || it->second.reason != reason) {
    return 0;
  }
  const int failures = it->second.failures;
  m_stalls.erase(it);
  return failures;
}

void QueueStalls::retainOwned(const std::string& topic, const std::set<MQMessageQueue>& kept) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_stalls.begin(); it != m_stalls.end();) {
    if (it->first.getTopic() == topic && kept.count(it->first) == 0) {
      it = m_stalls.erase(it);
    } else {
      ++it;
    }
  }
}

std::map<MQMessageQueue, QueueStall> QueueStalls::snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stalls;
}

bool QueueStalls::empty() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stalls.empty();
}

std::string QueueStalls::toJson(const std::map<MQMessageQueue, QueueStall>& stalls) {
  Json::Value list(Json::arrayValue);
  for (const auto& entry : stalls) {
    Json::Value item(Json::objectValue);
    item["topic"] = entry.first.getTopic();
    item["brokerName"] = entry.first.getBrokerName();
    item["queueId"] = entry.first.getQueueId();
    item["reason"] = queueStallReasonName(entry.second.reason);
    item["offset"] = std::to_string(entry.second.offset);
    item["code"] = entry.second.code;
    item["failures"] = entry.second.failures;
    item["since"] = std::to_string(entry.second.firstFailureMillis);
    item["detail"] = entry.second.detail;
    list.append(item);
  }
  std::string text = RemotingSerializable::toCompactString(list);
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

}  // namespace ostrevia
