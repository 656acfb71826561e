// The offset store of clustering consumers: offsets live on the broker that owns each queue.
// Reads of the durable offset ask the broker (code 14, 5 s time-out) and cache the answer;
// persist sends one queue's offset one-way (code 15). Broker failures never leave the store
// as exceptions: reads answer OFFSET_NOT_FOUND or OFFSET_READ_FAILED, writes are logged.
// Threads and locks: those of OffsetStore (docs/THREADS.md, "Push consumer").
#ifndef OSTREVIA_CONSUMER_REMOTEBROKEROFFSETSTORE_H_
#define OSTREVIA_CONSUMER_REMOTEBROKEROFFSETSTORE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "consumer/OffsetStore.h"

namespace ostrevia {

class RemoteBrokerOffsetStore : public OffsetStore {
 public:
  // The broker's answer to a query for a group that has stored no offset for the queue.
  static const int QUERY_NOT_FOUND = 22;
  static const int BROKER_CALL_TIMEOUT_MS = 5000;

  RemoteBrokerOffsetStore(const std::string& groupName, MQClientFactory* factory);
  ~RemoteBrokerOffsetStore() override;

  void load() override;
  // READ_STORE (and READ_MEMORY_THEN_STORE without an entry): only the broker's explicit
  // "no stored offset" answer gives OFFSET_NOT_FOUND; an error code, no answer or an
  // unknown broker give OFFSET_READ_FAILED, so a caller never mistakes a failed read for a
  // first start and skips messages.
  int64_t readOffset(const MQMessageQueue& mq, ReadOffsetType type,
                     const SessionCredentials& session_credentials) override;
  // Sends mq's in-memory offset; a queue without an entry sends nothing.
  void persist(const MQMessageQueue& mq, const SessionCredentials& session_credentials) override;
  // Nothing: clustering persists queue by queue.
  void persistAll(const std::vector<MQMessageQueue>& mqs) override;
  void removeOffset(const MQMessageQueue& mq) override;

  // Raises MQClientException when no broker address is known, MQBrokerException when the
  // broker answers an error or nothing.
  int64_t fetchConsumeOffsetFromBroker(const MQMessageQueue& mq, const SessionCredentials& session_credentials);
  // Logs failures and never raises.
  void updateConsumeOffsetToBroker(const MQMessageQueue& mq, int64_t offset,
                                   const SessionCredentials& session_credentials);

 private:
  // The admin address of mq's broker, refreshing the topic's route once when unknown; "" when
  // still unknown.
  std::string findBrokerAddress(const MQMessageQueue& mq, const SessionCredentials& session_credentials);
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_REMOTEBROKEROFFSETSTORE_H_
