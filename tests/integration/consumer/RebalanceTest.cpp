// Two consumers of one group in one process (separate instance names, so separate client
// factories) share a topic's queues, and the queues of one that leaves go to the other with
// no message lost. The factory's 10 s rebalance timer is stood in for by direct passes.
#include <gtest/gtest.h>

#include "ConsumerFixture.h"

namespace ostrevia {
namespace test {
namespace {

class RebalanceTest : public ConsumerFixture {
 protected:
  void rebalanceBoth(DefaultMQPushConsumer* a, DefaultMQPushConsumer* b) {
    a->doRebalance();
    b->doRebalance();
  }
};

TEST_F(RebalanceTest, TwoConsumersShareTheQueuesAndTheSurvivorTakesOverWithNothingLost) {
  RecordingListener& listenerA = newListener();
  RecordingListener& listenerB = newListener();
  DefaultMQPushConsumer* a = newConsumer(&listenerA, uniqueName("a"));
  DefaultMQPushConsumer* b = newConsumer(&listenerB, uniqueName("b"));
  a->setConsumeThreadCount(1);
  a->setConsumeMessageBatchMaxSize(1);
  a->start();
  ASSERT_TRUE(eventually([&]() { return owned(a).size() == 8; }));
  b->start();

  // Both heartbeats reached both brokers: each pass now sees two members.
  ASSERT_TRUE(eventually(
      [&]() {
        rebalanceBoth(a, b);
        return owned(a).size() == 4 && owned(b).size() == 4;
      },
      std::chrono::milliseconds(10000)));
  std::set<MQMessageQueue> all = owned(a);
  for (const MQMessageQueue& mq : owned(b)) {
    EXPECT_EQ(0u, all.count(mq)) << mq.toString() << " owned twice";
    all.insert(mq);
  }
  EXPECT_EQ(8u, all.size());

  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> first = sendBodies(producer, "shared", 24);
  ASSERT_TRUE(eventually([&]() {
    std::multiset<std::string> seen = listenerA.bodies();
    std::multiset<std::string> more = listenerB.bodies();
    seen.insert(more.begin(), more.end());
    return containsAll(seen, first);
  }));
  EXPECT_GT(listenerA.count(), 0u);
  EXPECT_GT(listenerB.count(), 0u);

  // A becomes slow and leaves with work queued: what it never acknowledged goes to B.
  listenerA.setDelay(std::chrono::milliseconds(40));
  std::set<std::string> second = sendBodies(producer, "handover", 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a->shutdown();
  std::set<std::string> third = sendBodies(producer, "after", 16);

  ASSERT_TRUE(eventually([&]() {
    b->doRebalance();
    return owned(b).size() == 8;
  }));
  std::set<std::string> expected = second;
  expected.insert(third.begin(), third.end());
  EXPECT_TRUE(eventually([&]() {
    std::set<std::string> acked = listenerA.acked();
    std::set<std::string> byB = listenerB.acked();
    acked.insert(byB.begin(), byB.end());
    for (const std::string& body : expected) {
      if (acked.count(body) == 0) return false;
    }
    return true;
  }));
}

TEST_F(RebalanceTest, ConsumerBeyondTheNumberOfQueuesGetsNone) {
  const std::string two = uniqueName("TwoQueues");
  TopicOptions options;
  options.name = two;
  options.readQueueNums = 1;
  options.writeQueueNums = 1;
  cluster->createTopic(options);  // one queue on each broker
  topic = two;
  RecordingListener& listener = newListener();
  std::vector<DefaultMQPushConsumer*> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(newConsumer(&listener, uniqueName("member")));
    members.back()->start();
  }
  ASSERT_TRUE(eventually(
      [&]() {
        size_t total = 0;
        size_t idle = 0;
        for (DefaultMQPushConsumer* member : members) {
          member->doRebalance();
        }
        for (DefaultMQPushConsumer* member : members) {
          size_t n = owned(member).size();
          total += n;
          if (n == 0) ++idle;
          if (n > 1) return false;
        }
        return total == 2 && idle == 1;
      },
      std::chrono::milliseconds(10000)));
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
