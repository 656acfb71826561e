/*
 * Checks how a client factory turns routes and broker addresses into queues and lookups, keeps its
 * tables of producers and consumers, and passes work on to them. Each test gets a fresh factory
 * under a unique instance name, while the temporary home is shared by the suite. Where publish
 * queues depend on a master, the broker address map is filled before the route is converted.
 * Clients are locals of the test and are registered by pointer, so each one that was accepted is
 * unregistered before it goes out of scope.
 */
#include "MQClientFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DefaultMQProducer.h"
#include "ExceptionText.h"
#include "FakeConsumer.h"
#include "MQClientManager.h"
#include "TempHome.h"
#include "UniqueName.h"
#include "common/PermName.h"
#include "protocol/TopicRouteData.h"

namespace ostrevia {
namespace {

const int RW = PermName::PERM_READ | PermName::PERM_WRITE;

// The read count comes before the write count in the arguments: 3, 2 means three queues to consume
// from and two to publish to.
QueueData queueData(const std::string& broker, int read, int write, int perm) {
  QueueData q;
  q.brokerName = broker;
  q.readQueueNums = read;
  q.writeQueueNums = write;
  q.perm = perm;
  return q;
}

std::vector<MQMessageQueue> queuesOf(TopicPublishInfo& info) { return info.getQueueList(); }

class MQClientFactoryTest : public ::testing::Test {
 protected:
  // The home is made once, before the first fixture is constructed, so it already exists when a
  // factory is built.
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  MQClientFactoryTest()
      : factory(test::uniqueName("factory") + "@factory-test", 1, 3000, 3, "") {}

  static std::unique_ptr<TempHome> s_home;
  MQClientFactory factory;
};

std::unique_ptr<TempHome> MQClientFactoryTest::s_home;

TEST_F(MQClientFactoryTest, DefaultTopicEntryExistsButIsNotValid) {
  // Presence and validity are separate answers here. The entry can be looked up and is named in
  // the topic list, yet it does not count as valid while it has no queues.
  EXPECT_TRUE(factory.getTopicPublishInfoFromTable("TBW102") != nullptr);
  EXPECT_FALSE(factory.isTopicInfoValidInTable("TBW102")) << "it has no queues until a route arrives";
  std::set<std::string> topics;
  factory.getTopicListFromTopicPublishInfo(topics);
  EXPECT_EQ(topics.count("TBW102"), 1u);
  EXPECT_EQ(factory.getServiceState(), STATE_CREATED);
}

TEST_F(MQClientFactoryTest, OrderedTopicConfigurationDecidesThePublishQueues) {
  TopicRouteData route;
  // Pieces are separated by ";" and each gives a broker and its queue count. "broker-a:2" yields
  // queue ids 0 and 1, "broker-b:1" yields id 0, and the order of the pieces is kept.
  route.setOrderTopicConf("broker-a:2;broker-b:1");
  // Queue entries and the absence of any master address are ignored in this form.
  route.getQueueDatas().push_back(queueData("broker-a", 8, 8, RW));
  std::shared_ptr<TopicPublishInfo> info = factory.topicRouteData2TopicPublishInfo("T", route);
  std::vector<MQMessageQueue> expected = {MQMessageQueue("T", "broker-a", 0), MQMessageQueue("T", "broker-a", 1),
                                          MQMessageQueue("T", "broker-b", 0)};
  EXPECT_EQ(queuesOf(*info), expected);

  TopicRouteData sloppy;
  // Splitting gives an empty piece, "broker-c:3", another empty piece, "broker-d" without a count,
  // and a last empty piece. The one usable piece yields the three queues.
  sloppy.setOrderTopicConf(";broker-c:3;;broker-d;");
  info = factory.topicRouteData2TopicPublishInfo("T", sloppy);
  EXPECT_EQ(queuesOf(*info).size(), 3u) << "empty and count-less pieces are skipped";
}

TEST_F(MQClientFactoryTest, PublishQueuesNeedWritePermissionAndAMaster) {
  // Id 0 is the master. Each of the other three brokers misses the publish list for one reason of
  // its own: broker-b has no master, broker-c no write permission, and broker-d no write queues.
  factory.addBrokerToAddrMap("broker-a", {{0, "127.0.0.1:10911"}});
  factory.addBrokerToAddrMap("broker-b", {{1, "127.0.0.1:10912"}});  // slave only
  factory.addBrokerToAddrMap("broker-c", {{0, "127.0.0.1:10913"}});
  factory.addBrokerToAddrMap("broker-d", {{0, "127.0.0.1:10914"}});
  TopicRouteData route;
  route.getQueueDatas().push_back(queueData("broker-a", 3, 2, RW));
  route.getQueueDatas().push_back(queueData("broker-b", 4, 4, RW));
  route.getQueueDatas().push_back(queueData("broker-c", 2, 4, PermName::PERM_READ));
  route.getQueueDatas().push_back(queueData("broker-d", 1, 0, RW));

  std::shared_ptr<TopicPublishInfo> info = factory.topicRouteData2TopicPublishInfo("T", route);
  // Two queues, from broker-a's write count of 2 and not its read count of 3.
  std::vector<MQMessageQueue> expectedPublish = {MQMessageQueue("T", "broker-a", 0),
                                                 MQMessageQueue("T", "broker-a", 1)};
  EXPECT_EQ(queuesOf(*info), expectedPublish);

  // The list starts with an entry that no route names, so the size check below would be one too
  // high if the conversion appended to it.
  std::vector<MQMessageQueue> subscribe = {MQMessageQueue("stale", "x", 9)};
  factory.topicRouteData2TopicSubscribeInfo("T", route, subscribe);
  // Readable entries only, read counts, no master needed; the old content is cleared.
  ASSERT_EQ(subscribe.size(), 3u + 4u + 2u + 1u);
  // Queues follow the order of the route's entries. Broker-a fills indexes 0 to 2, so index 3 is
  // broker-b's first queue, and broker-d's single queue comes last.
  EXPECT_EQ(subscribe.front(), MQMessageQueue("T", "broker-a", 0));
  EXPECT_EQ(subscribe[3], MQMessageQueue("T", "broker-b", 0));
  EXPECT_EQ(subscribe.back(), MQMessageQueue("T", "broker-d", 0));
}

TEST_F(MQClientFactoryTest, BrokerLookups) {
  factory.addBrokerToAddrMap("b02", {{0, "m:1"}, {2, "s:2"}});
  factory.addBrokerToAddrMap("b1", {{1, "s:1"}});
  factory.addBrokerToAddrMap("b12", {{1, "s:3"}, {2, "s:4"}});

  // For the rows that expect no result, addr and slave are placeholders that are not compared. In
  // the fallback row b02 has ids 0 and 2, so asking for 1 gives the master's "m:1" with slave
  // false.
  struct SubscribeCase {
    const char* name;
    std::string broker;
    int id;
    bool found;
    std::string addr;
    bool slave;
  } cases[] = {
      {"exact slave", "b02", 2, true, "s:2", true},
      {"exact master", "b02", 0, true, "m:1", false},
      {"missing id falls back on the master", "b02", 1, true, "m:1", false},
      {"no such id and no master", "b1", 0, false, "", false},
      {"unknown broker", "zz", 0, false, "", false},
  };
  for (const SubscribeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FindBrokerResult> r = factory.findBrokerAddressInSubscribe(c.broker, c.id, true);
    // A failed lookup is a null pointer, and this assertion stops the test on a mismatch before
    // the address and role are read.
    ASSERT_EQ(r != nullptr, c.found);
    if (r) {
      EXPECT_EQ(r->brokerAddr, c.addr);
      EXPECT_EQ(r->slave, c.slave);
    }
  }

  // Publishing needs the master. A broker with slaves alone and an unknown broker both give an
  // empty string, not a null result as in the other two lookups.
  EXPECT_EQ(factory.findBrokerAddressInPublish("b02"), "m:1");
  EXPECT_EQ(factory.findBrokerAddressInPublish("b1"), "");
  EXPECT_EQ(factory.findBrokerAddressInPublish("zz"), "");

  // The admin lookup accepts a slave when there is no master: b12 has ids 1 and 2, and the address
  // of id 1 is returned. For b02, which has both kinds, it returns the master.
  std::unique_ptr<FindBrokerResult> admin = factory.findBrokerAddressInAdmin("b12");
  ASSERT_TRUE(admin != nullptr);
  EXPECT_EQ(admin->brokerAddr, "s:3");
  EXPECT_TRUE(admin->slave);
  admin = factory.findBrokerAddressInAdmin("b02");
  ASSERT_TRUE(admin != nullptr);
  EXPECT_FALSE(admin->slave);
  EXPECT_TRUE(factory.findBrokerAddressInAdmin("zz") == nullptr);

  // The old map had ids 0 and 2 and the new one has id 1 alone. Had the two been merged, "m:1"
  // would still be found.
  factory.addBrokerToAddrMap("b02", {{1, "x:9"}});
  EXPECT_EQ(factory.findBrokerAddressInPublish("b02"), "") << "the whole map of a broker is replaced";
  factory.clearBrokerAddrMap();
  EXPECT_TRUE(factory.getBrokerAddrMap().empty());
}

TEST_F(MQClientFactoryTest, RegistrationRefusesDuplicateAndEmptyGroups) {
  // Two distinct objects share a group name, since the table goes by group and not by object. The
  // refused second producer must not displace the first, which selectProducer confirms.
  DefaultMQProducer first("reg-group");
  DefaultMQProducer second("reg-group");
  first.setNamesrvAddr("127.0.0.1:1");
  second.setNamesrvAddr("127.0.0.1:1");
  EXPECT_TRUE(factory.registerProducer(&first));
  EXPECT_FALSE(factory.registerProducer(&second));
  EXPECT_EQ(factory.selectProducer("reg-group"), &first);
  EXPECT_EQ(factory.getProducerTableSize(), 1);
  EXPECT_FALSE(factory.isFetchNameSrvEnabled()) << "an explicit address turns the periodic fetch off";

  DefaultMQProducer empty("x");
  // The name is cleared after construction, so the refusal comes from the registration and not
  // from the producer's constructor.
  empty.setGroupName("");
  EXPECT_FALSE(factory.registerProducer(&empty));

  FakeConsumer consumer("reg-group");  // the consumer table is separate
  consumer.setNamesrvAddr("127.0.0.1:1");
  EXPECT_TRUE(factory.registerConsumer(&consumer));
  FakeConsumer again("reg-group");
  EXPECT_FALSE(factory.registerConsumer(&again));
  EXPECT_EQ(factory.selectConsumer("reg-group"), &consumer);

  factory.unregisterProducer(&first);
  factory.unregisterConsumer(&consumer);
  // This comes after the registered consumer of the same group has left, so the table holds no
  // entry under that name any more.
  factory.unregisterConsumer(&again);  // not registered: only a warning
  EXPECT_EQ(factory.getProducerTableSize(), 0);
  EXPECT_EQ(factory.getConsumerTableSize(), 0);
  EXPECT_EQ(factory.selectProducer("reg-group"), nullptr);
}

TEST_F(MQClientFactoryTest, ClientWithoutAddressGetsTheFetchedList) {
  DefaultMQProducer producer("no-address");
  // Registration succeeds without an address and leaves the periodic fetch on, the opposite of the
  // explicit address in the test above.
  producer.setNamesrvAddr("");
  EXPECT_TRUE(factory.registerProducer(&producer));
  EXPECT_TRUE(factory.isFetchNameSrvEnabled());
  EXPECT_EQ(producer.getNamesrvAddr(), "") << "no domain and no snapshot: nothing to fetch";
  factory.unregisterProducer(&producer);
}

TEST_F(MQClientFactoryTest, CredentialsComeFromProducersFirst) {
  DefaultMQProducer producer("cred-producer");
  FakeConsumer consumer("cred-consumer");
  producer.setNamesrvAddr("127.0.0.1:1");
  consumer.setNamesrvAddr("127.0.0.1:1");
  consumer.setSessionCredentials("cak", "csk", "C");
  ASSERT_TRUE(factory.registerProducer(&producer));
  ASSERT_TRUE(factory.registerConsumer(&consumer));

  SessionCredentials out;
  // The producer has been given no credentials yet, so the search goes past it although it is
  // registered.
  factory.getSessionCredentialsFromOneOfProducerOrConsumer(out);
  EXPECT_EQ(out.getAccessKey(), "cak") << "incomplete producer credentials fall through to consumers";

  // Both clients now hold complete credentials, so the result shows precedence and not just
  // availability.
  producer.setSessionCredentials("pak", "psk", "P");
  SessionCredentials fromProducer;
  factory.getSessionCredentialsFromOneOfProducerOrConsumer(fromProducer);
  EXPECT_EQ(fromProducer.getAccessKey(), "pak");

  // This lookup goes straight to one consumer group and ignores the producer's credentials. An
  // unknown group is reported by the false return.
  SessionCredentials one;
  EXPECT_TRUE(factory.getSessionCredentialFromConsumer("cred-consumer", one));
  EXPECT_EQ(one.getSecretKey(), "csk");
  SessionCredentials none;
  EXPECT_FALSE(factory.getSessionCredentialFromConsumer("unknown", none));

  factory.unregisterProducer(&producer);
  factory.unregisterConsumer(&consumer);
}

TEST_F(MQClientFactoryTest, HeartbeatCarriesEveryRegisteredGroup) {
  DefaultMQProducer producer("hb-producer");
  FakeConsumer consumer("hb-consumer", "hb-topic");
  producer.setNamesrvAddr("127.0.0.1:1");
  consumer.setNamesrvAddr("127.0.0.1:1");
  ASSERT_TRUE(factory.registerProducer(&producer));
  // Heartbeat data is built from the tables at the time of the call. This one is taken before the
  // consumer is registered, so its consumer set is empty.
  std::unique_ptr<HeartbeatData> onlyProducers = factory.prepareHeartbeatData();
  EXPECT_EQ(onlyProducers->getClientID(), factory.getClientId());
  EXPECT_FALSE(onlyProducers->isProducerDataSetEmpty());
  EXPECT_TRUE(onlyProducers->isConsumerDataSetEmpty());

  ASSERT_TRUE(factory.registerConsumer(&consumer));
  std::unique_ptr<HeartbeatData> both = factory.prepareHeartbeatData();
  std::string json;
  both->Encode(json);
  // The quotes are part of the search text, so a name has to appear as a complete JSON string and
  // not as a piece of a longer one.
  EXPECT_NE(json.find("\"hb-consumer\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"hb-producer\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"hb-topic\""), std::string::npos) << json;

  std::set<std::string> topics;
  factory.getTopicListFromConsumerSubscription(topics);
  EXPECT_EQ(topics, std::set<std::string>({"hb-topic"}));

  factory.unregisterProducer(&producer);
  factory.unregisterConsumer(&consumer);
}

TEST_F(MQClientFactoryTest, ConsumerHooksReachEveryConsumer) {
  FakeConsumer a("hook-a");
  FakeConsumer b("hook-b");
  a.setNamesrvAddr("127.0.0.1:1");
  b.setNamesrvAddr("127.0.0.1:1");
  ASSERT_TRUE(factory.registerConsumer(&a));
  ASSERT_TRUE(factory.registerConsumer(&b));

  std::vector<MQMessageQueue> mqs = {MQMessageQueue("T", "broker-a", 0)};
  factory.updateConsumerSubscribeTopicInfo("T", mqs);
  EXPECT_EQ(a.subscribeQueues("T"), mqs);
  EXPECT_EQ(b.subscribeQueues("T"), mqs);

  factory.doRebalance();
  factory.doRebalanceByConsumerGroup("hook-b");
  // The general rebalance reaches both consumers and the one by group reaches hook-b alone, which
  // makes 1 for a and 1 + 1 = 2 for b.
  EXPECT_EQ(a.rebalances.load(), 1);
  EXPECT_EQ(b.rebalances.load(), 2);

  // One consumer whose offset file fails must not keep the others from persisting.
  a.throwOnPersist = true;
  EXPECT_NO_THROW(factory.persistAllConsumerOffset());
  // The failing consumer is still called once, so it was tried and not skipped, and the other one
  // is called once as well.
  EXPECT_EQ(a.persists.load(), 1);
  EXPECT_EQ(b.persists.load(), 1);

  factory.unregisterConsumer(&a);
  factory.unregisterConsumer(&b);
}

TEST_F(MQClientFactoryTest, RebalanceImmediatelyRunsOnceAndStartsTheTimer) {
  FakeConsumer consumer("timer-consumer");
  consumer.setNamesrvAddr("127.0.0.1:1");
  ASSERT_TRUE(factory.registerConsumer(&consumer));
  factory.rebalanceImmediately();
  // The count can be read at once, with no wait, because the first rebalance has finished when the
  // call returns.
  EXPECT_EQ(consumer.rebalances.load(), 1) << "the first call rebalances on the calling thread";
  factory.rebalanceImmediately();
  EXPECT_EQ(consumer.rebalances.load(), 1) << "the timer exists already: nothing more";
  // The timer belongs to the factory, which outlives this local consumer. The consumer has to
  // leave the table before it is destroyed, or a later tick could reach a dead object.
  factory.unregisterConsumer(&consumer);
  // The destructor stops and joins the consumer timer.
}

TEST_F(MQClientFactoryTest, QueriesWithoutABrokerFailWithTheirTexts) {
  MQMessageQueue mq("no-such-topic-query", "nobroker", 0);
  SessionCredentials credentials;
  // The calls are stored as lambdas that capture by reference. They run inside this test, while mq
  // and credentials are still alive.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"minOffset", [&]() { factory.minOffset(mq, credentials); }, "The broker is not exist"},
      {"maxOffset", [&]() { factory.maxOffset(mq, credentials); }, "The broker is not exist"},
      {"queryMessage", [&]() { factory.queryMessage("t", "k", 1, 0, 1, credentials); }, "queryMessage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // FAIL returns from the test instead of throwing, so a call that ends normally is not
      // mistaken for the expected exception.
      FAIL() << "expected an exception";
    } catch (const MQClientException& e) {
      EXPECT_EQ(messageText(e), c.text);
      EXPECT_EQ(e.GetError(), -1);
    }
  }
  // Viewing a message differs from the three queries above: it reports failure by a null result
  // and throws nothing.
  EXPECT_EQ(factory.viewMessage("id", credentials), nullptr);
}

}  // namespace
}  // namespace ostrevia
