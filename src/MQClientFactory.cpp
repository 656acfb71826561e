/*
 * Ties the producers and consumers of one client id to a shared MQClientAPIImpl. Clients register
 * under their group name in two tables of borrowed pointers, and queue, consumer id and offset
 * queries first turn a topic or queue into a route or broker address, refreshing the route when
 * none is known, and then call the API object. Each table has its own mutex. Calls into consumers
 * run outside the table lock but are counted, so that unregisterConsumer can wait for them to end.
 * start comes before the scheduled work, and the last holder's shutdown stops the services and
 * destroys the object.
 */
#include "MQClientFactory.h"

#include <algorithm>
#include <chrono>

#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQClientManager.h"
#include "common/UtilAll.h"
#include "log/Logging.h"
#include "transport/ClientRemotingProcessor.h"

namespace ostrevia {

// The values stand in the class; these definitions give the constants storage. Before C++17 that
// is needed as soon as one is bound to a reference, as in
// std::chrono::milliseconds(UNREGISTER_BUDGET_MILLIS), whose constructor takes its argument by
// const reference.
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

// Both are in milliseconds and apply to one remote call each, not to a route refresh that may come
// before it.
const int QUERY_TIMEOUT_MILLIS = 3000;
const int CONSUMER_ID_TIMEOUT_MILLIS = 5000;

// The producer and consumer tables work alike: one client per group name, not owned.
template <typename Client>
Client* findInTable(std::mutex& mutex, const std::map<std::string, Client*>& table, const std::string& group) {
  // The lock covers the lookup only, so the returned pointer is not pinned. withConsumer and
  // forEachConsumer are the ways to call a consumer while holding off the end of
  // unregisterConsumer.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(group);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

// m_scheduledTask is built on m_serviceStateMutex, the same mutex that start holds while it calls
// startScheduledTask; the consumer timer has a mutex of its own.
MQClientFactory::MQClientFactory(const std::string& clientID, int pullThreadNum, uint64_t tcpConnectTimeout,
                                 uint64_t tcpTransportTryLockTimeout, const std::string& unitName)
    : m_clientId(clientID),
      m_serviceState(STATE_CREATED),
      m_servicesStopped(false),
      m_fetchNameSrvEnabled(true),
      m_consumerCallsInProgress(0),
      m_pClientRemotingProcessor(nullptr),
      m_pClientAPIImpl(nullptr),
      m_scheduledTask(m_serviceStateMutex),
      m_consumerTimerStarted(false),
      m_consumerTimer(m_consumerTimerMutex) {
  // Created before the API object, which is handed this pointer.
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
  // The API object was given the processor's pointer, so it has to go before the processor does.
  delete m_pClientAPIImpl;
  m_pClientAPIImpl = nullptr;
  delete m_pClientRemotingProcessor;
  m_pClientRemotingProcessor = nullptr;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void MQClientFactory::start() {
  std::lock_guard<std::mutex> lock(m_serviceStateMutex);
  // Only a factory in STATE_CREATED can start. A second start, or one after shutdown, logs the
  // state and changes nothing.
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

// False means that other holders remain and the factory keeps running. True means that this object
// is already destroyed when the caller gets the result, so the caller must drop its pointer.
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
    // The state is copied out under the lock because stopServices takes the same non-recursive
    // mutex; calling it with the lock held would deadlock.
    wasRunning = m_serviceState == STATE_RUNNING;
  }
  // A factory that never reached STATE_RUNNING skips this block. Its services are then stopped by
  // the destructor, which passes false for failPendingSends.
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

// Does its work once per factory: after a shutdown that passed true, the destructor's call with
// false finds the flag set and returns.
void MQClientFactory::stopServices(bool failPendingSends) {
  {
    std::lock_guard<std::mutex> lock(m_serviceStateMutex);
    if (m_servicesStopped) {
      return;
    }
    // Set before the work begins, so a second caller returns at once and does not wait for the
    // joins. The mutex is released here, since the timer joined last is built on it.
    m_servicesStopped = true;
  }
  // The connections go first: a timer task waiting on a peer that never answers returns at
  // once, and every later remote call is refused, so the joins below do not wait on peers.
  if (m_pClientAPIImpl != nullptr) {
    m_pClientAPIImpl->stopAllTcpTransportThread(failPendingSends);
  }
  m_consumerTimer.stopAndJoin();
  m_scheduledTask.stopAndJoin();
}

// ---------------------------------------------------------------------------------------
// Registration

bool MQClientFactory::registerProducer(MQProducer* pProducer) {
  return addClient(m_producerTableMutex, m_producerTable, pProducer, "registerProducer success:%s");
}

bool MQClientFactory::registerConsumer(MQConsumer* pConsumer) {
  return addClient(m_consumerTableMutex, m_consumerTable, pConsumer, "registerConsumer success:%s");
}

// Returns false for an empty group name or one already taken. With a producer registered as "g1",
// a second one named "g1" is refused, the first stays in the table, and the second one's name
// server settings are not applied.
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
  // Called after the table lock is released: configureNameServer locks m_producerTableMutex, which
  // for a producer is the very mutex held above.
  configureNameServer(client);
  return true;
}

// An address set on the client wins: it is passed to the API object and switches off fetching for
// the whole factory, not just for this client. Otherwise the address is looked up through a domain
// and written back into the client.
void MQClientFactory::configureNameServer(MQClient* client) {
  std::string addr = client->getNamesrvAddr();
  if (!addr.empty()) {
    {
      // m_producerTableMutex also guards m_fetchNameSrvEnabled and m_nameSrvDomain, for consumers
      // as well as producers.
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
    // A client without a domain inherits the last one given. If the first client sets "d1" and the
    // second sets none, the second is looked up through "d1" too.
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
  // The pointer is compared as well as the name, so a producer that was refused because its group
  // was taken cannot remove the one that holds the entry.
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
  // From here on, no new pass or withConsumer call can pick this consumer up; only calls that took
  // its pointer earlier remain.
  m_consumerTable.erase(it);
  // A timer or route update may still be calling into it on a copy of the table; its
  // remaining consumer id queries are skipped meanwhile.
  m_consumersLeaving.insert(groupName);
  // The wait gives up the mutex, which the pins need to lower the count. The count covers the
  // whole factory, so calls into other consumers are waited for too. Do not call this from a
  // function run by forEachConsumer or withConsumer: that call's own count would keep the wait
  // from ending.
  m_consumerCallsDone.wait(lock, [this]() { return m_consumerCallsInProgress == 0; });
  m_consumersLeaving.erase(groupName);
}

bool MQClientFactory::isConsumerLeaving(const std::string& group) {
  std::lock_guard<std::mutex> lock(m_consumerTableMutex);
  return m_consumersLeaving.count(group) != 0;
}

// One of the two group names is empty: unregisterProducer passes no consumer group,
// unregisterConsumer no producer group.
void MQClientFactory::unregisterClient(const std::string& producerGroup, const std::string& consumerGroup,
                                       const SessionCredentials& sessionCredentials) {
  // One budget for all brokers, so that silent brokers cannot make a shutdown wait for each
  // of them in turn; brokers left out forget the client when its heartbeats stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(UNREGISTER_BUDGET_MILLIS);
  BrokerAddrTable brokers = getBrokerAddrMap();
  for (const auto& broker : brokers) {
    for (const auto& addr : broker.second) {
      const int left = UtilAll::millisLeft(deadline);
      // Goes on instead of leaving the loop, so that each broker left out gets its own log line.
      if (left == 0) {
        LOG_WARN("unregisterClient: no time left for broker:%s", addr.second.c_str());
        continue;
      }
      // The time left is the call's time-out. With 1000 ms left and a broker that takes 400, the
      // next one gets about 600.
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

// Gives back the count taken by forEachConsumer or withConsumer. Being a destructor, it also runs
// when the callback throws; otherwise unregisterConsumer would wait forever. Only the step to zero
// wakes the waiters: with two calls under way, the first to end goes from 2 to 1 and notifies
// nobody.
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

// Calls fn on a copy of the table, without the lock, so fn may itself use methods that lock the
// table. Consumers registered during the pass are not visited.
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
    // Raised under the same lock as the copy, so no consumer can be unregistered between the two.
    // It comes after the copying, so that a failed push_back leaves the count unchanged. A whole
    // pass counts as one call.
    ++m_consumerCallsInProgress;
  }
  ConsumerCallPin unpin{this};
  for (MQConsumer* consumer : consumers) {
    fn(consumer);
  }
}

// False means that the group is not registered and fn was not called. The lookup and the count
// share one lock, as in forEachConsumer.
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
// Queries

void MQClientFactory::fetchSubscribeMessageQueues(const std::string& topic, std::vector<MQMessageQueue>& mqs,
                                                  const SessionCredentials& sessionCredentials) {
  // The shared pointer keeps this route alive even if the table gets a newer one meanwhile. The
  // name server is asked only when no route is known, and the table is then read again, because
  // the refresh delivers its result there.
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

// Without a route or a broker address, cids is left as it was and nothing is thrown. An
// MQException from the remote call is only logged, so callers cannot tell these cases apart from
// the outcome.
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

// Refreshes the route of the queue's topic at most once; if the broker name still has no address,
// it throws instead of returning an empty string.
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
  // Outside the try block on purpose of the result: a missing address reaches the caller as
  // thrown, without being wrapped in failureText.
  std::string addr = findMasterAddrOrUpdate(mq, sessionCredentials);
  try {
    return query(addr);
  } catch (MQException& e) {
    if (logFailure) {
      LOG_ERROR("%s", e.what());
    }
    // The text stays the factory's; the broker's answer travels as the cause.
    MQClientException failure(failureText, -1, sourcePathOf(__FILE__).c_str(), __LINE__);
    // The exception is built as a local object because the cause must be attached before it is
    // thrown.
    failure.SetCause(e);
    throw failure;
  }
}

// A missing address and a failed query give the same text here; only the failed query carries a
// cause from queryMaster.
int64_t MQClientFactory::minOffset(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials) {
  // Its text hides the broker's answer, so that answer goes to the log.
  return queryMaster(mq, sessionCredentials, "The broker is not exist", true, [&](const std::string& addr) {
    return m_pClientAPIImpl->getMinOffset(addr, mq.getTopic(), mq.getQueueId(), QUERY_TIMEOUT_MILLIS,
                                          sessionCredentials);
  });
}

int64_t MQClientFactory::maxOffset(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials) {
  // Not logged here, since the caller finds the broker's answer in the cause. Capturing by
  // reference is sound because queryMaster runs the function before it returns.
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

// The result is a time, not an offset; queryMaster passes the int64_t through without interpreting
// it.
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
