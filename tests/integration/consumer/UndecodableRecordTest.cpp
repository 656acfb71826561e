// A stored record the consumer cannot decode, against the in-process local cluster: the
// records before it are consumed and committed, the queue stops at it (visible in the queue's
// stall, the running information and one error line, not one per retry), nothing after it is
// delivered unless skipping is enabled, and then only after three attempts.
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <memory>

#include "ConsumerFixture.h"
#include "consumer/OffsetStore.h"
#include "consumer/PullRequest.h"
#include "consumer/QueueStall.h"
#include "consumer/Rebalance.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace test {
namespace {

using localbroker::RecordDamage;

class UndecodableRecordTest : public ConsumerFixture {
 protected:
  // A one-queue topic on broker-a holding bodies m0..m(count-1), the one at `bad` spoiled.
  void storeWithBadRecord(int count, int64_t bad, RecordDamage damage) {
    useTopicOn("Undecodable", 1, "broker-a");
    mq = MQMessageQueue(topic, "broker-a", 0);
    for (int i = 0; i < count; ++i) broker().putMessage(topic, 0, "m" + std::to_string(i));
    ASSERT_TRUE(broker().damageMessage(topic, 0, bad, damage));
  }

  DefaultMQPushConsumer* startConsumer(RecordingListener& listener, bool async, bool skip) {
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
    consumer->setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
    consumer->setAsyncPull(async);
    if (skip) consumer->setSkipUndecodable(true);
    consumer->start();
    return consumer;
  }

  localbroker::LocalBroker& broker() { return cluster->broker("broker-a"); }

  PullStall stallOf(DefaultMQPushConsumer* consumer) {
    PullRequest* request = consumer->getRebalance()->getPullRequest(mq);
    return request == nullptr ? PullStall() : request->getStall();
  }

  // The offset the broker holds for the group, after the consumer persisted what it has.
  int64_t committed(DefaultMQPushConsumer* consumer) {
    consumer->persistConsumerOffset();
    return broker().consumerOffset(group, topic, 0).value_or(-1);
  }

  // Lines of this process's log that hold the text and name this test's queue.
  size_t logLinesWith(const std::string& text) {
    std::ifstream in(s_home->file("logs/ostrevia-cpp/" + std::to_string(::getpid()) + "_ostrevia-cpp.log.0"));
    size_t count = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos && line.find(topic) != std::string::npos) ++count;
    }
    return count;
  }

  MQMessageQueue mq;
};

TEST_F(UndecodableRecordTest, RecordsBeforeTheBadOneAreConsumedAndTheQueueStopsAtIt) {
  struct Case {
    const char* name;
    RecordDamage damage;
    bool async;
    const char* why;  // part of the stall's detail
  };
  const Case cases[] = {
      {"wrong length", RecordDamage::kStoreSizeShort, true, "runs past the record"},
      {"body that does not inflate", RecordDamage::kUninflatableBody, true, "does not inflate"},
      {"body that does not inflate, synchronous pulls", RecordDamage::kUninflatableBody, false, "does not inflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    group = uniqueName("Group");
    storeWithBadRecord(5, 2, c.damage);
    RecordingListener& listener = newListener();
    DefaultMQPushConsumer* consumer = startConsumer(listener, c.async, false);

    ASSERT_TRUE(eventually([&]() { return listener.acked() == std::set<std::string>{"m0", "m1"}; }));
    EXPECT_TRUE(eventually([&]() { return committed(consumer) == 2; })) << "committed up to the bad record";
    ASSERT_TRUE(eventually([&]() { return stallOf(consumer).attempts >= DefaultMQPushConsumer::SKIP_UNDECODABLE_ATTEMPTS + 1; },
                           std::chrono::milliseconds(20000)))
        << "pulled again and again at the bad record";
    const PullStall stall = stallOf(consumer);
    EXPECT_EQ(PullStall::UNDECODABLE_RECORD, stall.reason);
    EXPECT_EQ(2, stall.offset);
    EXPECT_NE(std::string::npos, stall.detail.find(c.why)) << stall.detail;
    EXPECT_GT(stall.since, 0);
    EXPECT_EQ(2u, listener.count()) << "nothing after the bad record without skipping";
    EXPECT_EQ(2, consumer->getRebalance()->getPullRequest(mq)->getNextOffset());
    EXPECT_EQ(2, committed(consumer));
    EXPECT_EQ(1u, logLinesWith("stopped at undecodable record, offset:2")) << "one error line, not one per retry";

    // The running information a broker asks for names the queue and where it stands.
    std::unique_ptr<ConsumerRunningInfo> info(consumer->getConsumerRunningInfo());
    const std::string text = info->getProperties()[ConsumerRunningInfo::PROP_BLOCKED_QUEUES];
    Json::Value stalled;
    std::string errors;
    ASSERT_TRUE(RemotingSerializable::parseJson(text.data(), text.size(), stalled, errors)) << text;
    ASSERT_EQ(1u, stalled.size()) << text;
    EXPECT_EQ(topic, stalled[0]["topic"].asString());
    EXPECT_EQ("broker-a", stalled[0]["brokerName"].asString());
    EXPECT_EQ(0, stalled[0]["queueId"].asInt());
    EXPECT_EQ("UNDECODABLE_RECORD", stalled[0]["reason"].asString());
    EXPECT_EQ("2", stalled[0]["offset"].asString());
    EXPECT_NE(std::string::npos, info->encode().find("PROP_BLOCKED_QUEUES"));
    // The application's view: the consumer's table of held-back queues.
    const std::map<MQMessageQueue, QueueStall> held = consumer->getQueueStalls();
    ASSERT_EQ(1u, held.count(mq));
    EXPECT_EQ(QueueStallReason::UNDECODABLE_RECORD, held.at(mq).reason);
    EXPECT_EQ(2, held.at(mq).offset);
    consumers.clear();
  }
}

TEST_F(UndecodableRecordTest, SkippingGivesTheRecordUpAfterThreeAttemptsAndGoesOn) {
  storeWithBadRecord(5, 2, RecordDamage::kUninflatableBody);
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = startConsumer(listener, true, true);

  ASSERT_TRUE(eventually([&]() { return listener.acked() == std::set<std::string>{"m0", "m1", "m3", "m4"}; },
                         std::chrono::milliseconds(20000)));
  EXPECT_EQ(4u, listener.count()) << "the bad record is never delivered";
  EXPECT_TRUE(eventually([&]() { return committed(consumer) == 5; })) << "the offset moves past the bad record";
  EXPECT_EQ(PullStall::NONE, stallOf(consumer).reason);
  EXPECT_EQ(1u, logLinesWith("skipped undecodable record of mq:")) << "the skip is logged";
  EXPECT_EQ(1u, logLinesWith("at offset:2 after 3 attempts"));
  std::unique_ptr<ConsumerRunningInfo> info(consumer->getConsumerRunningInfo());
  EXPECT_EQ(0u, info->getProperties().count(ConsumerRunningInfo::PROP_BLOCKED_QUEUES));
  EXPECT_TRUE(consumer->getQueueStalls().empty());
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
