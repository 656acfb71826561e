// The per-client-id hub: every producer and consumer of a process with the same client id
// shares one factory, and with it one MQClientAPIImpl and one set of connections.
// Owns: the client API, the broker-request processor, the stored routes, the scheduled-task
// thread ("ScheduledTask": route refresh, heartbeats, name server fetch, the route retry of
// consumer topics without a route) and the consumer-timer thread ("ConsumerTimer": rebalance,
// offset persistence, the heartbeat and rebalance after a consumer topic's first route).
// Called from: the threads that start, send with and shut down clients, its own two timer
// threads, consumer threads (pulls, rebalances, offset stores) and network pool threads
// (broker requests).
// Locks, their order and the rules around them (no network call under a table mutex, the
// consumer pins, the one consumer call under a table mutex): docs/THREADS.md, "Producer,
// client factory and client registry"; each field below says what guards it.
// The code is split by concern: MQClientFactory.cpp (lifecycle, registration, queries),
// MQClientFactoryRoutes.cpp (routes, publish information, broker addresses),
// MQClientFactoryHeartbeats.cpp (timer tasks, heartbeats, credentials) and
// MQClientFactoryBrokerRequests.cpp (member change, offset reset, running information).
#ifndef OSTREVIA_MQCLIENTFACTORY_H_
#define OSTREVIA_MQCLIENTFACTORY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FactoryTimerThread.h"
#include "MQClient.h"
#include "MQConsumer.h"
#include "MQMessageExt.h"
#include "MQMessageQueue.h"
#include "MQProducer.h"
#include "RouteLookup.h"
#include "SessionCredentials.h"
#include "producer/TopicPublishInfo.h"
#include "protocol/HeartbeatData.h"
#include "protocol/TopicRouteData.h"
#include "transport/ConsumerGroupOperations.h"

namespace ostrevia {

class MQClientAPIImpl;
class ClientRemotingProcessor;

struct FindBrokerResult {
  FindBrokerResult(const std::string& addr, bool isSlave) : brokerAddr(addr), slave(isSlave) {}
  std::string brokerAddr;
  bool slave;
};

class MQClientFactory : public ConsumerGroupOperations {
 public:
  typedef std::map<int, std::string> BrokerAddrMap;
  typedef std::map<std::string, BrokerAddrMap> BrokerAddrTable;

  // Periods of the timers, milliseconds.
  static const int ROUTE_REFRESH_FIRST_DELAY_MS = 3000;
  static const int ROUTE_REFRESH_PERIOD_MS = 30000;
  static const int HEARTBEAT_FIRST_DELAY_MS = 10;
  static const int HEARTBEAT_PERIOD_MS = 30000;
  static const int FETCH_NAMESRV_PERIOD_MS = 120000;
  static const int REBALANCE_PERIOD_MS = 10000;
  static const int PERSIST_OFFSET_PERIOD_MS = 5000;
  // A topic that a consumer subscribes to but that has no route yet (not created yet, name
  // server unreachable) is asked for this often, each request waiting at most
  // ROUTE_RETRY_TIMEOUT_MS, until it has one; from then on the 30 s refresh keeps it.
  static const int ROUTE_RETRY_PERIOD_MS = 1000;
  static const int ROUTE_RETRY_TIMEOUT_MS = 3000;

  MQClientFactory(const std::string& clientID, int pullThreadNum, uint64_t tcpConnectTimeout,
                  uint64_t tcpTransportTryLockTimeout, const std::string& unitName);
  virtual ~MQClientFactory();
  MQClientFactory(const MQClientFactory&) = delete;
  MQClientFactory& operator=(const MQClientFactory&) = delete;

  // Lifecycle. shutdown() ends the calling client's hold on the factory; when it was the
  // last one the factory stops its threads and destroys itself: the caller must not touch
  // it afterwards. Never call it from a task of the factory's own threads. Returns true when
  // this call destroyed the factory (no callback of its connections runs any more).
  void start();
  bool shutdown();
  LifecycleState getServiceState();
  const std::string& getClientId() const { return m_clientId; }

  // Registration.
  bool registerProducer(MQProducer* pProducer);
  void unregisterProducer(MQProducer* pProducer);
  bool registerConsumer(MQConsumer* pConsumer);
  void unregisterConsumer(MQConsumer* pConsumer);
  void unregisterClient(const std::string& producerGroup, const std::string& consumerGroup,
                        const SessionCredentials& sessionCredentials);
  MQProducer* selectProducer(const std::string& group);
  MQConsumer* selectConsumer(const std::string& group);
  int getProducerTableSize();
  int getConsumerTableSize();
  MQClientAPIImpl* getMQClientAPIImpl() const { return m_pClientAPIImpl; }
  bool isFetchNameSrvEnabled();

  // Routes and publish information.
  typedef std::chrono::steady_clock::time_point Deadline;
  // How long one route request waits for its answer (at most).
  static const int ROUTE_TIMEOUT_MILLIS = 5000;
  // All unregister requests of one client's shutdown share this budget.
  static const int UNREGISTER_BUDGET_MILLIS = 3000;

  // The route request waits timeoutMillis at most; when no route came, failure (when given)
  // says why.
  bool updateTopicRouteInfoFromNameServer(const std::string& topic, const SessionCredentials& sessionCredentials,
                                          bool isDefault = false, int timeoutMillis = ROUTE_TIMEOUT_MILLIS,
                                          std::string* failure = nullptr);
  // Returns by deadline whatever the name servers do: an empty pointer when no route could be
  // had in time, with failure (when given) saying why. Concurrent callers for one topic share
  // one lookup; each waits for it no longer than its own deadline.
  std::shared_ptr<TopicPublishInfo> tryToFindTopicPublishInfo(const std::string& topic,
                                                              const SessionCredentials& sessionCredentials,
                                                              Deadline deadline, std::string* failure = nullptr);
  // Without waiting: the topic's publish information when the table has it; otherwise an empty
  // pointer, and the route is looked up (joining a lookup of the topic under way, synchronous or
  // not), whose end calls done(info, failure) once on a "networkTP" thread: the information, or
  // an empty pointer and why there is none. The lookup asks no longer than deadline; done is
  // dropped when the client stops first.
  typedef std::function<void(std::shared_ptr<TopicPublishInfo> info, const std::string& failure)> PublishInfoHandler;
  std::shared_ptr<TopicPublishInfo> findTopicPublishInfoNoWait(const std::string& topic,
                                                               const SessionCredentials& sessionCredentials,
                                                               Deadline deadline, PublishInfoHandler done);
  // The same with the deadline of two route requests.
  std::shared_ptr<TopicPublishInfo> tryToFindTopicPublishInfo(const std::string& topic,
                                                              const SessionCredentials& sessionCredentials);
  // Shared, so a reader keeps a route valid while a later update replaces it.
  std::shared_ptr<const TopicRouteData> getTopicRouteData(const std::string& topic);
  void addTopicRouteData(const std::string& topic, std::shared_ptr<const TopicRouteData> route);
  void addTopicInfoToTable(const std::string& topic, std::shared_ptr<TopicPublishInfo> info);
  std::shared_ptr<TopicPublishInfo> getTopicPublishInfoFromTable(const std::string& topic);
  bool isTopicInfoValidInTable(const std::string& topic);
  void eraseTopicInfoFromTable(const std::string& topic);
  std::shared_ptr<TopicPublishInfo> topicRouteData2TopicPublishInfo(const std::string& topic,
                                                                    const TopicRouteData& route);
  void topicRouteData2TopicSubscribeInfo(const std::string& topic, const TopicRouteData& route,
                                         std::vector<MQMessageQueue>& mqs);
  void updateConsumerSubscribeTopicInfo(const std::string& topic, std::vector<MQMessageQueue> mqs);
  void getTopicListFromConsumerSubscription(std::set<std::string>& topicList);
  void getTopicListFromTopicPublishInfo(std::set<std::string>& topicList);

  // Broker addresses; every lookup works on a copy of the table.
  void addBrokerToAddrMap(const std::string& brokerName, const BrokerAddrMap& brokerAddrs);
  void clearBrokerAddrMap();
  BrokerAddrTable getBrokerAddrMap();
  std::string findBrokerAddressInPublish(const std::string& brokerName);
  std::unique_ptr<FindBrokerResult> findBrokerAddressInSubscribe(const std::string& brokerName, int brokerId,
                                                                 bool onlyThisBroker);
  std::unique_ptr<FindBrokerResult> findBrokerAddressInAdmin(const std::string& brokerName);

  // Heartbeats and credentials.
  std::unique_ptr<HeartbeatData> prepareHeartbeatData();
  void sendHeartbeatToAllBroker();
  bool getSessionCredentialFromProducerTable(SessionCredentials& sessionCredentials);
  bool getSessionCredentialFromConsumerTable(SessionCredentials& sessionCredentials);
  bool getSessionCredentialFromConsumer(const std::string& consumerGroup,
                                        SessionCredentials& sessionCredentials) override;
  void getSessionCredentialsFromOneOfProducerOrConsumer(SessionCredentials& sessionCredentials);

  // Consumers.
  // The first call runs the first rebalance of every registered consumer on the calling
  // thread and starts the consumer-timer thread, and returns true; later calls do nothing
  // and return false.
  bool rebalanceImmediately();
  void doRebalance();
  void doRebalanceByConsumerGroup(const std::string& consumerGroup);
  // Drops the topic's listed queues and clears their caches, writes and persists the new
  // offsets, forgets them in memory and rebalances the group, so the queues are taken up
  // again from the written offsets. Entries of other topics are logged and left alone.
  void resetOffset(const std::string& consumerGroup, const std::string& topic,
                   const std::map<MQMessageQueue, int64_t>& offsetTable);
  // Requested by brokers, on a network pool thread. The rebalance and the reset are queued to
  // the consumer-timer thread (run in order with its timers); all of them pin the group's
  // consumer while they call it, so its unregistering waits for them.
  void requestRebalance(const std::string& consumerGroup) override;
  void requestResetOffset(const std::string& consumerGroup, const std::string& topic,
                          const std::map<MQMessageQueue, int64_t>& offsetTable) override;
  ConsumerRunningInfo* consumerRunningInfo(const std::string& consumerGroup) override;
  void persistAllConsumerOffset();

  // Queries, on the caller's thread.
  void fetchSubscribeMessageQueues(const std::string& topic, std::vector<MQMessageQueue>& mqs,
                                   const SessionCredentials& sessionCredentials);
  void findConsumerIds(const std::string& topic, const std::string& group, std::vector<std::string>& cids,
                       const SessionCredentials& sessionCredentials);
  int64_t minOffset(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials);
  int64_t maxOffset(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials);
  int64_t searchOffset(const MQMessageQueue& mq, int64_t timestamp, const SessionCredentials& sessionCredentials);
  int64_t earliestMsgStoreTime(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials);
  void createTopic(const std::string& key, const std::string& newTopic, int queueNum,
                   const SessionCredentials& sessionCredentials);
  MQMessageExt* viewMessage(const std::string& msgId, const SessionCredentials& sessionCredentials);
  void queryMessage(const std::string& topic, const std::string& key, int maxNum, int64_t begin, int64_t end,
                    const SessionCredentials& sessionCredentials);

  // The timer tasks, public so they can be run on demand.
  void updateTopicRouteInfo();
  // Asks the name server again for every consumer topic without a route.
  void retryMissingConsumerRoutes();
  void fetchNameServerAddr();

 private:
  // Calls fn on every registered consumer outside the table mutex; see the header comment.
  void forEachConsumer(const std::function<void(MQConsumer*)>& fn);
  // Calls fn on the group's consumer, pinned like forEachConsumer; false when none is registered.
  bool withConsumer(const std::string& group, const std::function<void(MQConsumer*)>& fn);
  // Ends a pinned consumer call when it leaves scope: the count drops under
  // m_consumerTableMutex, a waiting removal is woken after unlocking.
  struct ConsumerCallPin {
    MQClientFactory* self;
    ~ConsumerCallPin();
  };
  std::string findMasterAddrOrUpdate(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials);
  // The offset queries: query runs against the master of mq's broker (the route is fetched
  // when it is unknown); an MQException from it becomes MQClientException(failureText, -1),
  // its text logged first when logFailure is set.
  int64_t queryMaster(const MQMessageQueue& mq, const SessionCredentials& sessionCredentials, const char* failureText,
                      bool logFailure, const std::function<int64_t(const std::string& addr)>& query);
  // Registration of either kind: refuses an empty or taken group, then sets the client's
  // name server list up. Both tables are guarded by the mutex that comes with them.
  template <typename Client>
  bool addClient(std::mutex& mutex, std::map<std::string, Client*>& table, Client* client,
                 const char* successFormat);
  void configureNameServer(MQClient* client);

  void startScheduledTask();
  void startConsumerTimer();
  // A consumer topic got its first route: on the consumer-timer thread, a heartbeat (the
  // brokers of the new route learn the consumers) and then a rebalance of each group that
  // subscribes to the topic.
  void onFirstConsumerRoute(const std::string& topic);
  // Stops the transports (failing pending asynchronous sends when asked), then stops and joins
  // both timer threads; idempotent.
  void stopServices(bool failPendingSends);

  std::string m_clientId;
  std::string m_nameSrvDomain;  // guarded by m_producerTableMutex with the registrations
  std::mutex m_serviceStateMutex;  // guards m_serviceState and the scheduled-task thread handle
  LifecycleState m_serviceState;
  bool m_servicesStopped;  // guarded by m_serviceStateMutex
  bool m_fetchNameSrvEnabled;  // guarded by m_producerTableMutex

  std::mutex m_producerTableMutex;
  std::map<std::string, MQProducer*> m_producerTable;  // not owned; guarded by m_producerTableMutex

  std::mutex m_consumerTableMutex;
  std::map<std::string, MQConsumer*> m_consumerTable;  // not owned; guarded by m_consumerTableMutex
  std::condition_variable m_consumerCallsDone;
  int m_consumerCallsInProgress;  // guarded by m_consumerTableMutex
  // Unregistered, waiting for calls into them to end; guarded by m_consumerTableMutex.
  std::set<std::string> m_consumersLeaving;
  bool isConsumerLeaving(const std::string& group);

  std::mutex m_topicRouteTableMutex;
  // Guarded by m_topicRouteTableMutex.
  std::map<std::string, std::shared_ptr<const TopicRouteData>> m_topicRouteTable;

  std::mutex m_brokerAddrTableMutex;
  BrokerAddrTable m_brokerAddrTable;  // guarded by m_brokerAddrTableMutex

  std::mutex m_topicPublishInfoTableMutex;
  // Guarded by m_topicPublishInfoTableMutex.
  std::map<std::string, std::shared_ptr<TopicPublishInfo>> m_topicPublishInfoTable;

  std::mutex m_routeUpdateMutex;  // held while a fetched route is applied, never over a request

  RouteLookup m_routeLookup;  // the route lookups under way, one per topic
  // The leader's part of a lookup: the topic's route, then the default route's layout.
  void lookUpRoute(const std::string& topic, const SessionCredentials& sessionCredentials, Deadline deadline,
                   std::string& failure);
  // The same without waiting: each request's answer starts the next step; finish ends it.
  void lookUpRouteNoWait(const std::string& topic, const SessionCredentials& sessionCredentials, Deadline deadline,
                         RouteLookup::Finish finish);
  // A route fetched for topic (with the default route's layout when isDefault) goes into the
  // tables, under m_routeUpdateMutex.
  void applyTopicRoute(const std::string& topic, std::unique_ptr<TopicRouteData> fetched, bool isDefault);

  ClientRemotingProcessor* m_pClientRemotingProcessor;  // owned
  MQClientAPIImpl* m_pClientAPIImpl;  // owned

  FactoryTimerThread m_scheduledTask;  // "ScheduledTask"; handle guarded by m_serviceStateMutex

  std::mutex m_consumerTimerMutex;  // guards the consumer-timer thread handle and flag
  bool m_consumerTimerStarted;  // guarded by m_consumerTimerMutex
  FactoryTimerThread m_consumerTimer;  // "ConsumerTimer"
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQCLIENTFACTORY_H_
