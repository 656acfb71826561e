// Decides which queues of each subscribed topic this consumer owns and keeps one process
// queue (PullRequest) per queue it ever owned: newly owned queues start pulling at the
// offset the store gives, lost ones are dropped (their requests stay in the table and are
// resumed when the queue comes back). Also takes and releases broker locks of queues for
// orderly consumption.
// Owns: the subscriptions, the process queues and the allocation strategy. The consumer and
// the client factory are not owned.
// Called from: the client factory's "ConsumerTimer" thread (the periodic pass, persisting,
// and the pass a broker's member change asks for) and the thread that starts the consumer
// (doRebalance); the thread that applies a fetched route (setTopicSubscribeInfo); pull and
// consume threads (getSubscriptionData, getPullRequest, getPullRequestTable, lock).
// m_rebalanceMutex serialises whole passes; m_topicLock guards m_topicSubscribeInfo and
// m_pullRequestTableLock guards m_pullRequestTable. m_subscriptionData is written only while
// the consumer starts and read without a lock afterwards.
// Locks: docs/THREADS.md, "Push consumer".
#ifndef OSTREVIA_CONSUMER_REBALANCE_H_
#define OSTREVIA_CONSUMER_REBALANCE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MQConsumer.h"
#include "MQMessageQueue.h"
#include "consumer/AllocateMQStrategy.h"
#include "consumer/SubscriptionData.h"

namespace ostrevia {

class MQClientFactory;
class OffsetStore;
class PullRequest;

class Rebalance {
 public:
  Rebalance(MQConsumer* consumer, MQClientFactory* factory);
  virtual ~Rebalance();
  Rebalance(const Rebalance&) = delete;
  Rebalance& operator=(const Rebalance&) = delete;

  virtual void messageQueueChanged(const std::string& topic, std::vector<MQMessageQueue>& mqAll,
                                   std::vector<MQMessageQueue>& allocated) = 0;
  virtual void removeUnnecessaryMessageQueue(const MQMessageQueue& mq) = 0;
  // The start offset of a newly owned queue; negative: do not start it now.
  virtual int64_t computePullFromWhere(const MQMessageQueue& mq) = 0;
  // Drops, resumes and creates the topic's process queues to match mqs; true when any changed.
  virtual bool updateRequestTableInRebalance(const std::string& topic, std::vector<MQMessageQueue>& mqs) = 0;

  // One pass over every subscribed topic; failures are logged and end the pass.
  void doRebalance();
  void persistConsumerOffset();
  void persistConsumerOffsetByResetOffset();

  // Takes ownership; a null data is ignored and a second one for a topic is deleted.
  void setSubscriptionData(const std::string& topic, SubscriptionData* data);
  SubscriptionData* getSubscriptionData(const std::string& topic);
  std::map<std::string, SubscriptionData*>& getSubscriptionInner();

  // Stored only for subscribed topics.
  void setTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& mqs);
  bool getTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& out);

  std::map<MQMessageQueue, PullRequest*> getPullRequestTable();
  PullRequest* getPullRequest(MQMessageQueue mq);
  // Takes ownership of request; replacing an entry deletes the old request.
  void addPullRequest(MQMessageQueue mq, PullRequest* request);
  // Empties the table and hands its requests to the caller (for requests that must outlive
  // the rebalance).
  std::map<MQMessageQueue, PullRequest*> takePullRequestTable();

  // Broker locks for orderly consumption.
  bool lock(MQMessageQueue mq);
  void unlock(MQMessageQueue mq);
  void lockAll();
  void unlockAll(bool oneWay);

 protected:
  // The consumer's offset store, null when there is none yet.
  OffsetStore* getOffsetStore();

  std::map<std::string, SubscriptionData*> m_subscriptionData;  // owned
  std::mutex m_topicLock;
  std::map<std::string, std::vector<MQMessageQueue>> m_topicSubscribeInfo;  // guarded by m_topicLock
  std::mutex m_pullRequestTableLock;
  std::map<MQMessageQueue, PullRequest*> m_pullRequestTable;  // owned; guarded by m_pullRequestTableLock
  AllocateMQStrategy* m_allocateStrategy;                     // owned
  MQConsumer* m_consumer;                                     // not owned
  MQClientFactory* m_clientFactory;                           // not owned

 private:
  void rebalanceByTopic(const std::string& topic);
  // The queues that have a pull request, copied under m_pullRequestTableLock; the dropped
  // ones only when withDropped is set.
  std::vector<MQMessageQueue> pullRequestQueues(bool withDropped);
  std::mutex m_rebalanceMutex;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_REBALANCE_H_
