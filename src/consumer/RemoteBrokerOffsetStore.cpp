/*
 * Connects the offset table inherited from OffsetStore with the brokers: reads can fill an entry
 * from a broker, and persist sends an entry back. Only offsets of 0 or more from a broker enter
 * the table. Other outcomes are returned as a status, and a failure is also noted per queue, which
 * lets RebalancePush report why a queue is held back. Both directions find the broker through
 * findBrokerAddress first. A caller giving up a queue must call persist before removeOffset, since
 * persist sends only what the table holds.
 */
#include "consumer/RemoteBrokerOffsetStore.h"

#include <memory>

#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "log/Logging.h"
#include "protocol/CommandHeader.h"

namespace ostrevia {

RemoteBrokerOffsetStore::RemoteBrokerOffsetStore(const std::string& groupName, MQClientFactory* factory)
    : OffsetStore(groupName, factory) {}

RemoteBrokerOffsetStore::~RemoteBrokerOffsetStore() {}

// Nothing is loaded up front; offsets are fetched from the broker queue by queue when they are
// read.
void RemoteBrokerOffsetStore::load() {}

int64_t RemoteBrokerOffsetStore::readOffset(const MQMessageQueue& mq, ReadOffsetType type,
                                            const SessionCredentials& session_credentials) {
  int64_t offset = 0;
  if (answeredFromMemory(mq, type, offset)) {
    return offset;
  }
  try {
    offset = fetchConsumeOffsetFromBroker(mq, session_credentials);
    if (offset < 0) {
      // Not an offset: never cached, or later memory reads would hand it out as one.
      LOG_WARN("broker answered offset %lld for mq:%s", static_cast<long long>(offset), mq.toString().c_str());
      // The broker can report a missing offset in two ways, as this value or as the
      // QUERY_NOT_FOUND error handled below, and both give the same result. Any other negative
      // answer, such as -7, counts as a failed read.
      if (offset == OFFSET_NOT_FOUND) {
        clearReadFailure(mq);
        return OFFSET_NOT_FOUND;
      }
      noteReadFailure(mq, 0, "broker answered offset " + std::to_string(offset));
      return OFFSET_READ_FAILED;
    }
    // A good read ends the earlier failure and caches the offset. With 500 from the broker, a
    // later memory read can give 500, and recordStartOffset then has nothing to add.
    clearReadFailure(mq);
    updateOffset(mq, offset);
    return offset;
  } catch (const MQBrokerException& e) {
    // This handler has to stand before the one for MQException; otherwise a group that has no
    // offset yet would be reported as a failed read and its queue never started.
    if (e.GetError() == QUERY_NOT_FOUND) {
      // The group has no offset for this queue yet: the caller picks the start offset.
      LOG_WARN("no stored offset of group %s for mq:%s: %s", m_groupName.c_str(), mq.toString().c_str(), e.what());
      clearReadFailure(mq);
      return OFFSET_NOT_FOUND;
    }
    // An error code or no answer says nothing about a stored offset: never treat it as none.
    LOG_ERROR("%s", e.what());
    noteReadFailure(mq, e.GetError(), e.what());
    return OFFSET_READ_FAILED;
  } catch (const MQException& e) {
    // Also the client-side failures, such as a broker that no route knows.
    LOG_ERROR("%s", e.what());
    noteReadFailure(mq, e.GetError(), e.what());
    return OFFSET_READ_FAILED;
  } catch (const std::exception& e) {
    LOG_ERROR("%s", e.what());
    // These exceptions carry no broker code, so -1 is noted.
    noteReadFailure(mq, -1, e.what());
    return OFFSET_READ_FAILED;
  }
}

// Works on a copy, so this method does not hold m_lock during the address lookup and the send.
// Using find keeps an offset of 0, which is sent, apart from a missing entry, which is not.
void RemoteBrokerOffsetStore::persist(const MQMessageQueue& mq, const SessionCredentials& session_credentials) {
  std::map<MQMessageQueue, int64_t> offsets = copyOffsetTable();
  auto it = offsets.find(mq);
  if (it != offsets.end()) {
    updateConsumeOffsetToBroker(mq, it->second, session_credentials);
  }
}

void RemoteBrokerOffsetStore::persistAll(const std::vector<MQMessageQueue>& /*mqs*/) {}

void RemoteBrokerOffsetStore::removeOffset(const MQMessageQueue& mq) {
  // Only the in-memory entry goes; the offset on the broker stays and can be read again. Erasing a
  // queue without an entry has no effect.
  std::lock_guard<std::mutex> lock(m_lock);
  m_offsetTable.erase(mq);
}

std::string RemoteBrokerOffsetStore::findBrokerAddress(const MQMessageQueue& mq,
                                                       const SessionCredentials& session_credentials) {
  // The first lookup uses the routes already known. Only when it finds nothing is the topic's
  // route fetched from the name server, followed by one more lookup, so the usual call costs no
  // route request.
  std::unique_ptr<FindBrokerResult> found = m_clientFactory->findBrokerAddressInAdmin(mq.getBrokerName());
  if (!found) {
    m_clientFactory->updateTopicRouteInfoFromNameServer(mq.getTopic(), session_credentials, false);
    found = m_clientFactory->findBrokerAddressInAdmin(mq.getBrokerName());
  }
  return found ? found->brokerAddr : std::string();
}

int64_t RemoteBrokerOffsetStore::fetchConsumeOffsetFromBroker(const MQMessageQueue& mq,
                                                              const SessionCredentials& session_credentials) {
  const std::string address = findBrokerAddress(mq, session_credentials);
  if (address.empty()) {
    LOG_ERROR("The broker not exist when fetchConsumeOffsetFromBroker");
    // readOffset catches this and returns OFFSET_READ_FAILED, so an unknown broker holds the queue
    // back instead of looking like a first start.
    THROW_MQEXCEPTION(MQClientException, "The broker not exist", -1);
  }
  // Created only once the address is known, so the early exit leaves nothing behind. The API call
  // receives the raw pointer, and this method does not free it.
  QueryConsumerOffsetRequestHeader* header = new QueryConsumerOffsetRequestHeader();
  header->consumerGroup = m_groupName;
  header->topic = mq.getTopic();
  header->queueId = mq.getQueueId();
  return m_clientFactory->getMQClientAPIImpl()->queryConsumerOffset(address, header, BROKER_CALL_TIMEOUT_MS,
                                                                    session_credentials);
}

void RemoteBrokerOffsetStore::updateConsumeOffsetToBroker(const MQMessageQueue& mq, int64_t offset,
                                                          const SessionCredentials& session_credentials) {
  try {
    // The lookup is inside the try block because it may refresh the route, and a failure there
    // must not reach the rebalance or the persist timer.
    const std::string address = findBrokerAddress(mq, session_credentials);
    if (address.empty()) {
      LOG_WARN("The broker not exist");
      // The table entry is not touched here, so a later persist can send the offset if the entry
      // is still there.
      return;
    }
    UpdateConsumerOffsetRequestHeader* header = new UpdateConsumerOffsetRequestHeader();
    header->consumerGroup = m_groupName;
    header->topic = mq.getTopic();
    header->queueId = mq.getQueueId();
    header->commitOffset = offset;
    LOG_INFO("oneway updateConsumeOffsetToBroker of mq:%s, its offset is:%lld", mq.toString().c_str(),
             static_cast<long long>(offset));
    // One-way means no answer is awaited: a normal return says the request was passed on, not that
    // the broker has stored the offset.
    m_clientFactory->getMQClientAPIImpl()->updateConsumerOffsetOneway(address, header, BROKER_CALL_TIMEOUT_MS,
                                                                      session_credentials);
  } catch (const std::exception& e) {
    // Persisting runs on timers and at shutdown: a failure is logged and the next persist retries.
    LOG_ERROR("updateConsumeOffsetToBroker error: %s", e.what());
  }
}

}  // namespace ostrevia
