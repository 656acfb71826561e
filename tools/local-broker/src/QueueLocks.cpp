/*
 * Grants, renews and releases queue locks held by a client on behalf of a group. Expiry is judged
 * when an entry is looked at, in handleLock and holder, so no timer runs and an expired entry
 * stays in the map until it is replaced, unlocked or cleared.
 */
#include "QueueLocks.h"

#include "BrokerRules.h"
#include "Reply.h"

namespace ostrevia {
namespace localbroker {

Command QueueLocks::handleLock(const Command& request) {
  Json::Value body;
  if (!parseBody(request.body, body)) throw BadRequest("lock body is not a JSON object");
  const std::string group = body["consumerGroup"].asString();
  const std::string clientId = body["clientId"].asString();
  if (group.empty() || clientId.empty()) throw BadRequest("lock body without \"consumerGroup\" or \"clientId\"");
  Json::Value granted(Json::arrayValue);
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& mq : body["mqSet"]) {
      const LockKey key(group, mq["topic"].asString(), mq["queueId"].asInt());
      auto it = m_locks.find(key);
      // Only a live lock of another client blocks the grant. With an expiry of 30 s, a rival is
      // refused at 29 s and granted at exactly 30 s. Refused queues are simply left out of the
      // answer.
      if (it != m_locks.end() && it->second.clientId != clientId && now - it->second.since < m_expiry) continue;
      // Covers a first grant, a takeover and a renewal, which restarts the expiry time.
      m_locks[key] = QueueLock{clientId, now};
      granted.append(mq);
    }
  }
  Json::Value out(Json::objectValue);
  out["lockOKMQSet"] = granted;
  return successResponse(compactJson(out));
}

Command QueueLocks::handleUnlock(const Command& request) {
  Json::Value body;
  if (!parseBody(request.body, body)) throw BadRequest("unlock body is not a JSON object");
  const std::string group = body["consumerGroup"].asString();
  const std::string clientId = body["clientId"].asString();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& mq : body["mqSet"]) {
      auto it = m_locks.find(LockKey(group, mq["topic"].asString(), mq["queueId"].asInt()));
      // A client can release only its own locks; other entries are skipped and the answer is still
      // success.
      if (it != m_locks.end() && it->second.clientId == clientId) m_locks.erase(it);
    }
  }
  return successResponse();
}

std::optional<std::string> QueueLocks::holder(const std::string& group, const std::string& topic, int queueId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_locks.find(LockKey(group, topic, queueId));
  if (it == m_locks.end() || Clock::now() - it->second.since >= m_expiry) return std::nullopt;
  return it->second.clientId;
}

void QueueLocks::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_locks.clear();
}

}  // namespace localbroker
}  // namespace ostrevia
