#include "MQClientFactory.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include <boost/asio/post.hpp>

#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQClientManager.h"
#include "common/PermName.h"
#include "common/UtilAll.h"
#include "consumer/SubscriptionData.h"
#include "log/Logging.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/HeartbeatData.h"
#include "transport/ClientRemotingProcessor.h"

namespace ostrevia {

const int MQClientFactory::ROUTE_REFRESH_FIRST_DELAY_MS;
const int MQClientFactory::ROUTE_REFRESH_PERIOD_MS;
const int MQClientFactory::HEARTBEAT_FIRST_DELAY_MS;
const int MQClientFactory::HEARTBEAT_PERIOD_MS;
const int MQClientFactory::FETCH_NAMESRV_PERIOD_MS;
const int MQClientFactory::REBALANCE_PERIOD_MS;
const int MQClientFactory::PERSIST_OFFSET_PERIOD_MS;
const int MQClientFactory::ROUTE_RETRY_PERIOD_MS;
const int MQClientFactory::ROUTE_RETRY_TIMEOUT_MS;
const int MQClientFactory::ROUTE_TIMEOUT_MILLIS;
const int MQClientFactory::UNREGISTER_BUDGET_MILLIS;

namespace {

const int QUERY_TIMEOUT_MILLIS = 3000;
const int CONSUMER_ID_TIMEOUT_MILLIS = 5000;
const int DEFAULT_TOPIC_MAX_QUEUES = 4;
// Between the two writes of a reset's offsets, so that a consume commit racing the first
// write is overwritten by the second.
const int RESET_OFFSET_SETTLE_MILLIS = 10;
const char CLIENT_VERSION[] = "V3_1_8";

// Milliseconds from now to deadline, 0 once it has passed.
int millisLeft(MQClientFactory::Deadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Runs one timer task; a task that throws is logged so the timer keeps its schedule.
template <typename Task>
void runGuarded(const char* name, Task task) {
  try {
    task();
  } catch (const std::exception& e) {
    LOG_ERROR("%s failed:%s", name, e.what());
  } catch (...) {
    LOG_ERROR("%s failed with an unknown exception", name);
  }
}

// Runs a service until it is stopped. run() also returns when a handler threw (its tasks
// are guarded, so only re-arming its timer can): run() resumes with the other timers, and
// the loop cannot spin, as a handler that threw has left its timer unarmed and the service
// stops by itself once no timer is armed.
void runService(boost::asio::io_context& service) {
  while (!service.stopped()) {
    try {
      service.run();
    } catch (const std::exception& e) {
      LOG_ERROR("timer service task failed:%s", e.what());
    }
  }
}

// Takes the thread's handle under the mutex that guards it, then stops the service and joins
// the thread without that mutex, which the thread's tasks may take.
void stopAndJoin(std::mutex& handleMutex, std::thread& handle, boost::asio::io_context& service) {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(handleMutex);
    thread.swap(handle);
  }
  service.stop();
  if (thread.joinable()) {
    thread.join();
  }
}

bool isCompleteCredentials(const SessionCredentials& c) {
  return !c.getAccessKey().empty() && !c.getSecretKey().empty() && !c.getAuthChannel().empty();
}

// The producer and consumer tables work alike: one client per group name, not owned.
template <typename Client>
Client* findInTable(std::mutex& mutex, const std::map<std::string, Client*>& table, const std::string& group) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(group);
  return it == table.end() ? nullptr : it->second;
}

// The credentials of the last client in group order.
template <typename Client>
bool lastCredentials(std::mutex& mutex, const std::map<std::string, Client*>& table, SessionCredentials& out) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : table) {
    out = entry.second->getSessionCredentials();
  }
  return isCompleteCredentials(out);
}

}  // namespace

MQClientFactory::MQClientFactory(const std::string& clientID, int pullThreadNum, uint64_t tcpConnectTimeout,
                                 uint64_t tcpTransportTryLockTimeout, const std::string& unitName)
    : m_clientId(clientID),
      m_serviceState(STATE_CREATED),
      m_servicesStopped(false),
      m_fetchNameSrvEnabled(true),
      m_consumerCallsInProgress(0),
      m_pClientRemotingProcessor(nullptr),
      m_pClientAPIImpl(nullptr),
      m_routeTimer(m_scheduledService),
      m_heartbeatTimer(m_scheduledService),
      m_fetchNameSrvTimer(m_scheduledService),
      m_routeRetryTimer(m_scheduledService),
      m_consumerTimerStarted(false),
      m_rebalanceTimer(m_consumerService),
      m_persistTimer(m_consumerService) {
  m_pClientRemotingProcessor = new ClientRemotingProcessor(this);
  m_pClientAPIImpl = new MQClientAPIImpl(m_clientId, m_pClientRemotingProcessor, pullThreadNum, tcpConnectTimeout,
                                         tcpTransportTryLockTimeout, unitName);
  m_topicPublishInfoTable[DEFAULT_TOPIC] = std::make_shared<TopicPublishInfo>();
  LOG_DEBUG("MQClientFactory construct");
}

MQClientFactory::~MQClientFactory() {
  LOG_INFO("MQClientFactory:%s destruct", m_clientId.c_str());
  // A factory destroyed without shutdown (process exit) must not leave threads on it; no
  // application callback runs this late.
  stopServices(false);
  m_topicRouteTable.clear();
  m_topicPublishInfoTable.clear();
  delete m_pClientAPIImpl;
  m_pClientAPIImpl = nullptr;
  delete m_pClientRemotingProcessor;
  m_pClientRemotingProcessor = nullptr;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void MQClientFactory::start() {
  std::lock_guard<std::mutex> lock(m_serviceStateMutex);
  if (m_serviceState != STATE_CREATED) {
    LOG_INFO("The Factory object:%s start failed with fault state:%d", m_clientId.c_str(),
             static_cast<int>(m_serviceState));
    return;
  }
  LOG_INFO("MQClientFactory:%s start", m_clientId.c_str());
  m_serviceState = STATE_STARTING;
  startScheduledTask();
  m_serviceState = STATE_RUNNING;
}

LifecycleState MQClientFactory::getServiceState() {
  std::lock_guard<std::mutex> lock(m_serviceStateMutex);
  return m_serviceState;
}

bool MQClientFactory::shutdown() {
  // The caller's hold ends here; only the last holder goes on, and by then the factory is
  // out of the manager's table, so no client can reach it any more.
  std::unique_ptr<MQClientFactory> retired = MQClientManager::getInstance()->releaseClientFactory(m_clientId, this);
  if (!retired) {
    return false;
  }
  if (getProducerTableSize() != 0 || getConsumerTableSize() != 0) {
    LOG_WARN("MQClientFactory:%s shut down with clients still registered", m_clientId.c_str());
  }
  bool wasRunning = false;
  {
    std::lock_guard<std::mutex> lock(m_serviceStateMutex);
    wasRunning = m_serviceState == STATE_RUNNING;
  }
  if (wasRunning) {
    stopServices(true);
    {
      std::lock_guard<std::mutex> lock(m_serviceStateMutex);
      m_serviceState = STATE_SHUTDOWN;
    }
    LOG_INFO("MQClientFactory:%s shutdown", m_clientId.c_str());
  }
  // retired deletes this factory on return; nothing may touch a member after this point.
  return true;
}

void MQClientFactory::stopServices(bool failPendingSends) {
  {
    std::lock_guard<std::mutex> lock(m_serviceStateMutex);
    if (m_servicesStopped) {
      return;
    }
    m_servicesStopped = true;
  }
  // The connections go first: a timer task waiting on a peer that never answers returns at
  // once, and every later remote call is refused, so the joins below do not wait on peers.
  if (m_pClientAPIImpl != nullptr) {
    m_pClientAPIImpl->stopAllTcpTransportThread(failPendingSends);
  }
  stopAndJoin(m_consumerTimerMutex, m_consumerTimerThread, m_consumerService);
  stopAndJoin(m_serviceStateMutex, m_scheduledThread, m_scheduledService);
}

// Called with m_serviceStateMutex held: only builds the timers and the thread.
void MQClientFactory::startScheduledTask() {
  bool fetchEnabled = isFetchNameSrvEnabled();
  // The route refresh stops for good at the first expiry that finds no client registered.
  armPeriodic(m_routeTimer, ROUTE_REFRESH_FIRST_DELAY_MS, ROUTE_REFRESH_PERIOD_MS, "updateTopicRouteInfo",
              [this]() { updateTopicRouteInfo(); },
              [this]() { return getProducerTableSize() != 0 || getConsumerTableSize() != 0; });
  armPeriodic(m_heartbeatTimer, HEARTBEAT_FIRST_DELAY_MS, HEARTBEAT_PERIOD_MS, "timerCB_sendHeartbeatToAllBroker",
              [this]() { sendHeartbeatToAllBroker(); });
  if (fetchEnabled) {
    armPeriodic(m_fetchNameSrvTimer, FETCH_NAMESRV_PERIOD_MS, FETCH_NAMESRV_PERIOD_MS, "fetchNameServerAddr",
                [this]() { fetchNameServerAddr(); });
  }
  armRouteRetry();
  m_scheduledThread = std::thread([this]() {
    prctl(PR_SET_NAME, "ScheduledTask", 0, 0, 0);
    LOG_INFO("start scheduled task:%s", m_clientId.c_str());
    runService(m_scheduledService);
  });
}

void MQClientFactory::armPeriodic(boost::asio::steady_timer& timer, int firstDelayMs, int periodMs,
                                  const char* name, std::function<void()> task, std::function<bool()> runWhile) {
  timer.expires_after(std::chrono::milliseconds(firstDelayMs));
  waitPeriodic(timer, periodMs, name, std::move(task), std::move(runWhile));
}

void MQClientFactory::waitPeriodic(boost::asio::steady_timer& timer, int periodMs, const char* name,
                                   std::function<void()> task, std::function<bool()> runWhile) {
  timer.async_wait([this, &timer, periodMs, name, task, runWhile](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    if (runWhile && !runWhile()) {
      return;
    }
    runGuarded(name, task);
    // Fixed rate: the next expiry follows the last one, however long the task took.
    timer.expires_at(timer.expiry() + std::chrono::milliseconds(periodMs));
    waitPeriodic(timer, periodMs, name, task, runWhile);
  });
}

void MQClientFactory::armRouteRetry() {
  // Fixed delay rather than fixed rate: lookups that wait for a silent name server must not
  // pile up into a burst once it answers.
  m_routeRetryTimer.expires_after(std::chrono::milliseconds(ROUTE_RETRY_PERIOD_MS));
  m_routeRetryTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    runGuarded("retryMissingConsumerRoutes", [this]() { retryMissingConsumerRoutes(); });
    armRouteRetry();
  });
}

void MQClientFactory::retryMissingConsumerRoutes() {
  if (getConsumerTableSize() == 0) {
    return;
  }
  std::set<std::string> topics;
  getTopicListFromConsumerSubscription(topics);
  std::vector<std::string> missing;
  {
    std::lock_guard<std::mutex> lock(m_topicRouteTableMutex);
    for (const std::string& topic : topics) {
      if (m_topicRouteTable.find(topic) == m_topicRouteTable.end()) {
        missing.push_back(topic);
      }
    }
  }
  if (missing.empty()) {
    return;
  }
  SessionCredentials credentials;
  getSessionCredentialsFromOneOfProducerOrConsumer(credentials);
  for (const std::string& topic : missing) {
    // A route that arrives here reaches the consumers through onFirstConsumerRoute.
    updateTopicRouteInfoFromNameServer(topic, credentials, false, ROUTE_RETRY_TIMEOUT_MS);
  }
}

void MQClientFactory::onFirstConsumerRoute(const std::string& topic) {
  std::vector<std::string> groups;
  forEachConsumer([&](MQConsumer* consumer) {
    std::vector<SubscriptionData> subscriptions;
    consumer->getSubscriptions(subscriptions);
    for (const SubscriptionData& subscription : subscriptions) {
      if (subscription.getTopic() == topic) {
        groups.push_back(consumer->getGroupName());
        break;
      }
    }
  });
  if (groups.empty()) {
    return;
  }
  LOG_INFO("first route of topic:%s, rebalancing its %zu consumer group(s)", topic.c_str(), groups.size());
  // On the consumer-timer thread, in order with its timers: the route may have come on a
  // sending thread or a pull, which must not wait for a heartbeat or a rebalance.
  boost::asio::post(m_consumerService, [this, groups]() {
    runGuarded("sendHeartbeatToAllBroker", [this]() { sendHeartbeatToAllBroker(); });
    for (const std::string& group : groups) {
      runGuarded("doRebalanceByConsumerGroup", [&]() { doRebalanceByConsumerGroup(group); });
    }
  });
}

void MQClientFactory::updateTopicRouteInfo() {
  if (getProducerTableSize() == 0 && getConsumerTableSize() == 0) {
    return;
  }
  std::set<std::string> topics;
  getTopicListFromConsumerSubscription(topics);
  getTopicListFromTopicPublishInfo(topics);
  SessionCredentials credentials;
  getSessionCredentialsFromOneOfProducerOrConsumer(credentials);
  for (const std::string& topic : topics) {
    updateTopicRouteInfoFromNameServer(topic, credentials, false);
  }
}

void MQClientFactory::fetchNameServerAddr() {
  std::string domain;
  {
    std::lock_guard<std::mutex> lock(m_producerTableMutex);
    domain = m_nameSrvDomain;
  }
  m_pClientAPIImpl->fetchNameServerAddr(domain);
}

bool MQClientFactory::rebalanceImmediately() {
  {
    std::lock_guard<std::mutex> lock(m_consumerTimerMutex);
    if (m_consumerTimerStarted) {
      return false;
    }
    m_consumerTimerStarted = true;
  }
  doRebalance();
  startConsumerTimer();
  return true;
}

void MQClientFactory::startConsumerTimer() {
  std::lock_guard<std::mutex> lock(m_consumerTimerMutex);
  armPeriodic(m_rebalanceTimer, REBALANCE_PERIOD_MS, REBALANCE_PERIOD_MS, "timerCB_doRebalance",
              [this]() { doRebalance(); });
  armPeriodic(m_persistTimer, PERSIST_OFFSET_PERIOD_MS, PERSIST_OFFSET_PERIOD_MS, "persistAllConsumerOffset",
              [this]() { persistAllConsumerOffset(); });
  m_consumerTimerThread = std::thread([this]() {
    prctl(PR_SET_NAME, "ConsumerTimer", 0, 0, 0);
    LOG_INFO("clientFactory:%s start consumer_timerOperation", m_clientId.c_str());
    runService(m_consumerService);
    LOG_INFO("clientFactory:%s stop consumer_timerOperation", m_clientId.c_str());
  });
}

// ---------------------------------------------------------------------------------------
// Registration

bool MQClientFactory::registerProducer(MQProducer* pProducer) {
  return addClient(m_producerTableMutex, m_producerTable, pProducer, "registerProducer success:%s");
}

bool MQClientFactory::registerConsumer(MQConsumer* pConsumer) {
  return addClient(m_consumerTableMutex, m_consumerTable, pConsumer, "registerConsumer success:%s");
}

template <typename Client>
bool MQClientFactory::addClient(std::mutex& mutex, std::map<std::string, Client*>& table, Client* client,
                                const char* successFormat) {
  std::string groupName = client->getGroupName();
  if (groupName.empty()) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!table.emplace(groupName, client).second) {
      return false;
    }
  }
  LOG_DEBUG(successFormat, groupName.c_str());
  configureNameServer(client);
  return true;
}

void MQClientFactory::configureNameServer(MQClient* client) {
  std::string addr = client->getNamesrvAddr();
  if (!addr.empty()) {
    {
      std::lock_guard<std::mutex> lock(m_producerTableMutex);
      m_fetchNameSrvEnabled = false;
    }
    m_pClientAPIImpl->updateNameServerAddr(addr);
    LOG_INFO("user specfied name server address: %s", addr.c_str());
    return;
  }
  std::string domain;
  {
    std::lock_guard<std::mutex> lock(m_producerTableMutex);
    if (!client->getNamesrvDomain().empty()) {
      m_nameSrvDomain = client->getNamesrvDomain();
    }
    domain = m_nameSrvDomain;
  }
  // The lookup may reach the address service: no lock is held over it.
  client->setNamesrvAddr(m_pClientAPIImpl->fetchNameServerAddr(domain));
}

bool MQClientFactory::isFetchNameSrvEnabled() {
  std::lock_guard<std::mutex> lock(m_producerTableMutex);
  return m_fetchNameSrvEnabled;
}

void MQClientFactory::unregisterProducer(MQProducer* pProducer) {
  std::string groupName = pProducer->getGroupName();
  unregisterClient(groupName, "", pProducer->getSessionCredentials());
  std::lock_guard<std::mutex> lock(m_producerTableMutex);
  auto it = m_producerTable.find(groupName);
  if (it != m_producerTable.end() && it->second == pProducer) {
    m_producerTable.erase(it);
  }
}

void MQClientFactory::unregisterConsumer(MQConsumer* pConsumer) {
  std::string groupName = pConsumer->getGroupName();
  unregisterClient("", groupName, pConsumer->getSessionCredentials());
  std::unique_lock<std::mutex> lock(m_consumerTableMutex);
  auto it = m_consumerTable.find(groupName);
  if (it == m_consumerTable.end() || it->second != pConsumer) {
    LOG_WARN("could not find consumer:%s from table", groupName.c_str());
    return;
  }
  m_consumerTable.erase(it);
  // A timer or route update may still be calling into it on a copy of the table; its
  // remaining consumer id queries are skipped meanwhile.
  m_consumersLeaving.insert(groupName);
  m_consumerCallsDone.wait(lock, [this]() { return m_consumerCallsInProgress == 0; });
  m_consumersLeaving.erase(groupName);
}

bool MQClientFactory::isConsumerLeaving(const std::string& group) {
  std::lock_guard<std::mutex> lock(m_consumerTableMutex);
  return m_consumersLeaving.count(group) != 0;
}

void MQClientFactory::unregisterClient(const std::string& producerGroup, const std::string& consumerGroup,
                                       const SessionCredentials& sessionCredentials) {
  // One budget for all brokers, so that silent brokers cannot make a shutdown wait for each
  // of them in turn; brokers left out forget the client when its heartbeats stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(UNREGISTER_BUDGET_MILLIS);
  BrokerAddrTable brokers = getBrokerAddrMap();
  for (const auto& broker : brokers) {
    for (const auto& addr : broker.second) {
      const int left = millisLeft(deadline);
      if (left == 0) {
        LOG_WARN("unregisterClient: no time left for broker:%s", addr.second.c_str());
        continue;
      }
      m_pClientAPIImpl->unregisterClient(addr.second, m_clientId, producerGroup, consumerGroup,
                                         sessionCredentials, left);
    }
  }
}

MQProducer* MQClientFactory::selectProducer(const std::string& group) {
  return findInTable(m_producerTableMutex, m_producerTable, group);
}

MQConsumer* MQClientFactory::selectConsumer(const std::string& group) {
  return findInTable(m_consumerTableMutex, m_consumerTable, group);
}

int MQClientFactory::getProducerTableSize() {
  std::lock_guard<std::mutex> lock(m_producerTableMutex);
  return static_cast<int>(m_producerTable.size());
}

int MQClientFactory::getConsumerTableSize() {
  std::lock_guard<std::mutex> lock(m_consumerTableMutex);
  return static_cast<int>(m_consumerTable.size());
}

MQClientFactory::ConsumerCallPin::~ConsumerCallPin() {
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(self->m_consumerTableMutex);
    drained = --self->m_consumerCallsInProgress == 0;
  }
  if (drained) {
    self->m_consumerCallsDone.notify_all();
  }
}

void MQClientFactory::forEachConsumer(const std::function<void(MQConsumer*)>& fn) {
  std::vector<MQConsumer*> consumers;
  {
    std::lock_guard<std::mutex> lock(m_consumerTableMutex);
    if (m_consumerTable.empty()) {
      return;
    }
    for (const auto& entry : m_consumerTable) {
      consumers.push_back(entry.second);
    }
    ++m_consumerCallsInProgress;
  }
  ConsumerCallPin unpin{this};
  for (MQConsumer* consumer : consumers) {
    fn(consumer);
  }
}

bool MQClientFactory::withConsumer(const std::string& group, const std::function<void(MQConsumer*)>& fn) {
  MQConsumer* consumer = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_consumerTableMutex);
    auto it = m_consumerTable.find(group);
    if (it == m_consumerTable.end()) {
      return false;
    }
    consumer = it->second;
    ++m_consumerCallsInProgress;
  }
  ConsumerCallPin unpin{this};
  fn(consumer);
  return true;
}

// ---------------------------------------------------------------------------------------
// Routes and publish information

bool MQClientFactory::updateTopicRouteInfoFromNameServer(const std::string& topic,
                                                         const SessionCredentials& sessionCredentials,
                                                         bool isDefault, int timeoutMillis, std::string* failure) {
  LOG_INFO("updateTopicRouteInfoFromNameServer start:%s", topic.c_str());
  std::string why;
  // The request runs without a lock: a name server that never answers must hold up nobody
  // but the callers waiting for this very answer.
  std::unique_ptr<TopicRouteData> fetched(m_pClientAPIImpl->getTopicRouteInfoFromNameServer(
      isDefault ? DEFAULT_TOPIC : topic, timeoutMillis, sessionCredentials, &why));
  if (fetched && isDefault) {
    for (QueueData& queueData : fetched->getQueueDatas()) {
      int queueNums = std::min(queueData.readQueueNums, DEFAULT_TOPIC_MAX_QUEUES);
      queueData.readQueueNums = queueNums;
      queueData.writeQueueNums = queueNums;
    }
  }
  if (!fetched) {
    LOG_DEBUG("updateTopicRouteInfoFromNameServer end null:%s", topic.c_str());
    if (failure != nullptr) *failure = why;
    return false;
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
  return true;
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
  std::shared_ptr<RouteLookup> lookup;
  bool leader = false;
  {
    std::lock_guard<std::mutex> lock(m_routeLookupsMutex);
    std::shared_ptr<RouteLookup>& slot = m_routeLookups[topic];
    if (!slot) {
      slot = std::make_shared<RouteLookup>();
      leader = true;
    }
    lookup = slot;
  }
  std::string why;
  if (leader) {
    // However the lookup ends, even by an exception, the waiting senders are let go and the
    // next miss starts a new lookup.
    struct Finish {
      MQClientFactory* self;
      const std::string& topic;
      RouteLookup& lookup;
      const std::string& why;
      ~Finish() {
        {
          std::lock_guard<std::mutex> lock(self->m_routeLookupsMutex);
          self->m_routeLookups.erase(topic);
        }
        {
          std::lock_guard<std::mutex> lock(lookup.mutex);
          lookup.done = true;
          lookup.failure = why.empty() ? "route lookup of topic " + topic + " failed" : why;
        }
        lookup.finished.notify_all();
      }
    } finish{this, topic, *lookup, why};
    lookUpRoute(topic, sessionCredentials, deadline, why);
  } else {
    // Someone else is asking for this topic: wait for that answer, up to our own deadline.
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (lookup->finished.wait_until(lock, deadline, [&lookup]() { return lookup->done; })) {
      why = lookup->failure;
    } else {
      why = "route lookup of topic " + topic + " not answered within the send's deadline";
    }
  }
  if (isTopicInfoValidInTable(topic)) {
    return getTopicPublishInfoFromTable(topic);
  }
  LOG_WARN("tryToFindTopicPublishInfo null:%s", topic.c_str());
  if (failure != nullptr) *failure = why;
  return std::shared_ptr<TopicPublishInfo>();
}

void MQClientFactory::lookUpRoute(const std::string& topic, const SessionCredentials& sessionCredentials,
                                  Deadline deadline, std::string& failure) {
  int left = millisLeft(deadline);
  if (left == 0) {
    failure = "no time left for the route lookup of topic " + topic;
    return;
  }
  updateTopicRouteInfoFromNameServer(topic, sessionCredentials, false, std::min(left, ROUTE_TIMEOUT_MILLIS), &failure);
  if (isTopicInfoValidInTable(topic)) {
    return;
  }
  left = millisLeft(deadline);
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

// ---------------------------------------------------------------------------------------
// Heartbeats and credentials

std::unique_ptr<HeartbeatData> MQClientFactory::prepareHeartbeatData() {
  std::unique_ptr<HeartbeatData> heartbeat(new HeartbeatData());
  heartbeat->setClientID(m_clientId);
  {
    // The one consumer call under the table mutex (getters only): see the class comment.
    std::lock_guard<std::mutex> lock(m_consumerTableMutex);
    for (const auto& entry : m_consumerTable) {
      MQConsumer* consumer = entry.second;
      ConsumerData data;
      data.groupName = consumer->getGroupName();
      data.consumeType = consumer->getConsumeType();
      data.messageModel = consumer->getMessageModel();
      data.consumeFromWhere = consumer->getConsumeFromWhere();
      consumer->getSubscriptions(data.subscriptionDataSet);
      heartbeat->insertDataToConsumerDataSet(data);
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_producerTableMutex);
    for (const auto& entry : m_producerTable) {
      ProducerData data;
      data.groupName = entry.first;
      heartbeat->insertDataToProducerDataSet(data);
    }
  }
  return heartbeat;
}

void MQClientFactory::sendHeartbeatToAllBroker() {
  BrokerAddrTable brokers = getBrokerAddrMap();
  if (brokers.empty()) {
    LOG_WARN("sendheartbeat brokeradd is empty");
    return;
  }
  std::unique_ptr<HeartbeatData> heartbeat = prepareHeartbeatData();
  bool producerEmpty = heartbeat->isProducerDataSetEmpty();
  bool consumerEmpty = heartbeat->isConsumerDataSetEmpty();
  if (producerEmpty && consumerEmpty) {
    LOG_WARN("sendheartbeat heartbeatData empty");
    return;
  }
  SessionCredentials credentials;
  getSessionCredentialsFromOneOfProducerOrConsumer(credentials);
  for (const auto& broker : brokers) {
    for (const auto& addr : broker.second) {
      // Producers talk to masters only; consumers may pull from slaves too.
      if (consumerEmpty && addr.first != 0) {
        continue;
      }
      try {
        m_pClientAPIImpl->sendHearbeat(addr.second, heartbeat.get(), credentials);
      } catch (MQException& e) {
        LOG_ERROR("%s", e.what());
      }
    }
  }
}

bool MQClientFactory::getSessionCredentialFromProducerTable(SessionCredentials& sessionCredentials) {
  return lastCredentials(m_producerTableMutex, m_producerTable, sessionCredentials);
}

bool MQClientFactory::getSessionCredentialFromConsumerTable(SessionCredentials& sessionCredentials) {
  return lastCredentials(m_consumerTableMutex, m_consumerTable, sessionCredentials);
}

bool MQClientFactory::getSessionCredentialFromConsumer(const std::string& consumerGroup,
                                                       SessionCredentials& sessionCredentials) {
  std::lock_guard<std::mutex> lock(m_consumerTableMutex);
  auto it = m_consumerTable.find(consumerGroup);
  if (it != m_consumerTable.end()) {
    sessionCredentials = it->second->getSessionCredentials();
  }
  return isCompleteCredentials(sessionCredentials);
}

void MQClientFactory::getSessionCredentialsFromOneOfProducerOrConsumer(SessionCredentials& sessionCredentials) {
  if (getSessionCredentialFromProducerTable(sessionCredentials)) {
    return;
  }
  if (getSessionCredentialFromConsumerTable(sessionCredentials)) {
    return;
  }
  LOG_ERROR(
      "updateTopicRouteInfo: didn't get the session_credentials from any producers and consumers, please "
      "re-intialize it");
}

// ---------------------------------------------------------------------------------------
// Consumers

void MQClientFactory::doRebalance() {
  LOG_INFO("Client factory:%s start dorebalance", m_clientId.c_str());
  forEachConsumer([](MQConsumer* consumer) { consumer->doRebalance(); });
  LOG_INFO("Client factory:%s finish dorebalance", m_clientId.c_str());
}

void MQClientFactory::doRebalanceByConsumerGroup(const std::string& consumerGroup) {
  forEachConsumer([&](MQConsumer* consumer) {
    if (consumer->getGroupName() == consumerGroup) {
      LOG_INFO("Client factory:%s start dorebalance for consumer:%s", m_clientId.c_str(), consumerGroup.c_str());
      consumer->doRebalance();
    }
  });
}

void MQClientFactory::requestRebalance(const std::string& consumerGroup) {
  boost::asio::post(m_consumerService, [this, consumerGroup]() {
    runGuarded("doRebalanceByConsumerGroup", [&]() { doRebalanceByConsumerGroup(consumerGroup); });
  });
}

void MQClientFactory::requestResetOffset(const std::string& consumerGroup, const std::string& topic,
                                         const std::map<MQMessageQueue, int64_t>& offsetTable) {
  boost::asio::post(m_consumerService, [this, consumerGroup, topic, offsetTable]() {
    runGuarded("resetOffset", [&]() { resetOffset(consumerGroup, topic, offsetTable); });
  });
}

ConsumerRunningInfo* MQClientFactory::consumerRunningInfo(const std::string& consumerGroup) {
  std::unique_ptr<ConsumerRunningInfo> info;
  withConsumer(consumerGroup, [&](MQConsumer* consumer) {
    info.reset(consumer->getConsumerRunningInfo());
    if (info) {
      info->setProperty(ConsumerRunningInfo::PROP_NAMESERVER_ADDR, consumer->getNamesrvAddr());
      info->setProperty(ConsumerRunningInfo::PROP_CONSUME_TYPE,
                        consumer->getConsumeType() == CONSUME_PASSIVELY ? "CONSUME_PASSIVELY" : "CONSUME_ACTIVELY");
      info->setProperty(ConsumerRunningInfo::PROP_CLIENT_VERSION, CLIENT_VERSION);
    }
  });
  if (!info) {
    LOG_ERROR("no corresponding consumer found for group:%s", consumerGroup.c_str());
  }
  return info.release();
}

void MQClientFactory::resetOffset(const std::string& consumerGroup, const std::string& topic,
                                  const std::map<MQMessageQueue, int64_t>& offsetTable) {
  // Only the topic being reset is touched: dropping another topic's queues would lose their
  // progress not yet persisted and deliver it again.
  std::map<MQMessageQueue, int64_t> offsets;
  for (const auto& entry : offsetTable) {
    if (entry.first.getTopic() == topic) {
      offsets.insert(entry);
    } else {
      LOG_WARN("resetOffset of topic:%s ignores mq:%s", topic.c_str(), entry.first.toString().c_str());
    }
  }
  bool found = withConsumer(consumerGroup, [&](MQConsumer* consumer) {
    for (const auto& entry : offsets) {
      if (!consumer->resetProcessQueue(entry.first, entry.second)) {
        LOG_ERROR("no corresponding pullRequest found for topic:%s", topic.c_str());
      }
    }
    for (const auto& entry : offsets) {
      LOG_INFO("offset sets to:%lld", static_cast<long long>(entry.second));
      consumer->updateConsumeOffset(entry.first, entry.second);
    }
    // A broker that cannot be reached must not keep the queues dropped: the rebalance below
    // still takes them up again.
    runGuarded("persistConsumerOffsetByResetOffset", [consumer]() { consumer->persistConsumerOffsetByResetOffset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(RESET_OFFSET_SETTLE_MILLIS));
    for (const auto& entry : offsets) {
      LOG_DEBUG("resetOffset sets to:%lld for mq:%s", static_cast<long long>(entry.second),
                entry.first.toString().c_str());
      consumer->updateConsumeOffset(entry.first, entry.second);
    }
    runGuarded("persistConsumerOffsetByResetOffset", [consumer]() { consumer->persistConsumerOffsetByResetOffset(); });
    for (const auto& entry : offsets) {
      consumer->removeConsumeOffset(entry.first);
    }
  });
  if (!found) {
    LOG_ERROR("no corresponding consumer found for group:%s", consumerGroup.c_str());
    return;
  }
  doRebalanceByConsumerGroup(consumerGroup);
}

void MQClientFactory::persistAllConsumerOffset() {
  forEachConsumer([](MQConsumer* consumer) {
    LOG_DEBUG("Client factory start persistAllConsumerOffset");
    // One consumer's failure (its offset file, say) must not skip the others.
    runGuarded("persistConsumerOffset", [consumer]() { consumer->persistConsumerOffset(); });
  });
}

// ---------------------------------------------------------------------------------------
// Queries

void MQClientFactory::fetchSubscribeMessageQueues(const std::string& topic, std::vector<MQMessageQueue>& mqs,
                                                  const SessionCredentials& sessionCredentials) {
  std::shared_ptr<const TopicRouteData> route = getTopicRouteData(topic);
  if (!route) {
    updateTopicRouteInfoFromNameServer(topic, sessionCredentials, false);
    route = getTopicRouteData(topic);
  }
  if (route) {
    topicRouteData2TopicSubscribeInfo(topic, *route, mqs);
    if (!mqs.empty()) {
      return;
    }
  }
  THROW_MQEXCEPTION(MQClientException, "Can not find Message Queue", -1);
}

void MQClientFactory::findConsumerIds(const std::string& topic, const std::string& group,
                                      std::vector<std::string>& cids, const SessionCredentials& sessionCredentials) {
  if (isConsumerLeaving(group)) {
    // A rebalance pass still running for a consumer that shuts down: its answer would be
    // thrown away, and asking a silent broker would hold the shutdown up.
    LOG_INFO("findConsumerIds of group:%s skipped, the consumer is shutting down", group.c_str());
    return;
  }
  std::shared_ptr<const TopicRouteData> route = getTopicRouteData(topic);
  if (!route) {
    updateTopicRouteInfoFromNameServer(topic, sessionCredentials, false);
    route = getTopicRouteData(topic);
  }
  if (!route) {
    return;
  }
  std::string brokerAddr = route->selectBrokerAddr();
  if (brokerAddr.empty()) {
    return;
  }
  try {
    LOG_INFO("getConsumerIdList from broker:%s", brokerAddr.c_str());
    m_pClientAPIImpl->getConsumerIdListByGroup(brokerAddr, group, cids, CONSUMER_ID_TIMEOUT_MILLIS,
                                               sessionCredentials);
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
  }
}

std::string MQClientFactory::findMasterAddrOrUpdate(const MQMessageQueue& mq,
                                                    const SessionCredentials& sessionCredentials) {
  std::string addr = findBrokerAddressInPublish(mq.getBrokerName());
  if (addr.empty()) {
    updateTopicRouteInfoFromNameServer(mq.getTopic(), sessionCredentials, false);
    addr = findBrokerAddressInPublish(mq.getBrokerName());
  }
  if (addr.empty()) {
    THROW_MQEXCEPTION(MQClientException, "The broker is not exist", -1);
  }
  return addr;
}

int64_t MQClientFactory::queryMaster(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials,
                                     const char* failureText, bool logFailure,
                                     const std::function<int64_t(const std::string& addr)>& query) {
  std::string addr = findMasterAddrOrUpdate(mq, sessionCredentials);
  try {
    return query(addr);
  } catch (MQException& e) {
    if (logFailure) {
      LOG_ERROR("%s", e.what());
    }
    THROW_MQEXCEPTION(MQClientException, failureText, -1);
  }
}

int64_t MQClientFactory::minOffset(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials) {
  // Its text hides the broker's answer, so that answer goes to the log.
  return queryMaster(mq, sessionCredentials, "The broker is not exist", true, [&](const std::string& addr) {
    return m_pClientAPIImpl->getMinOffset(addr, mq.getTopic(), mq.getQueueId(), QUERY_TIMEOUT_MILLIS,
                                          sessionCredentials);
  });
}

int64_t MQClientFactory::maxOffset(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials) {
  return queryMaster(mq, sessionCredentials, "Invoke Broker exception", false, [&](const std::string& addr) {
    return m_pClientAPIImpl->getMaxOffset(addr, mq.getTopic(), mq.getQueueId(), QUERY_TIMEOUT_MILLIS,
                                          sessionCredentials);
  });
}

int64_t MQClientFactory::searchOffset(const MQMessageQueue& mq, int64_t timestamp,
                                      const SessionCredentials& sessionCredentials) {
  return queryMaster(mq, sessionCredentials, "Invoke Broker exception", false, [&](const std::string& addr) {
    return m_pClientAPIImpl->searchOffset(addr, mq.getTopic(), mq.getQueueId(), timestamp, QUERY_TIMEOUT_MILLIS,
                                          sessionCredentials);
  });
}

int64_t MQClientFactory::earliestMsgStoreTime(const MQMessageQueue& mq,
                                              const SessionCredentials& sessionCredentials) {
  return queryMaster(mq, sessionCredentials, "Invoke Broker exception", false, [&](const std::string& addr) {
    return m_pClientAPIImpl->getEarliestMsgStoretime(addr, mq.getTopic(), mq.getQueueId(), QUERY_TIMEOUT_MILLIS,
                                                     sessionCredentials);
  });
}

void MQClientFactory::createTopic(const std::string& /*key*/, const std::string& /*newTopic*/, int /*queueNum*/,
                                  const SessionCredentials& /*sessionCredentials*/) {}

MQMessageExt* MQClientFactory::viewMessage(const std::string& /*msgId*/,
                                           const SessionCredentials& /*sessionCredentials*/) {
  return nullptr;
}

void MQClientFactory::queryMessage(const std::string& /*topic*/, const std::string& /*key*/, int /*maxNum*/,
                                   int64_t /*begin*/, int64_t /*end*/,
                                   const SessionCredentials& /*sessionCredentials*/) {
  THROW_MQEXCEPTION(MQClientException, "queryMessage", -1);
}

}  // namespace ostrevia
