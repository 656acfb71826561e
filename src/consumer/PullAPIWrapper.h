// What every pull of a push consumer shares: the broker to pull each queue from (the id the
// broker last suggested), the pull request header handed to the client API, and the turning
// of a raw pull response into decoded messages filtered by tag.
// Owns: the table of suggested broker ids; the client factory is not owned.
// Called from: pull task threads (pullKernelImpl, processPullResult of synchronous pulls) and
// network pool threads (processPullResult of asynchronous pulls), for several queues at once.
// m_lock guards m_suggestedBrokerTable. Locks: docs/THREADS.md, "Push consumer".
#ifndef OSTREVIA_CONSUMER_PULLAPIWRAPPER_H_
#define OSTREVIA_CONSUMER_PULLAPIWRAPPER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "AsyncCallback.h"
#include "MQMessageQueue.h"
#include "PullResult.h"
#include "SessionCredentials.h"
#include "common/AsyncCallbackWrap.h"
#include "consumer/SubscriptionData.h"

namespace ostrevia {

class MQClientFactory;

class PullAPIWrapper : public PullResultProcessor {
 public:
  PullAPIWrapper(MQClientFactory* mqClientFactory, const std::string& consumerGroup);
  ~PullAPIWrapper() override;

  PullAPIWrapper(const PullAPIWrapper&) = delete;
  PullAPIWrapper& operator=(const PullAPIWrapper&) = delete;

  void updatePullFromWhichNode(const MQMessageQueue& mq, int brokerId);
  // The broker id last suggested for mq, 0 (the master) when none was.
  int recalculatePullFromWhichNode(const MQMessageQueue& mq);

  // Sends one pull request. communicationMode 0 (synchronous): the PullResultExt the client
  // API built (the caller deletes it), or null when no usable response came. 1 (asynchronous):
  // null at once; the outcome reaches pullCallback on a network thread, and pArg must point to
  // an AsyncPullContext. MQClientException "The broker not exist" when no address is known
  // for the queue's broker after one route refresh; the client API's exceptions pass through.
  PullResult* pullKernelImpl(const MQMessageQueue& mq, std::string subExpression, int64_t subVersion,
                             int64_t offset, int maxNums, int sysFlag, int64_t commitOffset,
                             int brokerSuspendMaxTimeMillis, int timeoutMillis, int communicationMode,
                             PullCallback* pullCallback, const SessionCredentials& sessionCredentials,
                             void* pArg = nullptr);

  // Records the suggested broker id, then, for FOUND, decodes the stored-record batch and keeps
  // the messages whose tag the subscription holds (all of them when it holds none or
  // subscriptionData is null). pullResult must be a PullResultExt; it is read, not deleted.
  // A record that cannot be decoded ends the batch: the result holds the records before it
  // and says why in undecodableReason (see PullResult). MQClientException for a null result
  // and for a batch or offsets that cannot be trusted (messages of another queue, offsets out
  // of order or past nextBeginOffset, a negative nextBeginOffset, FOUND without records): the
  // caller pulls the same offset again.
  PullResult processPullResult(const MQMessageQueue& mq, PullResult* pullResult,
                               SubscriptionData* subscriptionData) override;

 private:
  MQClientFactory* m_MQClientFactory;  // not owned
  const std::string m_consumerGroup;
  std::mutex m_lock;
  std::map<MQMessageQueue, int> m_suggestedBrokerTable;  // guarded by m_lock
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_PULLAPIWRAPPER_H_
