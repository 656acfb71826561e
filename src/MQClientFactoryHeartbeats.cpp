// The client factory's two timer threads and their tasks (route refresh and retry, name
// server fetch, heartbeats, rebalance, offset persistence), the heartbeat and the credential
// lookups.
#include "MQClientFactory.h"

#include "MQClientAPIImpl.h"
#include "consumer/SubscriptionData.h"
#include "log/Logging.h"
#include "protocol/HeartbeatData.h"

namespace ostrevia {

namespace {

// All three parts must be non-empty; one missing part makes the credential lookups below return
// false.
bool isCompleteCredentials(const SessionCredentials& c) {
  return !c.getAccessKey().empty() && !c.getSecretKey().empty() && !c.getAuthChannel().empty();
}

// The credentials of the last client in group order.
template <typename Client>
bool lastCredentials(std::mutex& mutex, const std::map<std::string, Client*>& table, SessionCredentials& out) {
  // The lock covers the calls into the clients, which the table does not own, so none can leave
  // the table while it is being read.
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : table) {
    // Each entry overwrites the one before, so with groups "a" and "b" the result is b's and
    // completeness is judged on b's alone. An empty table leaves out as the caller passed it.
    out = entry.second->getSessionCredentials();
  }
  return isCompleteCredentials(out);
}

}  // namespace

// Called with m_serviceStateMutex held: only builds the timers and the thread.
void MQClientFactory::startScheduledTask() {
  // Read once, here: if the flag changes later, this thread neither gains nor loses the name
  // server timer.
  bool fetchEnabled = isFetchNameSrvEnabled();
  // The route refresh stops for good at the first expiry that finds no client registered.
  m_scheduledTask.armPeriodic(ROUTE_REFRESH_FIRST_DELAY_MS, ROUTE_REFRESH_PERIOD_MS, "updateTopicRouteInfo",
                              [this]() { updateTopicRouteInfo(); },
                              [this]() { return getProducerTableSize() != 0 || getConsumerTableSize() != 0; });
  // The first run comes 10 ms after the start, when the broker table may still be empty; that run
  // only logs a warning. Consumers then need not wait 30 s for the next one, because
  // onFirstConsumerRoute sends a heartbeat of its own.
  m_scheduledTask.armPeriodic(HEARTBEAT_FIRST_DELAY_MS, HEARTBEAT_PERIOD_MS, "timerCB_sendHeartbeatToAllBroker",
                              [this]() { sendHeartbeatToAllBroker(); });
  if (fetchEnabled) {
    m_scheduledTask.armPeriodic(FETCH_NAMESRV_PERIOD_MS, FETCH_NAMESRV_PERIOD_MS, "fetchNameServerAddr",
                                [this]() { fetchNameServerAddr(); });
  }
  // Fixed delay rather than fixed rate: lookups that wait for a silent name server must not
  // pile up into a burst once it answers.
  m_scheduledTask.armFixedDelay(ROUTE_RETRY_PERIOD_MS, "retryMissingConsumerRoutes",
                                [this]() { retryMissingConsumerRoutes(); });
  m_scheduledTask.start("ScheduledTask", [this]() { LOG_INFO("start scheduled task:%s", m_clientId.c_str()); });
}

// Subtracts the topics in the route table from the subscribed ones and asks for the rest, one
// after another. With subscriptions A, B and C and routes for A and C, only B is requested, for at
// most 3000 ms.
void MQClientFactory::retryMissingConsumerRoutes() {
  if (getConsumerTableSize() == 0) {
    return;
  }
  std::set<std::string> topics;
  getTopicListFromConsumerSubscription(topics);
  std::vector<std::string> missing;
  {
    // Only names are collected under this lock. The requests follow after its release, since
    // applying a fetched route needs the route table too.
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
  // Looked up only once something is missing, so the usual pass with all routes present ends
  // without touching the credentials.
  SessionCredentials credentials;
  getSessionCredentialsFromOneOfProducerOrConsumer(credentials);
  for (const std::string& topic : missing) {
    // A route that arrives here reaches the consumers through onFirstConsumerRoute.
    updateTopicRouteInfoFromNameServer(topic, credentials, false, ROUTE_RETRY_TIMEOUT_MS);
  }
}

// Finds the subscribing groups on the calling thread, then leaves the slow work to the consumer
// timer. The task carries group names, not consumer pointers, so a consumer unregistered before it
// runs is simply not found.
void MQClientFactory::onFirstConsumerRoute(const std::string& topic) {
  std::vector<std::string> groups;
  forEachConsumer([&](MQConsumer* consumer) {
    std::vector<SubscriptionData> subscriptions;
    consumer->getSubscriptions(subscriptions);
    for (const SubscriptionData& subscription : subscriptions) {
      if (subscription.getTopic() == topic) {
        groups.push_back(consumer->getGroupName());
        // One match is enough; going on could list the group twice and rebalance it twice.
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
  m_consumerTimer.post([this, groups]() {
    // The heartbeat goes first so that the brokers know the group before it rebalances. Each step
    // is guarded separately, so a failed heartbeat or group does not cancel the remaining
    // rebalances.
    FactoryTimerThread::runGuarded("sendHeartbeatToAllBroker", [this]() { sendHeartbeatToAllBroker(); });
    for (const std::string& group : groups) {
      FactoryTimerThread::runGuarded("doRebalanceByConsumerGroup", [&]() { doRebalanceByConsumerGroup(group); });
    }
  });
}

void MQClientFactory::updateTopicRouteInfo() {
  // The timer has its own check for registered clients, but this method is public and can also be
  // run on demand.
  if (getProducerTableSize() == 0 && getConsumerTableSize() == 0) {
    return;
  }
  // A set, so a topic both subscribed to and published is requested only once per pass.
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
    // The domain is copied so that the fetch below runs without the producer table mutex.
    std::lock_guard<std::mutex> lock(m_producerTableMutex);
    domain = m_nameSrvDomain;
  }
  m_pClientAPIImpl->fetchNameServerAddr(domain);
}

bool MQClientFactory::rebalanceImmediately() {
  {
    // The flag is claimed under the mutex, so of several concurrent callers one goes on. The mutex
    // must be released before startConsumerTimer, which locks it again and would deadlock
    // otherwise.
    std::lock_guard<std::mutex> lock(m_consumerTimerMutex);
    if (m_consumerTimerStarted) {
      return false;
    }
    m_consumerTimerStarted = true;
  }
  // The first rebalance runs here because the timer's own comes only after a full 10 s period.
  doRebalance();
  startConsumerTimer();
  return true;
}

void MQClientFactory::startConsumerTimer() {
  std::lock_guard<std::mutex> lock(m_consumerTimerMutex);
  m_consumerTimer.armPeriodic(REBALANCE_PERIOD_MS, REBALANCE_PERIOD_MS, "timerCB_doRebalance",
                              [this]() { doRebalance(); });
  m_consumerTimer.armPeriodic(PERSIST_OFFSET_PERIOD_MS, PERSIST_OFFSET_PERIOD_MS, "persistAllConsumerOffset",
                              [this]() { persistAllConsumerOffset(); });
  m_consumerTimer.start(
      "ConsumerTimer", [this]() { LOG_INFO("clientFactory:%s start consumer_timerOperation", m_clientId.c_str()); },
      [this]() { LOG_INFO("clientFactory:%s stop consumer_timerOperation", m_clientId.c_str()); });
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
    // Taken after the consumer mutex is released, so the two are never held together here. A
    // producer contributes just its group name, the table key, so no producer is called.
    std::lock_guard<std::mutex> lock(m_producerTableMutex);
    for (const auto& entry : m_producerTable) {
      ProducerData data;
      data.groupName = entry.first;
      heartbeat->insertDataToProducerDataSet(data);
    }
  }
  return heartbeat;
}

// Works on a copy of the broker table and builds the heartbeat once, then sends that same object
// to each chosen address, with no table mutex held during the network calls.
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
    // For a broker with addresses under ids 0 and 1, a client with only producers sends one
    // heartbeat, to id 0; with at least one consumer it sends two.
    for (const auto& addr : broker.second) {
      // Producers talk to masters only; consumers may pull from slaves too.
      if (consumerEmpty && addr.first != 0) {
        continue;
      }
      // Caught per address, so one unreachable broker does not keep the heartbeat from the others.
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
  // For an unregistered group the argument stays untouched, and the result then describes what the
  // caller passed in.
  if (it != m_consumerTable.end()) {
    sessionCredentials = it->second->getSessionCredentials();
  }
  return isCompleteCredentials(sessionCredentials);
}

// Producers take precedence; consumers are asked only when the producer lookup yields an
// incomplete set. If both fail, the error is only logged and the caller continues with whatever
// was assigned last.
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
  // Runs outside the consumer table mutex, so a long rebalance does not block lookups or
  // registrations.
  forEachConsumer([](MQConsumer* consumer) { consumer->doRebalance(); });
  LOG_INFO("Client factory:%s finish dorebalance", m_clientId.c_str());
}

// Run every 5 s on the consumer-timer thread, in turn with rebalances and broker-requested resets
// queued there.
void MQClientFactory::persistAllConsumerOffset() {
  forEachConsumer([](MQConsumer* consumer) {
    LOG_DEBUG("Client factory start persistAllConsumerOffset");
    // One consumer's failure (its offset file, say) must not skip the others.
    FactoryTimerThread::runGuarded("persistConsumerOffset", [consumer]() { consumer->persistConsumerOffset(); });
  });
}

}  // namespace ostrevia
