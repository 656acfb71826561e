// The clustering offset store against the local brokers: memory reads send nothing, store
// reads ask the queue's broker and cache the answer, only the broker's "no stored offset"
// answer reads as none (failures read as failures, so a consumer never skips to the end of a
// queue because a broker was slow), and persist sends the in-memory offset one-way.
#include "consumer/RemoteBrokerOffsetStore.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FakeConsumer.h"
#include "Eventually.h"
#include "LocalCluster.h"
#include "MQClientFactory.h"
#include "TempHome.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using localbroker::LocalCluster;
using localbroker::TopicOptions;
using test::eventually;

// Sets offsets directly in an in-process broker or in the store's memory, reads or persists
// through the store, and then compares the results with what the broker holds. The two request
// codes let a test count the queries and updates a broker received, which is how an answer from
// memory is told from one the broker gave; the query code also places faults. Every test gets its
// own cluster, factory, registered consumer and store, built in that order because each needs the
// one before, while the temporary home lasts for the whole suite.
const int QUERY_CONSUMER_OFFSET = 14;
const int UPDATE_CONSUMER_OFFSET = 15;

// Works only while a test is running, since GoogleTest has no current test during suite set-up.
// SetUp() and TearDown() are inside that time.
std::string testName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

class RemoteBrokerOffsetStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  void SetUp() override {
    cluster.reset(new LocalCluster());
    cluster->start();
    topic = "OffsetTopic_" + testName();
    group = "OffsetGroup_" + testName();
    TopicOptions options;
    options.name = topic;
    options.readQueueNums = 2;
    options.writeQueueNums = 2;
    cluster->createTopic(options);
    factory.reset(new MQClientFactory(testName() + "@offset-it", 2, 3000, 3, ""));
    consumer.reset(new FakeConsumer(group));
    // The name server address goes on the consumer before the consumer is handed to the factory.
    consumer->setNamesrvAddr(cluster->nameServerAddress());
    ASSERT_TRUE(factory->registerConsumer(consumer.get()));
    store.reset(new RemoteBrokerOffsetStore(group, factory.get()));
    store->load();
  }

  // The order matters: the store and the factory were given plain pointers, so the store goes
  // before the factory, and the consumer is unregistered before it is destroyed. The cluster goes
  // last, so the clients never outlive their brokers.
  void TearDown() override {
    store.reset();
    factory->unregisterConsumer(consumer.get());
    factory.reset();
    consumer.reset();
    cluster.reset();
  }

  int64_t read(const MQMessageQueue& mq, ReadOffsetType type) { return store->readOffset(mq, type, credentials); }
  size_t queries(const std::string& broker) { return cluster->broker(broker).requestCount(QUERY_CONSUMER_OFFSET); }

  static std::unique_ptr<TempHome> s_home;
  std::unique_ptr<LocalCluster> cluster;
  std::unique_ptr<MQClientFactory> factory;
  std::unique_ptr<FakeConsumer> consumer;
  std::unique_ptr<RemoteBrokerOffsetStore> store;
  SessionCredentials credentials;
  std::string topic;
  std::string group;
};

std::unique_ptr<TempHome> RemoteBrokerOffsetStoreTest::s_home;

TEST_F(RemoteBrokerOffsetStoreTest, MemoryReadSendsNothingAndStoreReadIsCached) {
  const MQMessageQueue mq(topic, "broker-a", 1);
  // Put into the broker behind the store's back, so memory and broker disagree and a read shows
  // which of the two it used.
  cluster->broker("broker-a").setConsumerOffset(group, topic, 1, 42);

  EXPECT_EQ(read(mq, READ_MEMORY), OFFSET_NOT_FOUND);
  EXPECT_EQ(queries("broker-a"), 0u);

  // The query count tells the reads apart: the memory read left it at 0, this one finds no entry
  // and raises it to 1, and the two after it are served from memory and leave it at 1.
  EXPECT_EQ(read(mq, READ_MEMORY_THEN_STORE), 42);
  EXPECT_EQ(queries("broker-a"), 1u);
  EXPECT_EQ(read(mq, READ_MEMORY), 42);
  EXPECT_EQ(read(mq, READ_MEMORY_THEN_STORE), 42);
  EXPECT_EQ(queries("broker-a"), 1u) << "the cached answer serves later reads";

  // READ_STORE asks again and refreshes the cache.
  cluster->broker("broker-a").setConsumerOffset(group, topic, 1, 50);
  EXPECT_EQ(read(mq, READ_STORE), 50);
  EXPECT_EQ(read(mq, READ_MEMORY), 50);

  // The broker still holds 50, yet a memory read must find nothing again.
  store->removeOffset(mq);
  EXPECT_EQ(read(mq, READ_MEMORY), OFFSET_NOT_FOUND);
}

TEST_F(RemoteBrokerOffsetStoreTest, OnlyTheBrokersNoStoredOffsetAnswerReadsAsNone) {
  // A null fault means that the broker answers normally. The last row needs none, because its
  // broker does not exist in the cluster.
  struct Case {
    const char* name;
    const char* broker;
    std::unique_ptr<Fault> fault;
    int64_t expected;
  };
  // A plain array, because the unique_ptr makes a Case movable but not copyable, and a vector
  // would have to copy its initializer list.
  Case cases[] = {
      {"no offset stored for the group", "broker-a", nullptr, OFFSET_NOT_FOUND},
      {"broker answers an error code", "broker-a", std::unique_ptr<Fault>(new Fault(Fault::errorCode(1, "busy"))),
       OFFSET_READ_FAILED},
      {"connection closed unanswered", "broker-a",
       std::unique_ptr<Fault>(new Fault(Fault::closeConnection())), OFFSET_READ_FAILED},
      {"broker no route knows", "broker-z", nullptr, OFFSET_READ_FAILED},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MQMessageQueue mq(topic, c.broker, 0);
    if (c.fault) cluster->broker("broker-a").faults().set(QUERY_CONSUMER_OFFSET, *c.fault);
    EXPECT_EQ(read(mq, READ_STORE), c.expected);
    EXPECT_EQ(read(mq, READ_MEMORY), OFFSET_NOT_FOUND) << "nothing is cached from a failed read";
    // The faults here have no count of their own, so they are cleared before the next row runs.
    cluster->broker("broker-a").faults().clearAll();
  }
}

TEST_F(RemoteBrokerOffsetStoreTest, NegativeOffsetFromTheBrokerIsNeverCached) {
  // A broker answer of -1 reads as no offset, any other negative one, here -7, as a failure.
  const std::pair<int64_t, int64_t> cases[] = {{-1, OFFSET_NOT_FOUND}, {-7, OFFSET_READ_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Both cases use the same queue. The second reaches the broker only because the first cached
    // nothing; an entry in memory would have answered instead.
    const MQMessageQueue mq(topic, "broker-a", 1);
    cluster->broker("broker-a").setConsumerOffset(group, topic, 1, c.first);
    EXPECT_EQ(read(mq, READ_MEMORY_THEN_STORE), c.second);
    EXPECT_EQ(read(mq, READ_MEMORY), OFFSET_NOT_FOUND);
  }
}

TEST_F(RemoteBrokerOffsetStoreTest, UnansweredQueryReadsAsFailedAfterItsTimeOut) {
  const MQMessageQueue mq(topic, "broker-b", 0);
  cluster->broker("broker-b").setConsumerOffset(group, topic, 0, 7);
  // The broker takes the query but stays silent once, so the first read has to wait out its
  // time-out and the second gets the stored 7.
  cluster->broker("broker-b").faults().set(QUERY_CONSUMER_OFFSET, Fault::dropResponse().times(1));
  EXPECT_EQ(read(mq, READ_STORE), OFFSET_READ_FAILED);
  EXPECT_EQ(read(mq, READ_STORE), 7) << "the next read goes through";
}

TEST_F(RemoteBrokerOffsetStoreTest, PersistSendsTheInMemoryOffsetOnly) {
  const MQMessageQueue withEntry(topic, "broker-a", 0);
  const MQMessageQueue withoutEntry(topic, "broker-a", 1);
  // This comes first on purpose: by the time the 77 below has arrived, an update sent for this
  // queue would have been counted too.
  store->persist(withoutEntry, credentials);
  store->updateOffset(withEntry, 77);
  store->persist(withEntry, credentials);

  // A one-way send brings no answer, so the broker has to be polled until the offset shows up.
  EXPECT_TRUE(eventually([&] { return cluster->broker("broker-a").consumerOffset(group, topic, 0) == 77; }));
  EXPECT_EQ(cluster->broker("broker-a").requestCount(UPDATE_CONSUMER_OFFSET), 1u)
      << "the queue without an entry sent nothing";
  EXPECT_FALSE(cluster->broker("broker-a").consumerOffset(group, topic, 1).has_value());

  // A broker that no route knows is logged, not raised.
  store->updateOffset(MQMessageQueue(topic, "broker-z", 0), 5);
  EXPECT_NO_THROW(store->persist(MQMessageQueue(topic, "broker-z", 0), credentials));
  // persistAll is the broadcasting store's: clustering persists queue by queue.
  store->updateOffset(withEntry, 78);
  // Nothing can be waited for when nothing is sent, so the persist of the other queue serves as a
  // marker. Once its 3 has arrived, the first queue must still hold 77 and not the 78 in memory.
  store->persistAll({withEntry});
  store->updateOffset(withoutEntry, 3);
  store->persist(withoutEntry, credentials);  // arrives after anything persistAll might have sent
  ASSERT_TRUE(eventually([&] { return cluster->broker("broker-a").consumerOffset(group, topic, 1) == 3; }));
  EXPECT_EQ(cluster->broker("broker-a").consumerOffset(group, topic, 0), 77);
}

TEST_F(RemoteBrokerOffsetStoreTest, PersistedOffsetIsWhatAFreshStoreReads) {
  // A consumer that restarts (or another that takes the queue over) continues where this left.
  const MQMessageQueue mq(topic, "broker-b", 1);
  store->updateOffset(mq, 120);
  store->persist(mq, credentials);
  ASSERT_TRUE(eventually([&] { return cluster->broker("broker-b").consumerOffset(group, topic, 1) == 120; }));
  // It shares the factory but starts with an empty memory, so the 120 can come only from the
  // broker.
  RemoteBrokerOffsetStore fresh(group, factory.get());
  EXPECT_EQ(fresh.readOffset(mq, READ_STORE, credentials), 120);
}

}  // namespace
}  // namespace ostrevia
