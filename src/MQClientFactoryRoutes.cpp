// The client factory's route, publish information and broker address tables, and how they
// are kept from the name servers' answers.
#include "MQClientFactory.h"

#include <algorithm>
#include <cstdlib>

#include "MQClientAPIImpl.h"
#include "transport/TcpRemotingClient.h"
#include "common/PermName.h"
#include "common/UtilAll.h"
#include "consumer/SubscriptionData.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

const int DEFAULT_TOPIC_MAX_QUEUES = 4;

}  // namespace

bool MQClientFactory::updateTopicRouteInfoFromNameServer(const std::string& topic,
                                                         const SessionCredentials& sessionCredentials,
                                                         bool isDefault, int timeoutMillis, std::string* failure) {
  LOG_INFO("updateTopicRouteInfoFromNameServer start:%s", topic.c_str());
  std::string why;
  // The request runs without a lock: a name server that never answers must hold up nobody
  // but the callers waiting for this very answer.
  std::unique_ptr<TopicRouteData> fetched(m_pClientAPIImpl->getTopicRouteInfoFromNameServer(
      isDefault ? DEFAULT_TOPIC : topic, timeoutMillis, sessionCredentials, &why));
  if (!fetched) {
    LOG_DEBUG("updateTopicRouteInfoFromNameServer end null:%s", topic.c_str());
    if (failure != nullptr) *failure = why;
    return false;
  }
  applyTopicRoute(topic, std::move(fetched), isDefault);
  return true;
}

void MQClientFactory::applyTopicRoute(const std::string& topic, std::unique_ptr<TopicRouteData> fetched,
                                      bool isDefault) {
  if (isDefault) {
    for (QueueData& queueData : fetched->getQueueDatas()) {
      int queueNums = std::min(queueData.readQueueNums, DEFAULT_TOPIC_MAX_QUEUES);
      queueData.readQueueNums = queueNums;
      queueData.writeQueueNums = queueNums;
    }
  }
  bool firstRoute = false;
  bool consumers = false;
  {
    std::lock_guard<std::mutex> routeLock(m_routeUpdateMutex);
    LOG_INFO("updateTopicRouteInfoFromNameServer has data");
    std::shared_ptr<const TopicRouteData> route(fetched.release());
    std::shared_ptr<const TopicRouteData> old = getTopicRouteData(topic);
    bool changed = !old || *old != *route;
    firstRoute = !old;

    consumers = getConsumerTableSize() > 0;
    if (consumers) {
      std::vector<MQMessageQueue> subscribeQueues;
      topicRouteData2TopicSubscribeInfo(topic, *route, subscribeQueues);
      updateConsumerSubscribeTopicInfo(topic, subscribeQueues);
    }
    if (changed) {
      LOG_INFO("updateTopicRouteInfoFromNameServer changed:%s", topic.c_str());
      for (const BrokerData& broker : route->getBrokerDatas()) {
        LOG_INFO("updateTopicRouteInfoFromNameServer changed with broker name:%s", broker.brokerName.c_str());
        addBrokerToAddrMap(broker.brokerName, broker.brokerAddrs);
      }
      addTopicInfoToTable(topic, topicRouteData2TopicPublishInfo(topic, *route));
      addTopicRouteData(topic, route);
    }
  }
  if (firstRoute && consumers) {
    // The consumers of a topic that had no route have not shared its queues yet (and its
    // brokers may not know them): do it now rather than at the next periodic heartbeat.
    onFirstConsumerRoute(topic);
  }
  LOG_DEBUG("updateTopicRouteInfoFromNameServer end:%s", topic.c_str());
}

std::shared_ptr<TopicPublishInfo> MQClientFactory::findTopicPublishInfoNoWait(
    const std::string& topic, const SessionCredentials& sessionCredentials, Deadline deadline, PublishInfoHandler done) {
  if (isTopicInfoValidInTable(topic)) {
    return getTopicPublishInfoFromTable(topic);
  }
  const SessionCredentials credentials = sessionCredentials;
  TcpRemotingClient* remoting = m_pClientAPIImpl->getRemotingClient();
  m_routeLookup.joinAsync(
      topic, [this, topic, credentials, deadline](RouteLookup::Finish finish) {
        lookUpRouteNoWait(topic, credentials, deadline, std::move(finish));
      },
      [this, remoting, topic, done](const std::string& why) {
        std::shared_ptr<TopicPublishInfo> info;
        if (isTopicInfoValidInTable(topic)) {
          info = getTopicPublishInfoFromTable(topic);
        } else {
          LOG_WARN("tryToFindTopicPublishInfo null:%s", topic.c_str());
        }
        // The lookup may end on a sender's thread (a synchronous leader, or a request that could
        // not start): the handler always runs on the pool.
        remoting->post([done, info, why]() { done(info, info ? std::string() : why); });
      });
  return std::shared_ptr<TopicPublishInfo>();
}

void MQClientFactory::lookUpRouteNoWait(const std::string& topic, const SessionCredentials& sessionCredentials,
                                        Deadline deadline, RouteLookup::Finish finish) {
  const int left = UtilAll::millisLeft(deadline);
  if (left == 0) {
    finish("no time left for the route lookup of topic " + topic);
    return;
  }
  LOG_INFO("updateTopicRouteInfoFromNameServer start:%s", topic.c_str());
  const SessionCredentials credentials = sessionCredentials;
  m_pClientAPIImpl->getTopicRouteInfoFromNameServerNoWait(
      topic, std::min(left, ROUTE_TIMEOUT_MILLIS), credentials,
      [this, topic, credentials, deadline, finish](TopicRouteData* route, const std::string& why) {
        std::unique_ptr<TopicRouteData> fetched(route);
        if (fetched) {
          applyTopicRoute(topic, std::move(fetched), false);
        } else {
          LOG_DEBUG("updateTopicRouteInfoFromNameServer end null:%s", topic.c_str());
        }
        if (isTopicInfoValidInTable(topic)) {
          finish(std::string());
          return;
        }
        const int defaultLeft = UtilAll::millisLeft(deadline);
        if (defaultLeft == 0) {
          finish(why);  // why the first request gave nothing
          return;
        }
        LOG_INFO("updateTopicRouteInfoFromNameServer with default");
        m_pClientAPIImpl->getTopicRouteInfoFromNameServerNoWait(
            DEFAULT_TOPIC, std::min(defaultLeft, ROUTE_TIMEOUT_MILLIS), credentials,
            [this, topic, finish](TopicRouteData* defaultRoute, const std::string& defaultWhy) {
              std::unique_ptr<TopicRouteData> layout(defaultRoute);
              const bool got = layout != nullptr;
              if (got) applyTopicRoute(topic, std::move(layout), true);
              if (isTopicInfoValidInTable(topic)) {
                finish(std::string());
              } else if (got) {
                finish("the route of topic " + topic + " has no writable queue with a master broker");
              } else {
                finish(defaultWhy);
              }
            });
      });
}

std::shared_ptr<TopicPublishInfo> MQClientFactory::tryToFindTopicPublishInfo(
    const std::string& topic, const SessionCredentials& sessionCredentials) {
  return tryToFindTopicPublishInfo(topic, sessionCredentials,
                                   std::chrono::steady_clock::now() +
                                       std::chrono::milliseconds(2 * ROUTE_TIMEOUT_MILLIS));
}

std::shared_ptr<TopicPublishInfo> MQClientFactory::tryToFindTopicPublishInfo(
    const std::string& topic, const SessionCredentials& sessionCredentials, Deadline deadline,
    std::string* failure) {
  if (isTopicInfoValidInTable(topic)) {
    return getTopicPublishInfoFromTable(topic);
  }
  std::string why = m_routeLookup.join(topic, deadline, [&](std::string& leaderFailure) {
    lookUpRoute(topic, sessionCredentials, deadline, leaderFailure);
  });
  if (isTopicInfoValidInTable(topic)) {
    return getTopicPublishInfoFromTable(topic);
  }
  LOG_WARN("tryToFindTopicPublishInfo null:%s", topic.c_str());
  if (failure != nullptr) *failure = why;
  return std::shared_ptr<TopicPublishInfo>();
}

void MQClientFactory::lookUpRoute(const std::string& topic, const SessionCredentials& sessionCredentials,
                                  Deadline deadline, std::string& failure) {
  int left = UtilAll::millisLeft(deadline);
  if (left == 0) {
    failure = "no time left for the route lookup of topic " + topic;
    return;
  }
  updateTopicRouteInfoFromNameServer(topic, sessionCredentials, false, std::min(left, ROUTE_TIMEOUT_MILLIS), &failure);
  if (isTopicInfoValidInTable(topic)) {
    return;
  }
  left = UtilAll::millisLeft(deadline);
  if (left == 0) {
    return;  // failure already says why the first request gave nothing
  }
  LOG_INFO("updateTopicRouteInfoFromNameServer with default");
  std::string defaultFailure;
  if (!updateTopicRouteInfoFromNameServer(topic, sessionCredentials, true, std::min(left, ROUTE_TIMEOUT_MILLIS),
                                          &defaultFailure)) {
    failure = defaultFailure;
  } else if (!isTopicInfoValidInTable(topic)) {
    failure = "the route of topic " + topic + " has no writable queue with a master broker";
  }
}

std::shared_ptr<const TopicRouteData> MQClientFactory::getTopicRouteData(const std::string& topic) {
  std::lock_guard<std::mutex> lock(m_topicRouteTableMutex);
  auto it = m_topicRouteTable.find(topic);
  return it == m_topicRouteTable.end() ? std::shared_ptr<const TopicRouteData>() : it->second;
}

void MQClientFactory::addTopicRouteData(const std::string& topic, std::shared_ptr<const TopicRouteData> route) {
  std::shared_ptr<const TopicRouteData> old;
  {
    std::lock_guard<std::mutex> lock(m_topicRouteTableMutex);
    old.swap(m_topicRouteTable[topic]);
    m_topicRouteTable[topic] = route;
  }
}

void MQClientFactory::addTopicInfoToTable(const std::string& topic, std::shared_ptr<TopicPublishInfo> info) {
  std::shared_ptr<TopicPublishInfo> old;
  {
    std::lock_guard<std::mutex> lock(m_topicPublishInfoTableMutex);
    old.swap(m_topicPublishInfoTable[topic]);
    m_topicPublishInfoTable[topic] = info;
  }
  // old is released here, outside the lock: its destructor waits for a resume check in progress.
}

std::shared_ptr<TopicPublishInfo> MQClientFactory::getTopicPublishInfoFromTable(const std::string& topic) {
  std::lock_guard<std::mutex> lock(m_topicPublishInfoTableMutex);
  auto it = m_topicPublishInfoTable.find(topic);
  return it == m_topicPublishInfoTable.end() ? std::shared_ptr<TopicPublishInfo>() : it->second;
}

bool MQClientFactory::isTopicInfoValidInTable(const std::string& topic) {
  std::shared_ptr<TopicPublishInfo> info = getTopicPublishInfoFromTable(topic);
  return info && info->hasQueues();
}

void MQClientFactory::eraseTopicInfoFromTable(const std::string& topic) {
  std::shared_ptr<TopicPublishInfo> old;
  {
    std::lock_guard<std::mutex> lock(m_topicPublishInfoTableMutex);
    auto it = m_topicPublishInfoTable.find(topic);
    if (it == m_topicPublishInfoTable.end()) {
      return;
    }
    old = it->second;
    m_topicPublishInfoTable.erase(it);
  }
}

std::shared_ptr<TopicPublishInfo> MQClientFactory::topicRouteData2TopicPublishInfo(const std::string& topic,
                                                                                   const TopicRouteData& route) {
  std::shared_ptr<TopicPublishInfo> info = std::make_shared<TopicPublishInfo>();
  const std::string& orderTopicConf = route.getOrderTopicConf();
  if (!orderTopicConf.empty()) {
    std::vector<std::string> brokers;
    UtilAll::Split(brokers, orderTopicConf, ';');
    for (const std::string& piece : brokers) {
      std::vector<std::string> item;
      UtilAll::Split(item, piece, ':');
      if (item.size() < 2) {
        continue;
      }
      long nums = std::strtol(item[1].c_str(), nullptr, 10);
      for (long i = 0; i < nums && i < 65536; ++i) {
        info->updateMessageQueueList(MQMessageQueue(topic, item[0], static_cast<int>(i)));
      }
    }
    return info;
  }
  for (const QueueData& queueData : route.getQueueDatas()) {
    if (!PermName::isWriteable(queueData.perm)) {
      continue;
    }
    if (findBrokerAddressInPublish(queueData.brokerName).empty()) {
      continue;
    }
    for (int i = 0; i < queueData.writeQueueNums; ++i) {
      info->updateMessageQueueList(MQMessageQueue(topic, queueData.brokerName, i));
    }
  }
  return info;
}

void MQClientFactory::topicRouteData2TopicSubscribeInfo(const std::string& topic, const TopicRouteData& route,
                                                        std::vector<MQMessageQueue>& mqs) {
  mqs.clear();
  for (const QueueData& queueData : route.getQueueDatas()) {
    if (!PermName::isReadable(queueData.perm)) {
      continue;
    }
    for (int i = 0; i < queueData.readQueueNums; ++i) {
      mqs.push_back(MQMessageQueue(topic, queueData.brokerName, i));
    }
  }
}

void MQClientFactory::updateConsumerSubscribeTopicInfo(const std::string& topic, std::vector<MQMessageQueue> mqs) {
  forEachConsumer([&](MQConsumer* consumer) {
    std::vector<MQMessageQueue> copy(mqs);
    consumer->updateTopicSubscribeInfo(topic, copy);
  });
}

void MQClientFactory::getTopicListFromConsumerSubscription(std::set<std::string>& topicList) {
  forEachConsumer([&](MQConsumer* consumer) {
    std::vector<SubscriptionData> subscriptions;
    consumer->getSubscriptions(subscriptions);
    for (const SubscriptionData& subscription : subscriptions) {
      topicList.insert(subscription.getTopic());
    }
  });
}

void MQClientFactory::getTopicListFromTopicPublishInfo(std::set<std::string>& topicList) {
  std::lock_guard<std::mutex> lock(m_topicPublishInfoTableMutex);
  for (const auto& entry : m_topicPublishInfoTable) {
    topicList.insert(entry.first);
  }
}

// ---------------------------------------------------------------------------------------
// Broker addresses

void MQClientFactory::addBrokerToAddrMap(const std::string& brokerName, const BrokerAddrMap& brokerAddrs) {
  std::lock_guard<std::mutex> lock(m_brokerAddrTableMutex);
  m_brokerAddrTable[brokerName] = brokerAddrs;
}

void MQClientFactory::clearBrokerAddrMap() {
  std::lock_guard<std::mutex> lock(m_brokerAddrTableMutex);
  m_brokerAddrTable.clear();
}

MQClientFactory::BrokerAddrTable MQClientFactory::getBrokerAddrMap() {
  std::lock_guard<std::mutex> lock(m_brokerAddrTableMutex);
  return m_brokerAddrTable;
}

std::string MQClientFactory::findBrokerAddressInPublish(const std::string& brokerName) {
  BrokerAddrTable brokers = getBrokerAddrMap();
  auto broker = brokers.find(brokerName);
  if (broker == brokers.end()) {
    return std::string();
  }
  auto master = broker->second.find(0);
  return master == broker->second.end() ? std::string() : master->second;
}

std::unique_ptr<FindBrokerResult> MQClientFactory::findBrokerAddressInSubscribe(const std::string& brokerName,
                                                                                int brokerId,
                                                                                bool /*onlyThisBroker*/) {
  BrokerAddrTable brokers = getBrokerAddrMap();
  auto broker = brokers.find(brokerName);
  if (broker == brokers.end()) {
    return std::unique_ptr<FindBrokerResult>();
  }
  auto exact = broker->second.find(brokerId);
  if (exact != broker->second.end()) {
    return std::unique_ptr<FindBrokerResult>(new FindBrokerResult(exact->second, brokerId != 0));
  }
  auto master = broker->second.find(0);
  if (master != broker->second.end()) {
    return std::unique_ptr<FindBrokerResult>(new FindBrokerResult(master->second, false));
  }
  return std::unique_ptr<FindBrokerResult>();
}

std::unique_ptr<FindBrokerResult> MQClientFactory::findBrokerAddressInAdmin(const std::string& brokerName) {
  BrokerAddrTable brokers = getBrokerAddrMap();
  auto broker = brokers.find(brokerName);
  if (broker == brokers.end() || broker->second.empty()) {
    return std::unique_ptr<FindBrokerResult>();
  }
  auto lowest = broker->second.begin();
  return std::unique_ptr<FindBrokerResult>(new FindBrokerResult(lowest->second, lowest->first != 0));
}

}  // namespace ostrevia
