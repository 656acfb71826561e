#include "consumer/PullAPIWrapper.h"

#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "consumer/PullResultExt.h"
#include "consumer/PullSysFlag.h"
#include "log/Logging.h"
#include "message/MQDecoder.h"
#include "protocol/CommandHeader.h"

namespace ostrevia {

namespace {

// Logged here, once, so that every caller's retry of the same offset has its cause on record.
[[noreturn]] void refuseResult(const MQMessageQueue& mq, const std::string& why) {
  const std::string text = "pull result of " + mq.toString() + " refused: " + why;
  LOG_ERROR("%s", text.c_str());
  THROW_MQEXCEPTION(MQClientException, text, -1);
}

// The broker's batch is trusted only when every record belongs to the pulled queue and the
// offsets run forward, below the offset the next pull starts from: anything else would hand
// a message of another queue on, or move the consume offset to where no message was seen.
void checkFoundBatch(const MQMessageQueue& mq, const PullResult& result, const std::vector<MQMessageExt>& msgs) {
  int64_t previous = -1;
  for (const MQMessageExt& msg : msgs) {
    if (msg.getTopic() != mq.getTopic() || msg.getQueueId() != mq.getQueueId()) {
      refuseResult(mq, "message at queue offset " + std::to_string(msg.getQueueOffset()) + " belongs to topic " +
                           msg.getTopic() + " queue " + std::to_string(msg.getQueueId()));
    }
    if (msg.getQueueOffset() <= previous) {
      refuseResult(mq, "queue offset " + std::to_string(msg.getQueueOffset()) + " follows " +
                           std::to_string(previous));
    }
    previous = msg.getQueueOffset();
  }
  if (previous >= result.nextBeginOffset) {
    refuseResult(mq, "queue offset " + std::to_string(previous) + " is not below nextBeginOffset " +
                         std::to_string(result.nextBeginOffset));
  }
}

}  // namespace

PullAPIWrapper::PullAPIWrapper(MQClientFactory* mqClientFactory, const std::string& consumerGroup)
    : m_MQClientFactory(mqClientFactory), m_consumerGroup(consumerGroup) {}

PullAPIWrapper::~PullAPIWrapper() { m_MQClientFactory = nullptr; }

void PullAPIWrapper::updatePullFromWhichNode(const MQMessageQueue& mq, int brokerId) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_suggestedBrokerTable[mq] = brokerId;
}

int PullAPIWrapper::recalculatePullFromWhichNode(const MQMessageQueue& mq) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_suggestedBrokerTable.find(mq);
  return it == m_suggestedBrokerTable.end() ? 0 : it->second;
}

PullResult* PullAPIWrapper::pullKernelImpl(const MQMessageQueue& mq, std::string subExpression, int64_t subVersion,
                                           int64_t offset, int maxNums, int sysFlag, int64_t commitOffset,
                                           int brokerSuspendMaxTimeMillis, int timeoutMillis, int communicationMode,
                                           PullCallback* pullCallback, const SessionCredentials& sessionCredentials,
                                           void* pArg) {
  // Without its context an asynchronous completion could not filter the batch and would end
  // the queue's pulls without a word: refuse before anything is sent.
  if (communicationMode == COMMUNICATION_MODE_ASYNC && (pArg == nullptr || pullCallback == nullptr)) {
    THROW_MQEXCEPTION(MQClientException, "asynchronous pull of " + mq.toString() + " without callback or context",
                      -1);
  }

  std::unique_ptr<FindBrokerResult> found(
      m_MQClientFactory->findBrokerAddressInSubscribe(mq.getBrokerName(), recalculatePullFromWhichNode(mq), false));
  if (!found) {
    m_MQClientFactory->updateTopicRouteInfoFromNameServer(mq.getTopic(), sessionCredentials, false);
    found = m_MQClientFactory->findBrokerAddressInSubscribe(mq.getBrokerName(), recalculatePullFromWhichNode(mq),
                                                            false);
  }
  if (!found) {
    THROW_MQEXCEPTION(MQClientException, "The broker not exist", -1);
  }

  // Only a master commits consume offsets.
  if (found->slave) sysFlag = PullSysFlag::clearCommitOffsetFlag(sysFlag);

  PullMessageRequestHeader* header = new PullMessageRequestHeader();
  header->consumerGroup = m_consumerGroup;
  header->topic = mq.getTopic();
  header->queueId = mq.getQueueId();
  header->queueOffset = offset;
  header->maxMsgNums = maxNums;
  header->sysFlag = sysFlag;
  header->commitOffset = commitOffset;
  header->suspendTimeoutMillis = brokerSuspendMaxTimeMillis;
  header->subscription = subExpression;
  header->subVersion = subVersion;

  // The client API owns the header from here on, also when it throws.
  return m_MQClientFactory->getMQClientAPIImpl()->pullMessage(found->brokerAddr, header, timeoutMillis,
                                                             communicationMode, pullCallback, pArg,
                                                             sessionCredentials);
}

PullResult PullAPIWrapper::processPullResult(const MQMessageQueue& mq, PullResult* pullResult,
                                             SubscriptionData* subscriptionData) {
  if (pullResult == nullptr) {
    THROW_MQEXCEPTION(MQClientException, "The pullResult NULL of" + mq.toString(), -1);
  }
  PullResultExt* raw = dynamic_cast<PullResultExt*>(pullResult);
  if (raw == nullptr) {
    refuseResult(mq, "not a pull response");
  }

  // A negative id names no broker: the master it is.
  updatePullFromWhichNode(mq, raw->suggestWhichBrokerId < 0 ? 0 : raw->suggestWhichBrokerId);

  if (raw->nextBeginOffset < 0) {
    refuseResult(mq, "negative nextBeginOffset " + std::to_string(raw->nextBeginOffset));
  }
  if (raw->pullStatus != FOUND) {
    return PullResult(raw->pullStatus, raw->nextBeginOffset, raw->minOffset, raw->maxOffset);
  }

  std::vector<MQMessageExt> decoded;
  std::string undecodable;
  // The records before a bad one are good and are handed on; the queue stops at the bad one.
  try {
    MQDecoder::decodes(&raw->rawBody, decoded);
  } catch (const MQException& e) {
    undecodable = e.what();
  } catch (const std::exception& e) {
    // Only inflating a compressed body raises anything else (zlib's errors).
    int64_t at = 0;
    for (const MQMessageExt& msg : decoded) at += msg.getStoreSize();
    undecodable = "stored message at byte " + std::to_string(at) + ": compressed body does not inflate: " + e.what();
  }
  if (decoded.empty() && undecodable.empty()) {
    refuseResult(mq, "FOUND without messages");
  }
  if (!decoded.empty()) checkFoundBatch(mq, *raw, decoded);
  // One past the last record read, so that the next pull starts at the bad record (and
  // re-fetches nothing before it); -1: the bad record came first, where this pull began.
  const int64_t nextBeginOffset =
      undecodable.empty() ? raw->nextBeginOffset : (decoded.empty() ? -1 : decoded.back().getQueueOffset() + 1);

  // The broker filters by tag code only, and different tags may share a code: the tag text
  // decides here.
  const bool filter = subscriptionData != nullptr && !subscriptionData->getTagsSet().empty();
  std::vector<MQMessageExt> kept;
  kept.reserve(decoded.size());
  // Arrival, for the hand-off delay the delivery tracing reports.
  const int64_t receivedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
  for (MQMessageExt& msg : decoded) {
    msg.setReceivedAtMicros(receivedAt);
    if (!filter || subscriptionData->containTag(msg.getTags())) {
      kept.push_back(std::move(msg));
    }
  }
  // Moved rather than copied: the bodies may add up to megabytes.
  PullResult result(raw->pullStatus, nextBeginOffset, raw->minOffset, raw->maxOffset);
  result.foundMessages = std::move(kept);
  result.undecodableReason = undecodable;
  return result;
}

}  // namespace ostrevia
