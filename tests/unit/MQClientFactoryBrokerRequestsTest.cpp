// The factory's operations for requests from brokers, against a consumer that records the
// calls: the order of an offset reset, what it leaves alone, and the properties the factory
// adds to a consumer's running information.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeConsumer.h"
#include "MQClientFactory.h"
#include "TempHome.h"
#include "UniqueName.h"
#include "protocol/ConsumerRunningInfo.h"

namespace ostrevia {
namespace {

// Records the reset's calls in order; owns process queues for the queues it is given.
class ResettableConsumer : public FakeConsumer {
 public:
  // The owned queues decide which resets this consumer accepts. They are taken by value and moved
  // in, so the fixture can pass a braced list.
  ResettableConsumer(const std::string& group, std::vector<MQMessageQueue> owned)
      : FakeConsumer(group), m_owned(std::move(owned)) {
    // The running-info test expects this exact address back under PROP_NAMESERVER_ADDR, so the two
    // have to change together.
    setNamesrvAddr("127.0.0.1:9876");
  }

  // Records a drop and returns true for an owned queue; for another queue it returns false and
  // leaves no record. That is why T/broker-b/0 has writes but no drop line in the reset test.
  bool resetProcessQueue(const MQMessageQueue& mq, int64_t offset) override {
    for (const MQMessageQueue& own : m_owned) {
      if (own == mq) {
        record("drop " + text(mq, offset));
        return true;
      }
    }
    return false;
  }
  void updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) override { record("write " + text(mq, offset)); }
  void persistConsumerOffsetByResetOffset() override { record("persist"); }
  void removeConsumeOffset(const MQMessageQueue& mq) override { record("remove " + text(mq, -1)); }
  void doRebalance() override { record("rebalance"); }
  // Hands out a new object on each call, and the tests take ownership through the factory's
  // result. The single property set here lets a test see that the consumer's own entries survive
  // next to the factory's.
  ConsumerRunningInfo* getConsumerRunningInfo() override {
    ConsumerRunningInfo* info = new ConsumerRunningInfo();
    info->setProperty(ConsumerRunningInfo::PROP_THREADPOOL_CORE_SIZE, "3");
    return info;
  }

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(m_callsMutex);
    return m_calls;
  }

 private:
  // A negative offset stands for no offset and drops the suffix: offset 7 gives "T/broker-a/1@7",
  // while -1 from removeConsumeOffset gives "T/broker-a/1".
  static std::string text(const MQMessageQueue& mq, int64_t offset) {
    return mq.getTopic() + "/" + mq.getBrokerName() + "/" + std::to_string(mq.getQueueId()) +
           (offset >= 0 ? "@" + std::to_string(offset) : "");
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_callsMutex);
    m_calls.push_back(call);
  }

  std::vector<MQMessageQueue> m_owned;
  std::mutex m_callsMutex;
  std::vector<std::string> m_calls;
};

class MQClientFactoryBrokerRequestsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  // Members are built in declaration order, so group has to stay declared before consumer, which
  // is constructed from it. The consumer owns queues 0 and 1 of broker-a and nothing on broker-b.
  MQClientFactoryBrokerRequestsTest()
      : group(test::uniqueName("Group")),
        consumer(group, {MQMessageQueue("T", "broker-a", 0), MQMessageQueue("T", "broker-a", 1)}),
        factory(test::uniqueName("factory") + "@broker-requests-test", 1, 3000, 3, "") {}

  // The factory is given a pointer to the fixture's own consumer, so TearDown takes it out of the
  // table before the members are destroyed.
  void SetUp() override { ASSERT_TRUE(factory.registerConsumer(&consumer)); }
  void TearDown() override { factory.unregisterConsumer(&consumer); }

  static std::unique_ptr<TempHome> s_home;
  std::string group;
  ResettableConsumer consumer;
  MQClientFactory factory;
};

std::unique_ptr<TempHome> MQClientFactoryBrokerRequestsTest::s_home;

TEST_F(MQClientFactoryBrokerRequestsTest, ResetDropsWritesPersistsForgetsThenRebalances) {
  const std::map<MQMessageQueue, int64_t> offsets = {
      {MQMessageQueue("Other", "broker-a", 0), 1},  // another topic: left alone
      {MQMessageQueue("T", "broker-a", 1), 7},
      {MQMessageQueue("T", "broker-b", 0), 3},  // not owned here: its offset is still written
  };
  factory.resetOffset(group, "T", offsets);

  // The write and persist round is expected twice, before the offsets are removed and the
  // rebalance ends the list. Within a round the calls follow the key order of the map, broker-a
  // before broker-b.
  const std::vector<std::string> expected = {
      "drop T/broker-a/1@7",
      "write T/broker-a/1@7", "write T/broker-b/0@3", "persist",
      "write T/broker-a/1@7", "write T/broker-b/0@3", "persist",
      "remove T/broker-a/1", "remove T/broker-b/0",
      "rebalance",
  };
  EXPECT_EQ(expected, consumer.calls());
}

TEST_F(MQClientFactoryBrokerRequestsTest, RequestsForAGroupNotRunHereTouchNoConsumer) {
  const std::string other = test::uniqueName("Other");
  // The registered consumer owns this queue, so a reset that ignored the group name would show up
  // as a recorded drop.
  factory.resetOffset(other, "T", {{MQMessageQueue("T", "broker-a", 0), 1}});
  factory.doRebalanceByConsumerGroup(other);
  std::unique_ptr<ConsumerRunningInfo> info(factory.consumerRunningInfo(other));
  EXPECT_EQ(nullptr, info);
  EXPECT_TRUE(consumer.calls().empty());
}

TEST_F(MQClientFactoryBrokerRequestsTest, RunningInfoGetsTheFactorysThreeProperties) {
  std::unique_ptr<ConsumerRunningInfo> info(factory.consumerRunningInfo(group));
  ASSERT_NE(nullptr, info);
  // The whole map is compared, so an additional property fails the test as surely as a missing
  // one. The pool size comes from the consumer, the other three from the factory.
  const std::map<std::string, std::string> expected = {
      {ConsumerRunningInfo::PROP_CLIENT_VERSION, "V3_1_8"},
      {ConsumerRunningInfo::PROP_CONSUME_TYPE, "CONSUME_PASSIVELY"},
      {ConsumerRunningInfo::PROP_NAMESERVER_ADDR, "127.0.0.1:9876"},
      {ConsumerRunningInfo::PROP_THREADPOOL_CORE_SIZE, "3"},
  };
  EXPECT_EQ(expected, info->getProperties());
}

}  // namespace
}  // namespace ostrevia
