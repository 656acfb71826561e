// The client factory against the local name server and brokers: route updates and their
// comparison, the default-topic layout, ordered topics, heartbeat targets, offset queries
// and the first heartbeat of a running factory.
#include "MQClientFactory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ClusterTest.h"
#include "DefaultMQProducer.h"
#include "Eventually.h"
#include "ExceptionText.h"
#include "FakeConsumer.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using localbroker::BrokerOptions;
using localbroker::Fault;
using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using test::eventually;
using test::uniqueName;

// Request codes by which the tests count what the brokers and the name server received and set
// faults on single kinds of request.
const int HEART_BEAT = 34;
const int GET_MAX_OFFSET = 30;
const int GET_MIN_OFFSET = 31;
const int GET_ROUTE_INFO = 105;

// Each test gets a factory with one registered producer that has not been started, so most tests
// trigger route updates and heartbeats by hand. Only the last two call start().
class MQClientFactoryIntegrationTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    // Three readable but two writable queues per broker, so the two kinds of list can't be
    // confused: over two brokers, sending sees 4 queues and consuming sees 6.
    startCluster("FactoryTopic", 3, 2);
    factory.reset(new MQClientFactory(uniqueName("factory") + "@factory-it", 2, 3000, 3, ""));
    client.reset(new DefaultMQProducer(uniqueName("FactoryGroup")));
    client->setNamesrvAddr(cluster->nameServerAddress());
    ASSERT_TRUE(factory->registerProducer(client.get()));
  }

  // The factory was given a plain pointer to the producer, so the producer is unregistered first
  // and destroyed last. GoogleTest also runs this after a fatal failure in SetUp, when either
  // pointer may still be null.
  void TearDown() override {
    if (factory && client) {
      factory->unregisterProducer(client.get());
    }
    factory.reset();
    client.reset();
  }

  std::unique_ptr<MQClientFactory> factory;
  std::unique_ptr<DefaultMQProducer> client;
  SessionCredentials credentials;
};

TEST_F(MQClientFactoryIntegrationTest, RouteBecomesPublishAndBrokerTables) {
  ASSERT_TRUE(factory->updateTopicRouteInfoFromNameServer(topic, credentials));
  std::shared_ptr<TopicPublishInfo> info = factory->getTopicPublishInfoFromTable(topic);
  ASSERT_TRUE(info != nullptr);
  // Vectors compare element by element, so the order is checked too: by broker name, then by queue
  // id.
  std::vector<MQMessageQueue> expected = {MQMessageQueue(topic, "broker-a", 0), MQMessageQueue(topic, "broker-a", 1),
                                          MQMessageQueue(topic, "broker-b", 0), MQMessageQueue(topic, "broker-b", 1)};
  EXPECT_EQ(info->getQueueList(), expected);
  EXPECT_EQ(factory->findBrokerAddressInPublish("broker-a"), cluster->brokerAddress("broker-a"));
  EXPECT_EQ(factory->findBrokerAddressInPublish("broker-b"), cluster->brokerAddress("broker-b"));

  std::vector<MQMessageQueue> subscribe;
  factory->fetchSubscribeMessageQueues(topic, subscribe, credentials);
  EXPECT_EQ(subscribe.size(), 6u) << "three readable queues on each broker";

  // For an unknown topic the update returns false and stores no route, while the queue query
  // throws instead of returning an empty list.
  const std::string unknown = uniqueName("NoSuchTopic");
  EXPECT_FALSE(factory->updateTopicRouteInfoFromNameServer(unknown, credentials));
  EXPECT_TRUE(factory->getTopicRouteData(unknown) == nullptr);
  std::vector<MQMessageQueue> none;
  EXPECT_THROW(factory->fetchSubscribeMessageQueues(unknown, none, credentials), MQClientException);
}

TEST_F(MQClientFactoryIntegrationTest, SameRouteTwiceKeepsThePublishInfoButRefreshesConsumers) {
  FakeConsumer consumer(uniqueName("FactoryConsumer"));
  consumer.setNamesrvAddr(cluster->nameServerAddress());
  ASSERT_TRUE(factory->registerConsumer(&consumer));

  ASSERT_TRUE(factory->updateTopicRouteInfoFromNameServer(topic, credentials));
  std::shared_ptr<TopicPublishInfo> first = factory->getTopicPublishInfoFromTable(topic);
  std::shared_ptr<const TopicRouteData> firstRoute = factory->getTopicRouteData(topic);
  ASSERT_TRUE(factory->updateTopicRouteInfoFromNameServer(topic, credentials));
  // Comparing shared_ptrs compares addresses, so this demands the very same object, not just equal
  // contents.
  EXPECT_EQ(factory->getTopicPublishInfoFromTable(topic), first) << "an unchanged route builds nothing new";
  EXPECT_EQ(factory->getTopicRouteData(topic), firstRoute);
  // One notification per update: the consumer is told its queues again even though the second
  // route brought no change.
  EXPECT_EQ(consumer.subscribeUpdates.load(), 2);
  EXPECT_EQ(consumer.subscribeQueues(topic).size(), 6u);

  // A stored route that differs only in a slave address counts as changed.
  std::shared_ptr<TopicRouteData> altered(new TopicRouteData(*firstRoute));
  // Id 0 is the master and id 1 a slave. The cluster reports no slave, so the next fetched route
  // is bound to differ from this altered copy.
  altered->getBrokerDatas()[0].brokerAddrs[1] = "127.0.0.1:1";
  // Puts the altered copy in place of the stored route, so that the following update has a
  // difference to find without any change to the cluster.
  factory->addTopicRouteData(topic, altered);
  ASSERT_TRUE(factory->updateTopicRouteInfoFromNameServer(topic, credentials));
  EXPECT_NE(factory->getTopicPublishInfoFromTable(topic), first);
  // The made-up slave is gone, which shows that the fetched route replaced the stored one and was
  // not merged into it.
  EXPECT_EQ(factory->getTopicRouteData(topic)->getBrokerDatas()[0].brokerAddrs.count(1), 0u);
  // The old object stays usable by whoever still holds it.
  EXPECT_EQ(first->getQueueList().size(), 4u);

  // The consumer is a local object and the fixture's factory outlives it, so it must be
  // unregistered before the test returns.
  factory->unregisterConsumer(&consumer);
}

TEST_F(MQClientFactoryIntegrationTest, DefaultTopicPathGivesAtMostFourQueuesPerBroker) {
  const std::string fresh = uniqueName("Fresh");
  // The last argument asks for the layout of the default topic, since the name server has no route
  // for this name.
  ASSERT_TRUE(factory->updateTopicRouteInfoFromNameServer(fresh, credentials, true));
  std::shared_ptr<TopicPublishInfo> info = factory->getTopicPublishInfoFromTable(fresh);
  ASSERT_TRUE(info != nullptr);
  std::vector<MQMessageQueue> queues = info->getQueueList();
  ASSERT_EQ(queues.size(), 8u) << "TBW102 has 8 queues per broker; 4 of each are used";
  for (const MQMessageQueue& mq : queues) {
    // The queues must carry the new topic's name, although their layout was taken from TBW102.
    EXPECT_EQ(mq.getTopic(), fresh);
    EXPECT_LT(mq.getQueueId(), 4);
  }
  // tryToFindTopicPublishInfo takes that path by itself for an unknown topic.
  const std::string other = uniqueName("Other");
  std::shared_ptr<TopicPublishInfo> found = factory->tryToFindTopicPublishInfo(other, credentials);
  ASSERT_TRUE(found != nullptr);
  EXPECT_EQ(found->getQueueList().size(), 8u);
}

TEST_F(MQClientFactoryIntegrationTest, OrderedTopicConfigurationFromTheNameServer) {
  // Each entry is a broker name and a queue count, with ids from 0. This setting wins over the two
  // writable queues per broker: broker-b keeps only queue 0, so 3 queues remain instead of 4.
  cluster->setOrderTopicConf(topic, "broker-a:2;broker-b:1");
  ASSERT_TRUE(factory->updateTopicRouteInfoFromNameServer(topic, credentials));
  std::vector<MQMessageQueue> expected = {MQMessageQueue(topic, "broker-a", 0), MQMessageQueue(topic, "broker-a", 1),
                                          MQMessageQueue(topic, "broker-b", 0)};
  EXPECT_EQ(factory->getTopicPublishInfoFromTable(topic)->getQueueList(), expected);
}

// A second cluster's broker stands in for a slave address of broker-a, so heartbeats to it
// can be counted apart from those to the master.
TEST_F(MQClientFactoryIntegrationTest, HeartbeatsGoToSlavesOnlyWithConsumers) {
  LocalClusterOptions options;
  BrokerOptions stand;
  stand.name = "standin";
  options.brokers.push_back(stand);
  LocalCluster other(options);
  other.start();
  factory->addBrokerToAddrMap("broker-a", {{0, cluster->brokerAddress("broker-a")}, {1, other.brokerAddress("standin")}});

  factory->sendHeartbeatToAllBroker();
  // Polls, because the broker may not have counted the heartbeat yet when the send call returns.
  EXPECT_TRUE(eventually([&]() { return cluster->broker("broker-a").requestCount(HEART_BEAT) >= 1; }));
  EXPECT_EQ(other.broker("standin").requestCount(HEART_BEAT), 0u) << "producers only: masters only";

  FakeConsumer consumer(uniqueName("HeartbeatConsumer"));
  consumer.setNamesrvAddr(cluster->nameServerAddress());
  ASSERT_TRUE(factory->registerConsumer(&consumer));
  factory->sendHeartbeatToAllBroker();
  // Exactly one: the heartbeat sent before the consumer was registered must not have reached the
  // slave.
  EXPECT_TRUE(eventually([&]() { return other.broker("standin").requestCount(HEART_BEAT) == 1; }));
  factory->unregisterConsumer(&consumer);
}

TEST_F(MQClientFactoryIntegrationTest, HeartbeatFailureOnOneAddressDoesNotStopTheOthers) {
  // Nothing is expected to listen on port 1, so this heartbeat fails. The name sorts before
  // broker-a, so in name order the failure comes before the address that must still be served.
  factory->addBrokerToAddrMap("broker-0dead", {{0, "127.0.0.1:1"}});
  factory->addBrokerToAddrMap("broker-a", {{0, cluster->brokerAddress("broker-a")}});
  factory->sendHeartbeatToAllBroker();
  EXPECT_TRUE(eventually([&]() { return cluster->broker("broker-a").requestCount(HEART_BEAT) >= 1; }));
}

TEST_F(MQClientFactoryIntegrationTest, OffsetQueriesAndTheirFailures) {
  // Two messages in queue 1 take offsets 0 and 1. The maximum offset is one past the last message,
  // hence 2, and the minimum is 0.
  cluster->broker("broker-a").putMessage(topic, 1, "one");
  cluster->broker("broker-a").putMessage(topic, 1, "two");
  MQMessageQueue mq(topic, "broker-a", 1);
  EXPECT_EQ(factory->maxOffset(mq, credentials), 2) << "the route is fetched on demand";
  EXPECT_EQ(factory->minOffset(mq, credentials), 0);

  // The faults are set after both queries have succeeded, so the route is already known and the
  // errors below come from the broker's answer, not from a failed lookup.
  cluster->broker("broker-a").faults().set(GET_MAX_OFFSET, Fault::errorCode(1, "refused"));
  cluster->broker("broker-a").faults().set(GET_MIN_OFFSET, Fault::errorCode(1, "refused"));
  try {
    factory->maxOffset(mq, credentials);
    FAIL() << "refused";
  } catch (const MQClientException& e) {
    // The same refusal gives a different text for each query. Both texts are pinned here, so
    // rewording either one in the client fails this test.
    EXPECT_EQ(messageText(e), "Invoke Broker exception");
  }
  try {
    factory->minOffset(mq, credentials);
    FAIL() << "refused";
  } catch (const MQClientException& e) {
    EXPECT_EQ(messageText(e), "The broker is not exist");
  }
}

TEST_F(MQClientFactoryIntegrationTest, ConsumerIdsComeFromAMaster) {
  std::vector<std::string> ids;
  // The topic has a route but the group has no members, so the list stays empty and nothing is
  // thrown.
  factory->findConsumerIds(topic, uniqueName("NoGroup"), ids, credentials);
  EXPECT_TRUE(ids.empty());
  // Filled beforehand to tell a list left alone from one that was cleared: without a route, the
  // call must not touch it.
  std::vector<std::string> untouched = {"keep"};
  factory->findConsumerIds(uniqueName("NoSuchTopic"), "g", untouched, credentials);
  EXPECT_EQ(untouched, std::vector<std::string>({"keep"}));
}

TEST_F(MQClientFactoryIntegrationTest, RunningFactoryHeartbeatsSoonAfterStart) {
  // Loads the broker addresses before the start, so the first timer heartbeat has somewhere to go.
  factory->updateTopicRouteInfoFromNameServer(topic, credentials);
  auto start = std::chrono::steady_clock::now();
  factory->start();
  EXPECT_EQ(factory->getServiceState(), STATE_RUNNING);
  factory->start();  // a second start only logs
  EXPECT_EQ(factory->getServiceState(), STATE_RUNNING);
  EXPECT_TRUE(eventually([&]() { return cluster->broker("broker-a").requestCount(HEART_BEAT) >= 1; },
                         std::chrono::milliseconds(2000)))
      << "the first timer heartbeat follows the start within milliseconds";
  // The clock began before start(), so the limit also covers the time spent inside both start
  // calls.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(MQClientFactoryIntegrationTest, ConsumerTopicWithoutARouteIsAskedEverySecondAndItsGroupRebalancedOnArrival) {
  const std::string later = uniqueName("LaterTopic");
  const std::string group = uniqueName("LateGroup");
  // Subscribes to a topic that does not exist yet. It is created further down, once the repeated
  // route requests have been seen.
  FakeConsumer consumer(group, later);
  consumer.setNamesrvAddr(cluster->nameServerAddress());
  ASSERT_TRUE(factory->registerConsumer(&consumer));
  // A fault that changes nothing counts every route request.
  cluster->nameServerFaults().set(GET_ROUTE_INFO, Fault::delay(std::chrono::milliseconds(0)));
  factory->start();
  ASSERT_TRUE(factory->rebalanceImmediately());
  // A second request straight after the first is turned down. The count of 1 below is the
  // baseline, so reaching 2 later takes a further rebalance.
  EXPECT_FALSE(factory->rebalanceImmediately());
  ASSERT_EQ(consumer.rebalances.load(), 1);

  // The periodic refresh asks twice in its first 33 s (the topic and TBW102, at 3 s).
  EXPECT_TRUE(eventually([&]() { return cluster->nameServerFaults().hits(GET_ROUTE_INFO) >= 5; },
                         std::chrono::seconds(20)))
      << "route requests: " << cluster->nameServerFaults().hits(GET_ROUTE_INFO);

  cluster->createTopic(test::topicOptions(later, 2, 2));
  // Before the periodic heartbeat (30 s): the brokers of the new route know the group, and
  // its consumer has shared the topic's queues once more.
  EXPECT_TRUE(eventually(
      [&]() {
        // All three must hold at the same moment: 2 queues on each of 2 brokers make 4, a
        // rebalance beyond the first has run, and a heartbeat has made the group known to
        // broker-a.
        return consumer.subscribeQueues(later).size() == 4 && consumer.rebalances.load() >= 2 &&
               !cluster->broker("broker-a").consumerIds(group).empty();
      },
      std::chrono::seconds(15)))
      << "subscribe queues " << consumer.subscribeQueues(later).size() << ", rebalances "
      << consumer.rebalances.load();
  // The factory is still running, so the local consumer has to leave it before going out of scope.
  factory->unregisterConsumer(&consumer);
}

}  // namespace
}  // namespace ostrevia
