/*
 * Runs the rebalance pass and the broker locking that subclasses build on. A pass walks the
 * subscriptions, takes each topic's queue list as last stored by setTopicSubscribeInfo, works out
 * this consumer's share and hands it to updateRequestTableInRebalance, which changes the process
 * queues. In broadcasting the share is the whole list; in clustering it comes from the sorted
 * queues and sorted consumer ids. The lock and unlock methods record their outcome on the
 * PullRequest found in the table, so a queue must be entered there before it is locked. Loops over
 * the table work on copies, leaving the table lock free during broker and store calls.
 */
#include "consumer/Rebalance.h"

#include <algorithm>

#include "DefaultMQPushConsumer.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "MQClientAPIImpl.h"
#include "common/UtilAll.h"
#include "consumer/AllocateMQAveragely.h"
#include "consumer/OffsetStore.h"
#include "consumer/PullRequest.h"
#include "log/Logging.h"
#include "protocol/LockBatchBody.h"

namespace ostrevia {

namespace {

// Time limit handed to each lock or unlock request. Groups are handled one after another, so three
// silent brokers can hold up lockAll for about 3 seconds in these requests alone.
const int LOCK_TIMEOUT_MILLIS = 1000;

}  // namespace

Rebalance::Rebalance(MQConsumer* consumer, MQClientFactory* factory)
    : m_allocateStrategy(new AllocateMQAveragely()), m_consumer(consumer), m_clientFactory(factory) {}

// Takes no lock, so no other thread may still be using the object. Requests handed out by
// takePullRequestTable are no longer in the table and survive this.
Rebalance::~Rebalance() {
  for (auto& entry : m_subscriptionData) {
    delete entry.second;
  }
  m_subscriptionData.clear();
  for (auto& entry : m_pullRequestTable) {
    delete entry.second;
  }
  m_pullRequestTable.clear();
  delete m_allocateStrategy;
}

// Null for a consumer that is not a push consumer, which makes both persist methods do nothing.
OffsetStore* Rebalance::getOffsetStore() {
  DefaultMQPushConsumer* consumer = dynamic_cast<DefaultMQPushConsumer*>(m_consumer);
  return consumer == nullptr ? nullptr : consumer->getOffsetStore();
}

void Rebalance::doRebalance() {
  // Not recursive: nothing reached from a pass, including the subclass overrides, may call
  // doRebalance again.
  std::lock_guard<std::mutex> pass(m_rebalanceMutex);
  LOG_DEBUG("start doRebalance");
  try {
    // The try surrounds the loop, not its body: with topics A, B and C, an exception at B keeps
    // the changes made for A and leaves C to the next pass.
    for (auto& entry : m_subscriptionData) {
      rebalanceByTopic(entry.first);
    }
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
  }
}

void Rebalance::rebalanceByTopic(const std::string& topic) {
  LOG_INFO("current topic is:%s", topic.c_str());
  std::vector<MQMessageQueue> mqAll;
  // False means no queue list was ever stored for the topic, which is skipped quietly; a stored
  // but empty list goes on to the check below.
  if (!getTopicSubscribeInfo(topic, mqAll)) {
    return;
  }
  // A retry topic may have no queues; it goes on with the empty list, so queues held earlier are
  // still dropped.
  if (mqAll.empty() && !UtilAll::startsWith_retry(topic)) {
    THROW_MQEXCEPTION(MQClientException, "doRebalance the topic is empty", -1);
  }
  switch (m_consumer->getMessageModel()) {
    case BROADCASTING: {
      // Every consumer takes all queues in broadcasting, so the full list serves as the share and
      // no consumer ids are fetched.
      if (updateRequestTableInRebalance(topic, mqAll)) {
        messageQueueChanged(topic, mqAll, mqAll);
      }
      break;
    }
    case CLUSTERING: {
      std::vector<std::string> cidAll;
      m_clientFactory->findConsumerIds(topic, m_consumer->getGroupName(), cidAll,
                                       m_consumer->getSessionCredentials());
      // This consumer should be among the ids itself, so an empty list is treated as a failed
      // lookup. Throwing keeps the current queues instead of dropping them on bad data.
      if (cidAll.empty()) {
        THROW_MQEXCEPTION(MQClientException, "doRebalance the cidAll is empty", -1);
      }
      for (const std::string& cid : cidAll) {
        LOG_INFO("client id:%s of topic:%s", cid.c_str(), topic.c_str());
      }
      // Every consumer of the group sorts alike, so the shares fit together.
      std::sort(mqAll.begin(), mqAll.end());
      std::sort(cidAll.begin(), cidAll.end());
      std::vector<MQMessageQueue> allocated;
      try {
        m_allocateStrategy->allocate(m_consumer->getMQClientId(), mqAll, cidAll, allocated);
      } catch (MQException& e) {
        // Rethrown before the table is touched, so a failed allocation leaves the queues as they
        // were.
        THROW_MQEXCEPTION(MQClientException, "allocate error", -1);
      }
      for (const MQMessageQueue& mq : allocated) {
        LOG_INFO("allocate mq:%s", mq.toString().c_str());
      }
      if (updateRequestTableInRebalance(topic, allocated)) {
        messageQueueChanged(topic, mqAll, allocated);
      }
      break;
    }
    default:
      break;
  }
}

void Rebalance::persistConsumerOffset() {
  OffsetStore* store = getOffsetStore();
  if (store == nullptr) {
    return;
  }
  // The list is a copy, so the store calls below run without the table lock. Dropped queues are
  // left out, as their offsets may already be advanced by another owner.
  std::vector<MQMessageQueue> mqs = pullRequestQueues(false);
  if (m_consumer->getMessageModel() == BROADCASTING) {
    store->persistAll(mqs);
  } else {
    for (const MQMessageQueue& mq : mqs) {
      store->persist(mq, m_consumer->getSessionCredentials());
    }
  }
}

void Rebalance::persistConsumerOffsetByResetOffset() {
  OffsetStore* store = getOffsetStore();
  if (store == nullptr) {
    return;
  }
  // Unlike persistConsumerOffset, this includes dropped queues and persists one by one in either
  // message model.
  std::vector<MQMessageQueue> mqs = pullRequestQueues(true);
  for (const MQMessageQueue& mq : mqs) {
    store->persist(mq, m_consumer->getSessionCredentials());
  }
}

void Rebalance::setSubscriptionData(const std::string& topic, SubscriptionData* data) {
  if (data == nullptr) {
    return;
  }
  // The first subscription of a topic wins. After this call the caller must not use its own
  // pointer, which may be deleted, but ask getSubscriptionData.
  if (m_subscriptionData.find(topic) == m_subscriptionData.end()) {
    m_subscriptionData[topic] = data;
  } else {
    delete data;
  }
}

SubscriptionData* Rebalance::getSubscriptionData(const std::string& topic) {
  auto it = m_subscriptionData.find(topic);
  return it == m_subscriptionData.end() ? nullptr : it->second;
}

std::map<std::string, SubscriptionData*>& Rebalance::getSubscriptionInner() { return m_subscriptionData; }

void Rebalance::setTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& mqs) {
  if (m_subscriptionData.find(topic) == m_subscriptionData.end()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_topicLock);
    m_topicSubscribeInfo[topic] = mqs;
  }
  for (const MQMessageQueue& mq : mqs) {
    LOG_DEBUG("topic [%s] has :%s", topic.c_str(), mq.toString().c_str());
  }
}

bool Rebalance::getTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& out) {
  std::lock_guard<std::mutex> lock(m_topicLock);
  auto it = m_topicSubscribeInfo.find(topic);
  if (it == m_topicSubscribeInfo.end()) {
    return false;
  }
  // Copied out, so rebalanceByTopic can sort its list without changing the stored one. When false
  // is returned, out is left untouched.
  out = it->second;
  return true;
}

std::vector<MQMessageQueue> Rebalance::pullRequestQueues(bool withDropped) {
  std::vector<MQMessageQueue> mqs;
  std::lock_guard<std::mutex> lock(m_pullRequestTableLock);
  for (const auto& entry : m_pullRequestTable) {
    if (entry.second != nullptr && (withDropped || !entry.second->isDroped())) {
      mqs.push_back(entry.first);
    }
  }
  return mqs;
}

// The map is a copy but the pointers are not: the requests still belong to the table, and a caller
// must not delete them.
std::map<MQMessageQueue, PullRequest*> Rebalance::getPullRequestTable() {
  std::lock_guard<std::mutex> lock(m_pullRequestTableLock);
  return m_pullRequestTable;
}

PullRequest* Rebalance::getPullRequest(MQMessageQueue mq) {
  std::lock_guard<std::mutex> lock(m_pullRequestTableLock);
  auto it = m_pullRequestTable.find(mq);
  return it == m_pullRequestTable.end() ? nullptr : it->second;
}

void Rebalance::addPullRequest(MQMessageQueue mq, PullRequest* request) {
  PullRequest* replaced = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_pullRequestTableLock);
    // For a new queue the slot starts as null, and deleting null below does nothing. Adding the
    // request already stored leaves replaced null, so it is not deleted.
    PullRequest*& slot = m_pullRequestTable[mq];
    if (slot != request) {
      replaced = slot;
    }
    slot = request;
  }
  // Deleted after the lock is released; no thread may still hold the old pointer by then.
  delete replaced;
}

std::map<MQMessageQueue, PullRequest*> Rebalance::takePullRequestTable() {
  std::map<MQMessageQueue, PullRequest*> taken;
  std::lock_guard<std::mutex> lock(m_pullRequestTableLock);
  taken.swap(m_pullRequestTable);
  return taken;
}

// Asks the broker for one queue and returns true only if it was granted and has a request in the
// table. A failed lookup, a refusal or an MQException all give false, so callers need handle only
// one kind of failure.
bool Rebalance::lock(MQMessageQueue mq) {
  try {
    // Id 0 is the master, the broker that is asked for locks.
    std::unique_ptr<FindBrokerResult> broker =
        m_clientFactory->findBrokerAddressInSubscribe(mq.getBrokerName(), 0, true);
    if (!broker) {
      return false;
    }
    LockBatchRequestBody body;
    body.setConsumerGroup(m_consumer->getGroupName());
    body.setClientId(m_consumer->getMQClientId());
    body.getMqSet().push_back(mq);
    LOG_DEBUG("try to lock mq:%s", mq.toString().c_str());
    std::vector<MQMessageQueue> granted;
    m_clientFactory->getMQClientAPIImpl()->lockBatchMQ(broker->brokerAddr, &body, granted, LOCK_TIMEOUT_MILLIS,
                                                       m_consumer->getSessionCredentials());
    if (granted.empty()) {
      LOG_ERROR("lock mq on broker:%s failed", broker->brokerAddr.c_str());
      return false;
    }
    bool locked = false;
    for (const MQMessageQueue& grantedMq : granted) {
      PullRequest* request = getPullRequest(grantedMq);
      if (request != nullptr) {
        LOG_INFO("lock success of mq:%s", grantedMq.toString().c_str());
        request->setLocked(true);
        // Starts the age that isLockExpired checks; the flag alone does not keep a lock valid.
        request->setLastLockTimestamp(UtilAll::currentTimeMillis());
        locked = true;
      } else {
        LOG_ERROR("lock fails of mq:%s", grantedMq.toString().c_str());
      }
    }
    return locked;
  } catch (MQException& e) {
    LOG_ERROR("lock fails of mq:%s", mq.toString().c_str());
    return false;
  }
}

void Rebalance::unlock(MQMessageQueue mq) {
  try {
    std::unique_ptr<FindBrokerResult> broker =
        m_clientFactory->findBrokerAddressInSubscribe(mq.getBrokerName(), 0, true);
    if (!broker) {
      return;
    }
    UnlockBatchRequestBody body;
    body.setClientId(m_consumer->getMQClientId());
    body.setConsumerGroup(m_consumer->getGroupName());
    body.getMqSet().push_back(mq);
    m_clientFactory->getMQClientAPIImpl()->unlockBatchMQ(broker->brokerAddr, &body, LOCK_TIMEOUT_MILLIS,
                                                         m_consumer->getSessionCredentials());
    // Reached only if the broker call did not throw; after an exception the locked flag stays as
    // it was.
    PullRequest* request = getPullRequest(mq);
    if (request != nullptr) {
      LOG_INFO("unlock success of mq:%s", mq.toString().c_str());
      request->setLocked(false);
    } else {
      LOG_ERROR("unlock fails of mq:%s", mq.toString().c_str());
    }
  } catch (MQException& e) {
    LOG_ERROR("unlock fails of mq:%s", mq.toString().c_str());
  }
}

// Renews the locks of all queues in use. A lock granted at 0 s and renewed at 20 s never reaches
// the 30 s limit; if that renewal fails, it counts as expired from 30 s until a later one
// succeeds.
void Rebalance::lockAll() {
  std::map<std::string, std::vector<MQMessageQueue>> byBrokerAndTopic;
  for (const auto& entry : getPullRequestTable()) {
    // Dropped queues are skipped, so a queue given up does not have its lock renewed here.
    if (entry.second != nullptr && !entry.second->isDroped()) {
      byBrokerAndTopic[entry.first.getBrokerName() + entry.first.getTopic()].push_back(entry.first);
    }
  }
  LOG_INFO("LockAll %zu broker mqs", byBrokerAndTopic.size());
  for (auto& group : byBrokerAndTopic) {
    // Inside the loop, so a failing broker costs only its own group and the others are still
    // locked.
    try {
      std::unique_ptr<FindBrokerResult> broker =
          m_clientFactory->findBrokerAddressInSubscribe(group.second.front().getBrokerName(), 0, true);
      if (!broker) {
        continue;
      }
      LockBatchRequestBody body;
      body.setClientId(m_consumer->getMQClientId());
      body.setConsumerGroup(m_consumer->getGroupName());
      body.setMqSet(group.second);
      LOG_INFO("try to lock:%zu mqs of broker:%s", group.second.size(), group.first.c_str());
      std::vector<MQMessageQueue> granted;
      m_clientFactory->getMQClientAPIImpl()->lockBatchMQ(broker->brokerAddr, &body, granted, LOCK_TIMEOUT_MILLIS,
                                                         m_consumer->getSessionCredentials());
      // Only granted queues are updated. One that was asked for but refused keeps its old flag and
      // time, and ends by expiry.
      for (const MQMessageQueue& grantedMq : granted) {
        PullRequest* request = getPullRequest(grantedMq);
        if (request != nullptr) {
          LOG_INFO("lockBatchMQ success of mq:%s", grantedMq.toString().c_str());
          request->setLocked(true);
          request->setLastLockTimestamp(UtilAll::currentTimeMillis());
        } else {
          LOG_ERROR("lockBatchMQ fails of mq:%s", grantedMq.toString().c_str());
        }
      }
    } catch (MQException& e) {
      LOG_ERROR("lockBatchMQ fails");
    }
  }
}

void Rebalance::unlockAll(bool oneWay) {
  (void)oneWay;
  // Keyed by broker name alone, so one request can carry queues of several topics and the key
  // itself serves for the lookup.
  std::map<std::string, std::vector<MQMessageQueue>> byBroker;
  for (const auto& entry : getPullRequestTable()) {
    if (entry.second != nullptr && !entry.second->isDroped()) {
      byBroker[entry.first.getBrokerName()].push_back(entry.first);
    }
  }
  LOG_INFO("unLockAll %zu broker mqs", byBroker.size());
  for (auto& group : byBroker) {
    try {
      std::unique_ptr<FindBrokerResult> broker = m_clientFactory->findBrokerAddressInSubscribe(group.first, 0, true);
      if (!broker) {
        continue;
      }
      UnlockBatchRequestBody body;
      body.setClientId(m_consumer->getMQClientId());
      body.setConsumerGroup(m_consumer->getGroupName());
      body.setMqSet(group.second);
      m_clientFactory->getMQClientAPIImpl()->unlockBatchMQ(broker->brokerAddr, &body, LOCK_TIMEOUT_MILLIS,
                                                           m_consumer->getSessionCredentials());
      // The call returns no list of released queues, so once it succeeds the whole group is marked
      // unlocked.
      for (const MQMessageQueue& mq : group.second) {
        PullRequest* request = getPullRequest(mq);
        if (request != nullptr) {
          LOG_INFO("unlockBatchMQ success of mq:%s", mq.toString().c_str());
          request->setLocked(false);
        } else {
          LOG_ERROR("unlockBatchMQ fails of mq:%s", mq.toString().c_str());
        }
      }
    } catch (MQException& e) {
      LOG_ERROR("unlockBatchMQ fails");
    }
  }
}

}  // namespace ostrevia
