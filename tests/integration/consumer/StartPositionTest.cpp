// Where a consumer of a new group begins, against the local cluster and the real timers (no
// test-driven rebalances or heartbeats): every message stored after its start is consumed,
// whether the topic is made by its first send after the start, the name server was down at
// the start, or the consumer joins a client factory that runs another consumer already; what
// was stored before the start is not. Queues whose consume offset the broker refuses to tell
// are held back visibly until it answers again. Each scenario prints what it sent and got.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "ConsumerFixture.h"
#include "MQClientException.h"
#include "MQClientManager.h"
#include "common/UtilAll.h"
#include "consumer/QueueStall.h"

namespace ostrevia {
namespace test {
namespace {

using localbroker::Fault;

const int QUERY_CONSUMER_OFFSET = 14;
const int SEARCH_OFFSET = 29;
// Long enough for a periodic rebalance (10 s) and heartbeat (30 s) to have come and gone on a
// loaded machine: a scenario that needed them fails by waiting in vain.
const std::chrono::seconds CONSUME_BOUND{60};
const std::chrono::milliseconds SEND_TIME{3000};

class StartPositionTest : public ConsumerFixture {
 protected:
  // Sends to the test's topic for a while, one message every 10 ms; the bodies the broker
  // acknowledged. Failed sends (no route yet) are left out.
  std::set<std::string> sendFor(DefaultMQProducer* producer, const std::string& prefix,
                                std::chrono::milliseconds duration = SEND_TIME) {
    std::set<std::string> acked;
    const auto end = std::chrono::steady_clock::now() + duration;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      const std::string body = prefix + std::to_string(i);
      MQMessage msg(topic, "", body);
      try {
        if (producer->send(msg).getSendStatus() == SEND_OK) acked.insert(body);
      } catch (const MQException&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return acked;
  }

  // Waits for every acknowledged body and prints the counts of the scenario.
  void expectAllConsumed(const char* scenario, RecordingListener& listener, const std::set<std::string>& acked) {
    const auto sent = std::chrono::steady_clock::now();
    const bool all = eventually([&]() { return containsAll(listener.bodies(), acked); }, CONSUME_BOUND);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    std::multiset<std::string> seen = listener.bodies();
    size_t consumed = 0;
    for (const std::string& body : acked) consumed += seen.count(body) != 0 ? 1 : 0;
    std::printf("[%s] acknowledged after start: %zu, consumed: %zu (all within %lld ms of the last send)\n", scenario,
                acked.size(), consumed, all ? static_cast<long long>(waited.count()) : -1LL);
    EXPECT_FALSE(acked.empty());
    EXPECT_TRUE(all) << scenario << ": " << consumed << " of " << acked.size() << " consumed";
  }

  // The broker's running information of the group's consumer, as text.
  std::string runningInfo(DefaultMQPushConsumer* consumer) {
    auto reply = cluster->broker("broker-a").consumerRunningInfo(group, consumer->getMQClientId());
    return reply ? reply->body : std::string();
  }
};

TEST_F(StartPositionTest, TopicMadeByTheFirstSendAfterTheStartIsConsumedWhole) {
  topic = uniqueName("LaterTopic");  // not created: its first send makes it
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->start();
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> acked = sendFor(producer, "later");
  expectAllConsumed("topic made by the first send", listener, acked);
}

TEST_F(StartPositionTest, ConsumerStartedWhileTheNameServerIsDownConsumesWhatIsSentOnceItIsBack) {
  cluster->stopNameServer();
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->start();
  ASSERT_EQ(STATE_RUNNING, consumer->getServiceState());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few lookups fail meanwhile
  cluster->restartNameServer();
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> acked = sendFor(producer, "back");
  expectAllConsumed("name server down at the start", listener, acked);
}

TEST_F(StartPositionTest, SecondGroupOfAProcessOwnsItsQueuesAtOnceAndConsumesEverythingAfterItsStart) {
  const std::string instance = uniqueName("shared");
  const std::string firstGroup = uniqueName("FirstGroup");
  RecordingListener& firstListener = newListener();
  DefaultMQPushConsumer* first = newConsumer(&firstListener, instance, "*", firstGroup);
  first->start();
  ASSERT_TRUE(eventually([&]() { return owned(first).size() == 8; }));

  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* second = newConsumer(&listener, instance);
  second->start();
  ASSERT_EQ(first->getFactory(), second->getFactory());
  EXPECT_EQ(8u, owned(second).size()) << "its first rebalance ran in its start";

  // A producer of the same process (and client factory) sends.
  DefaultMQProducer* producer = newProducer(instance);
  producer->start();
  std::set<std::string> acked = sendFor(producer, "second");
  expectAllConsumed("second group of a client factory", listener, acked);
  EXPECT_TRUE(containsAll(firstListener.bodies(), acked));

  // The consumers leave while their pulls are held at the brokers: those complete on the
  // factory the producer keeps, once a message on every queue ends them. Then the producer's
  // shutdown is the factory's last, and nothing of it outlives the test.
  const std::string clientId = producer->getMQClientId();
  consumers.clear();
  sendBodies(producer, "wake", 16);
  for (const char* broker : {"broker-a", "broker-b"}) {
    for (const std::string& ofGroup : {group, firstGroup}) {
      cluster->broker(broker).putMessage("%RETRY%" + ofGroup, 0, "wake the retry queue's pull");
    }
  }
  EXPECT_TRUE(eventually([&]() { return MQClientManager::getInstance()->getHolderCount(clientId) == 1; }));
}

TEST_F(StartPositionTest, WhatIsStoredAfterTheStartBeforeTheQueueIsOwnedIsConsumedAndNothingBefore) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  const int queues[] = {0, 3};
  std::set<std::string> before;
  for (int q : queues) {
    const std::string body = "before-" + std::to_string(q);
    cluster->broker("broker-a").putMessage(topic, q, body);
    before.insert(body);
  }
  // Store times are milliseconds: the start comes in a later one.
  const int64_t storedAt = cluster->broker("broker-a").messages(topic, 3).back().storeTimestamp;
  ASSERT_TRUE(eventually([&]() { return UtilAll::currentTimeMillis() > storedAt; }));

  // The first pass waits for the first offset query: messages stored meanwhile come after the
  // start but before any queue is owned.
  cluster->broker("broker-a").faults().set(QUERY_CONSUMER_OFFSET,
                                           Fault::delay(std::chrono::milliseconds(1500)).times(1));
  std::future<void> started = std::async(std::launch::async, [consumer]() { consumer->start(); });
  ASSERT_TRUE(eventually([&]() { return cluster->broker("broker-a").requestCount(QUERY_CONSUMER_OFFSET) >= 1; }));
  std::set<std::string> during;
  for (int q : queues) {
    for (int i = 0; i < 3; ++i) {
      const std::string body = "during-" + std::to_string(q) + "-" + std::to_string(i);
      cluster->broker("broker-a").putMessage(topic, q, body);
      during.insert(body);
    }
  }
  started.get();
  ASSERT_EQ(STATE_RUNNING, consumer->getServiceState());

  EXPECT_TRUE(eventually([&]() { return containsAll(listener.bodies(), during); }, CONSUME_BOUND));
  // Same queues, so anything older would have come first.
  for (const std::string& body : before) {
    EXPECT_EQ(0u, listener.bodies().count(body)) << body << " was stored before the start";
  }
}

TEST_F(StartPositionTest, RefusedOffsetQueryHoldsTheQueueBackVisiblyUntilTheBrokerAnswers) {
  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).faults().set(QUERY_CONSUMER_OFFSET, Fault::errorCode(1, "offset table busy"));
  }
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->start();

  // The first pass ran in the start: every queue of the topic is held back, with why.
  std::map<MQMessageQueue, QueueStall> stalls = consumer->getQueueStalls();
  size_t ofTopic = 0;
  for (const auto& entry : stalls) {
    if (entry.first.getTopic() != topic) continue;
    ++ofTopic;
    EXPECT_EQ(QueueStallReason::CONSUME_OFFSET_UNREADABLE, entry.second.reason);
    EXPECT_EQ(1, entry.second.code);
    EXPECT_NE(std::string::npos, entry.second.detail.find("offset table busy")) << entry.second.detail;
    EXPECT_GE(entry.second.failures, 1);
  }
  EXPECT_EQ(8u, ofTopic);
  EXPECT_TRUE(owned(consumer).empty());
  const std::string held = runningInfo(consumer);
  EXPECT_NE(std::string::npos, held.find("\"PROP_BLOCKED_QUEUES\"")) << held;
  EXPECT_NE(std::string::npos, held.find("CONSUME_OFFSET_UNREADABLE")) << held;

  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).faults().clear(QUERY_CONSUMER_OFFSET);
  }
  // The next periodic pass starts them; the group's retry topic comes after the topic in the
  // same pass, so its queues are held back a moment longer.
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }, CONSUME_BOUND));
  EXPECT_TRUE(eventually([&]() { return consumer->getQueueStalls().empty(); }, CONSUME_BOUND));
  EXPECT_EQ(std::string::npos, runningInfo(consumer).find("PROP_BLOCKED_QUEUES"));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "answered", 16);
  EXPECT_TRUE(eventually([&]() { return containsAll(listener.bodies(), sent); }, CONSUME_BOUND));
}

// The position settings, on a topic with messages stored before the consumer's start: where
// each queue begins when the group has no stored offset, and that a stored offset wins.
class ConsumeFromWhereTest : public StartPositionTest {
 protected:
  // Three messages on each of queues 0 and 3 of broker-a, each store time in a millisecond of
  // its own; the store time of each, by body.
  std::map<std::string, int64_t> storeEarlier() {
    std::map<std::string, int64_t> storedAt;
    for (int i = 0; i < 3; ++i) {
      for (int q : {0, 3}) {
        const std::string body = "early-" + std::to_string(q) + "-" + std::to_string(i);
        storedAt[body] = cluster->broker("broker-a").putMessage(topic, q, body).storeTimestamp;
      }
      const int64_t last = storedAt.rbegin()->second;
      EXPECT_TRUE(eventually([&]() { return UtilAll::currentTimeMillis() > last; }));
    }
    return storedAt;
  }
};

TEST_F(ConsumeFromWhereTest, EachSettingStartsANewGroupWhereItSays) {
  std::map<std::string, int64_t> storedAt = storeEarlier();
  const int64_t second = storedAt.at("early-0-1");  // queue 3's second message came just after
  struct Case {
    const char* name;
    ConsumeFromWhere where;
    int64_t timestamp;
    std::set<std::string> expected;  // of the messages stored before the start
  };
  const std::vector<Case> cases = {
      {"first offset", CONSUME_FROM_FIRST_OFFSET, -1,
       {"early-0-0", "early-0-1", "early-0-2", "early-3-0", "early-3-1", "early-3-2"}},
      {"timestamp of the second", CONSUME_FROM_TIMESTAMP, second, {"early-0-1", "early-0-2", "early-3-1", "early-3-2"}},
      {"timestamp after all", CONSUME_FROM_TIMESTAMP, UtilAll::currentTimeMillis() + 1, {}},
      {"last offset", CONSUME_FROM_LAST_OFFSET, -1, {}},
  };
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener& listener = newListener();
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"), "*", uniqueName("Group"));
    consumer->setConsumeFromWhere(c.where);
    if (c.timestamp >= 0) consumer->setConsumeTimestamp(c.timestamp);
    consumer->start();
    ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
    // Sent after the start: every setting gets these, after what it starts with.
    std::set<std::string> after = sendBodies(producer, std::string("after-") + c.name + "-", 8);
    ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), after); }, CONSUME_BOUND));
    ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), c.expected); }, CONSUME_BOUND));
    std::multiset<std::string> seen = listener.bodies();
    for (const auto& early : storedAt) {
      EXPECT_EQ(c.expected.count(early.first), seen.count(early.first)) << early.first;
    }
    consumer->shutdown();
  }
}

TEST_F(ConsumeFromWhereTest, StoredOffsetWinsOverTheSetting) {
  storeEarlier();
  for (int q = 0; q < 4; ++q) {
    cluster->broker("broker-a").setConsumerOffset(group, topic, q, cluster->broker("broker-a").maxOffset(topic, q));
    cluster->broker("broker-b").setConsumerOffset(group, topic, q, 0);
  }
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->setConsumeFromWhere(CONSUME_FROM_TIMESTAMP);
  consumer->setConsumeTimestamp(0);
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> after = sendBodies(producer, "after-", 8);
  ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), after); }, CONSUME_BOUND));
  for (const std::string& body : listener.bodies()) {
    EXPECT_EQ(std::string::npos, body.find("early-")) << body << " is before the stored offset";
  }
}

TEST_F(ConsumeFromWhereTest, RefusedTimeSearchHoldsTheQueuesBackUntilTheBrokerAnswers) {
  std::map<std::string, int64_t> storedAt = storeEarlier();
  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).faults().set(SEARCH_OFFSET, Fault::errorCode(1, "search index busy"));
  }
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->setConsumeFromWhere(CONSUME_FROM_TIMESTAMP);
  consumer->setConsumeTimestamp(storedAt.at("early-3-2"));
  consumer->start();

  // Not started elsewhere (the max offset would skip what the time asks for): held back, with why.
  size_t held = 0;
  for (const auto& entry : consumer->getQueueStalls()) {
    if (entry.first.getTopic() != topic) continue;
    ++held;
    EXPECT_EQ(QueueStallReason::START_OFFSET_UNREADABLE, entry.second.reason);
    EXPECT_NE(std::string::npos, entry.second.detail.find("search index busy")) << entry.second.detail;
  }
  EXPECT_EQ(8u, held);
  EXPECT_TRUE(owned(consumer).empty());

  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).faults().clear(SEARCH_OFFSET);
  }
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }, CONSUME_BOUND));
  EXPECT_TRUE(eventually([&]() { return consumer->getQueueStalls().empty(); }, CONSUME_BOUND));
  ASSERT_TRUE(eventually([&]() { return listener.bodies().count("early-3-2") == 1; }, CONSUME_BOUND));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* body : {"early-0-0", "early-0-1", "early-3-0", "early-3-1"}) {
    EXPECT_EQ(0u, listener.bodies().count(body)) << body << " was stored before the time";
  }
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
