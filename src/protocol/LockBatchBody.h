// Bodies of the batch lock and unlock requests of orderly consumption, and of the lock
// response listing the queues the broker locked for this client. Plain values, built and
// read on the thread that sends the request.
#ifndef OSTREVIA_PROTOCOL_LOCKBATCHBODY_H_
#define OSTREVIA_PROTOCOL_LOCKBATCHBODY_H_

#include <json/json.h>

#include <string>
#include <vector>

#include "MQMessageQueue.h"
#include "common/MemoryBlock.h"

namespace ostrevia {

// The batch lock and unlock requests share one layout: group, client id and the queues.
class BatchMQRequestBody {
 public:
  virtual ~BatchMQRequestBody() = default;

  const std::string& getConsumerGroup() const { return m_consumerGroup; }
  void setConsumerGroup(const std::string& consumerGroup) { m_consumerGroup = consumerGroup; }
  const std::string& getClientId() const { return m_clientId; }
  void setClientId(const std::string& clientId) { m_clientId = clientId; }
  std::vector<MQMessageQueue>& getMqSet() { return m_mqSet; }
  // Takes the list by value and swaps it in, so callers can hand over a large set cheaply.
  void setMqSet(std::vector<MQMessageQueue> mqSet) { m_mqSet.swap(mqSet); }

  // Compact JSON; "mqSet" is left out when there are no queues.
  void Encode(std::string& outData);
  Json::Value toJson(const MQMessageQueue& mq) const;

 private:
  std::string m_consumerGroup;
  std::string m_clientId;
  std::vector<MQMessageQueue> m_mqSet;
};

class LockBatchRequestBody : public BatchMQRequestBody {};

class UnlockBatchRequestBody : public BatchMQRequestBody {};

class LockBatchResponseBody {
 public:
  virtual ~LockBatchResponseBody() = default;

  const std::vector<MQMessageQueue>& getLockOKMQSet() const { return m_lockOKMQSet; }
  void setLockOKMQSet(const std::vector<MQMessageQueue>& lockOKMQSet) { m_lockOKMQSet = lockOKMQSet; }

  // Appends the locked queues in the broker's order; a body that does not parse leaves
  // out unchanged. Never throws.
  static void Decode(const MemoryBlock* body, std::vector<MQMessageQueue>& out);

 private:
  std::vector<MQMessageQueue> m_lockOKMQSet;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_LOCKBATCHBODY_H_
