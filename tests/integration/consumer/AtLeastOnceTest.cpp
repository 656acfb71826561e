// No acknowledged message is lost and none is skipped: offsets survive a consumer's
// shutdown and a broker's restart, rejected messages come back through the group's retry
// topic, and a consumer that leaves before acknowledging anything skips nothing for the
// next one.
#include <gtest/gtest.h>

#include <map>

#include "ConsumerFixture.h"

namespace ostrevia {
namespace test {
namespace {

class AtLeastOnceTest : public ConsumerFixture {
 protected:
  // Broker offsets of the group for the topic, by broker and queue.
  std::map<std::string, int64_t> storedOffsets() {
    std::map<std::string, int64_t> offsets;
    for (const char* broker : {"broker-a", "broker-b"}) {
      for (int q = 0; q < 4; ++q) {
        auto offset = cluster->broker(broker).consumerOffset(group, topic, q);
        offsets[std::string(broker) + "/" + std::to_string(q)] = offset ? *offset : -1;
      }
    }
    return offsets;
  }
  std::map<std::string, int64_t> maxOffsets() {
    std::map<std::string, int64_t> offsets;
    for (const char* broker : {"broker-a", "broker-b"}) {
      for (int q = 0; q < 4; ++q) {
        offsets[std::string(broker) + "/" + std::to_string(q)] = cluster->broker(broker).maxOffset(topic, q);
      }
    }
    return offsets;
  }
};

TEST_F(AtLeastOnceTest, OffsetsPersistedAtShutdownSoARestartedConsumerDoesNotRedeliver) {
  RecordingListener& first = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&first, uniqueName("first"));
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> before = sendBodies(producer, "before", 20);
  ASSERT_TRUE(eventually([&]() { return first.acked() == before; }));
  consumer->shutdown();
  EXPECT_EQ(maxOffsets(), storedOffsets());

  RecordingListener& second = newListener();
  DefaultMQPushConsumer* restarted = newConsumer(&second, uniqueName("second"));
  restarted->start();
  ASSERT_TRUE(eventually([&]() { return owned(restarted).size() == 8; }));
  std::set<std::string> after = sendBodies(producer, "after", 10);
  ASSERT_TRUE(eventually([&]() { return containsAll(second.bodies(), after); }));
  for (const Seen& seen : second.seen()) {
    EXPECT_EQ(0u, before.count(seen.body)) << seen.body << " delivered again";
  }
}

TEST_F(AtLeastOnceTest, ReconsumeLaterRedeliversThroughTheRetryTopicWithTheOriginalTopic) {
  RecordingListener& listener = newListener();
  // Shared with the listener, which the consumer may still call after this body ends.
  struct Rejected {
    std::mutex mutex;
    std::set<std::string> bodies;
  };
  auto rejected = std::make_shared<Rejected>();
  listener.setVerdict([rejected](const MQMessageExt& msg) {
    std::lock_guard<std::mutex> lock(rejected->mutex);
    return rejected->bodies.insert(msg.getBody()).second ? RECONSUME_LATER : CONSUME_SUCCESS;
  });
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->setConsumeMessageBatchMaxSize(1);
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  // The retry topic's route is known from the start: its queues are pulled too.
  ASSERT_TRUE(eventually([&]() { return !owned(consumer, "%RETRY%" + group).empty(); }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "again", 5, "T1");

  ASSERT_TRUE(eventually([&]() { return listener.acked() == sent; }));
  std::map<std::string, std::vector<Seen>> byBody;
  for (const Seen& seen : listener.seen()) byBody[seen.body].push_back(seen);
  for (const std::string& body : sent) {
    SCOPED_TRACE(body);
    ASSERT_EQ(2u, byBody[body].size());
    EXPECT_EQ(0, byBody[body][0].reconsumeTimes);
    EXPECT_EQ(1, byBody[body][1].reconsumeTimes);
    EXPECT_EQ(topic, byBody[body][1].topic);  // not the retry topic
    EXPECT_EQ("T1", byBody[body][1].tags);
    EXPECT_EQ(byBody[body][0].key, byBody[body][1].key);
  }
  size_t retried = 0;
  for (const char* broker : {"broker-a", "broker-b"}) {
    retried += cluster->broker(broker).messages("%RETRY%" + group, 0).size();
  }
  EXPECT_EQ(sent.size(), retried);
}

TEST_F(AtLeastOnceTest, ConsumerLeavingBeforeItsFirstAcknowledgementSkipsNothing) {
  RecordingListener& slow = newListener();
  slow.setDelay(std::chrono::milliseconds(1500));
  DefaultMQPushConsumer* leaving = newConsumer(&slow, uniqueName("leaving"));
  leaving->setConsumeThreadCount(1);
  leaving->start();
  ASSERT_TRUE(eventually([&]() { return owned(leaving).size() == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "early", 16);
  // A listener call records its batch when it returns: one pull of a queue, 1 or 2 messages.
  ASSERT_TRUE(eventually([&]() { return slow.count() >= 1; }));
  leaving->shutdown();  // the call that started meanwhile finishes; the rest stays only cached
  EXPECT_LE(slow.acked().size(), 4u) << "two listener calls of at most 2 messages";

  // A newcomer of the group starts where the first one started, not at the queues' end.
  RecordingListener& next = newListener();
  DefaultMQPushConsumer* newcomer = newConsumer(&next, uniqueName("next"));
  newcomer->start();
  std::set<std::string> expected;
  for (const std::string& body : sent) {
    if (slow.acked().count(body) == 0) expected.insert(body);
  }
  EXPECT_TRUE(eventually([&]() { return containsAll(next.bodies(), expected); }));
}

TEST_F(AtLeastOnceTest, BrokerRestartWithADataDirectoryLosesNothingAcknowledged) {
  LocalClusterOptions options;
  options.dataDir = s_home->file(uniqueName("broker-data"));
  startCluster(options);
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> acknowledged = sendBodies(producer, "kept", 16);
  ASSERT_TRUE(eventually([&]() { return listener.acked() == acknowledged; }));
  // The periodic persistence (every 5 s) has written every offset to the brokers.
  ASSERT_TRUE(eventually([&]() { return storedOffsets() == maxOffsets(); }));
  std::map<std::string, int64_t> persisted = storedOffsets();

  cluster->stopBroker("broker-a");
  std::set<std::string> during = sendBodies(producer, "during", 6);  // broker-b takes them
  cluster->restartBroker("broker-a");
  std::map<std::string, int64_t> afterRestart = storedOffsets();
  for (const auto& entry : persisted) {
    EXPECT_GE(afterRestart[entry.first], entry.second) << entry.first;
  }
  std::set<std::string> after = sendBodies(producer, "after", 16);

  std::set<std::string> all = during;
  all.insert(after.begin(), after.end());
  // Pulls cut off by the restart come back after their 30 s time-out.
  EXPECT_TRUE(eventually([&]() { return containsAll(listener.bodies(), all); }, std::chrono::milliseconds(60000)));
  std::multiset<std::string> bodies = listener.bodies();
  for (const std::string& body : acknowledged) {
    EXPECT_EQ(1u, bodies.count(body)) << body;
  }
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
