// Requests the local broker sends to a running push consumer: a member change (40) makes the
// group rebalance at once, an offset reset (220) takes the queues up again from the written
// offsets, a running-information request (307) is answered; codes without a handler and
// malformed requests get no answer and leave the consumer working.
#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "ConsumerFixture.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace test {
namespace {

using localbroker::ClientReply;

const int RESET_OFFSET = 220;

class AcceptingOrderlyListener : public MessageListenerOrderly {
 public:
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>&) override { return CONSUME_SUCCESS; }
};

class BrokerRequestsTest : public ConsumerFixture {
 protected:
  // Outlives the fixture's consumers, which TearDown destroys.
  AcceptingOrderlyListener orderlyListener;

  // Puts one message with a body naming its queue on every queue of the topic.
  std::map<MQMessageQueue, std::string> putOnEveryQueue(const std::string& prefix) {
    std::map<MQMessageQueue, std::string> put;
    for (const std::string broker : {"broker-a", "broker-b"}) {
      for (int q = 0; q < 4; ++q) {
        std::string body = prefix + "-" + broker + "-" + std::to_string(q);
        cluster->broker(broker).putMessage(topic, q, body);
        put[MQMessageQueue(topic, broker, q)] = body;
      }
    }
    return put;
  }

  DefaultMQPushConsumer* startConsumer(RecordingListener& listener) {
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("c"));
    consumer->start();
    EXPECT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
    return consumer;
  }

  // Waits for pred while putting a message on each of the queues every half second: a
  // dropped queue is taken up again only once its long poll (held up to 15 s) has returned.
  template <typename Pred>
  bool eventuallyWaking(Pred pred, const std::vector<MQMessageQueue>& queues) {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    int n = 0;
    return eventually(
        [&]() {
          if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500)) {
            last = std::chrono::steady_clock::now();
            for (const MQMessageQueue& mq : queues) {
              cluster->broker(mq.getBrokerName()).putMessage(mq.getTopic(), mq.getQueueId(), "wake-" + std::to_string(n++));
            }
          }
          return pred();
        },
        std::chrono::milliseconds(20000));
  }

  // The topic's queues and the group's retry queues (a rebalance takes those up first).
  std::vector<MQMessageQueue> allQueues() {
    std::vector<MQMessageQueue> mqs;
    for (const std::string broker : {"broker-a", "broker-b"}) {
      mqs.push_back(MQMessageQueue("%RETRY%" + group, broker, 0));
      for (int q = 0; q < 4; ++q) mqs.push_back(MQMessageQueue(topic, broker, q));
    }
    return mqs;
  }

  std::map<std::string, std::string> resetHeader() {
    return {{"topic", topic}, {"group", group}, {"timestamp", "0"}, {"isForce", "1"}};
  }

  // The compact part of a running-info body (everything after the hand-built queue table).
  static Json::Value mainObject(const std::string& body) {
    Json::Value root;
    std::string errs;
    size_t at = body.find(",\"jstack\"");
    if (at == std::string::npos) return root;
    std::string rest = "{" + body.substr(at + 1);
    EXPECT_TRUE(RemotingSerializable::parseJson(rest.data(), rest.size(), root, errs)) << errs;
    return root;
  }

  static size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(BrokerRequestsTest, AJoiningConsumerTakesItsShareBeforeTheRebalanceTimer) {
  RecordingListener& listenerA = newListener();
  RecordingListener& listenerB = newListener();
  DefaultMQPushConsumer* a = newConsumer(&listenerA, uniqueName("a"));
  DefaultMQPushConsumer* b = newConsumer(&listenerB, uniqueName("b"));
  const auto aStarted = std::chrono::steady_clock::now();
  a->start();
  ASSERT_TRUE(eventually([&]() { return owned(a).size() == 8; }));

  // A's own rebalance timer first runs 10 s after its start: until then only the broker's
  // member-change request can make A give queues up.
  b->start();
  const auto beforeTimer = aStarted + std::chrono::milliseconds(9000) - std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&]() { return owned(a).size() == 4 && owned(b).size() == 4; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(beforeTimer)))
      << "a owns " << owned(a).size() << ", b owns " << owned(b).size();
  std::set<MQMessageQueue> all = owned(a);
  for (const MQMessageQueue& mq : owned(b)) EXPECT_TRUE(all.insert(mq).second) << mq.toString() << " owned twice";

  // B leaves: its unregistering makes the broker tell A, which takes every queue back (each
  // once the long poll A left on it when it gave it up has returned).
  b->shutdown();
  EXPECT_TRUE(eventuallyWaking([&]() { return owned(a).size() == 8; }, allQueues()));
}

TEST_F(BrokerRequestsTest, ABurstOfMemberChangesDoesNotStallTheNetworkThreads) {
  // Taking a queue back waits for the last pull A left on it, whose answer needs a network
  // thread of A: member changes handled by waiting on those threads would take them all.
  RecordingListener& listenerA = newListener();
  RecordingListener& listenerB = newListener();
  DefaultMQPushConsumer* a = newConsumer(&listenerA, uniqueName("a"));
  DefaultMQPushConsumer* b = newConsumer(&listenerB, uniqueName("b"));
  a->start();
  ASSERT_TRUE(eventually([&]() { return owned(a).size() == 8; }));
  b->start();
  ASSERT_TRUE(eventually([&]() { return owned(a).size() == 4 && owned(b).size() == 4; }));
  b->shutdown();
  // More member changes than any network pool has threads, while A waits to take queues back.
  for (int i = 0; i < 256; ++i) cluster->broker(i % 2 == 0 ? "broker-a" : "broker-b").notifyConsumerIdsChanged(group);
  EXPECT_TRUE(eventuallyWaking([&]() { return owned(a).size() == 8; }, allQueues()));

  // A still consumes: what arrives on every queue reaches its listener.
  std::map<MQMessageQueue, std::string> after = putOnEveryQueue("after");
  EXPECT_TRUE(eventually([&]() {
    std::multiset<std::string> seen = listenerA.bodies();
    for (const auto& entry : after) {
      if (seen.count(entry.second) == 0) return false;
    }
    return true;
  }));
}

TEST_F(BrokerRequestsTest, ResetThroughTheBrokerDeliversAgainFromTheWrittenOffsets) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = startConsumer(listener);
  std::map<MQMessageQueue, std::string> first = putOnEveryQueue("first");
  ASSERT_TRUE(eventually([&]() { return listener.count() == first.size(); }));

  // Every queue of the topic back to offset 0 on both brokers.
  EXPECT_EQ(1u, cluster->broker("broker-a").resetOffset(group, topic, 0));
  EXPECT_EQ(1u, cluster->broker("broker-b").resetOffset(group, topic, 0));
  EXPECT_TRUE(eventuallyWaking(
      [&]() {
        std::multiset<std::string> seen = listener.bodies();
        for (const auto& entry : first) {
          if (seen.count(entry.second) < 2) return false;
        }
        return true;
      },
      allQueues()));
  EXPECT_EQ(8u, owned(consumer).size());
}

TEST_F(BrokerRequestsTest, AResetBodyNamingAQueueTwiceKeepsTheLaterOffset) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = startConsumer(listener);
  std::map<MQMessageQueue, std::string> first = putOnEveryQueue("first");
  ASSERT_TRUE(eventually([&]() { return listener.count() == first.size(); }));

  // Queue 0: back to 0, then to 1 (the later entry: nothing again). Queue 1: 1, then 0.
  const std::string entry0 = "{\"brokerName\":\"broker-a\",\"queueId\":0,\"topic\":\"" + topic + "\",\"offset\":";
  const std::string entry1 = "{\"brokerName\":\"broker-a\",\"queueId\":1,\"topic\":\"" + topic + "\",\"offset\":";
  const std::string body =
      "{\"offsetTable\":[" + entry0 + "0}," + entry1 + "1}," + entry0 + "1}," + entry1 + "0}]}";
  ASSERT_TRUE(cluster->broker("broker-a").sendToClient(consumer->getMQClientId(), RESET_OFFSET, resetHeader(), body,
                                                       true));
  const MQMessageQueue q0(topic, "broker-a", 0);
  const MQMessageQueue q1(topic, "broker-a", 1);
  const std::string again = first[q1];
  const std::string once = first[q0];
  ASSERT_TRUE(eventuallyWaking([&]() { return listener.bodies().count(again) == 2; }, {q0, q1}));
  // Both queues were reset by the one request; give queue 0 the time a wrong replay would take.
  cluster->broker("broker-a").putMessage(topic, 0, "last");
  ASSERT_TRUE(eventually([&]() { return listener.bodies().count("last") == 1; }));
  EXPECT_EQ(1u, listener.bodies().count(once));
}

TEST_F(BrokerRequestsTest, EmptyOrMalformedResetsChangeNothingAndGetNoAnswer) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = startConsumer(listener);
  std::map<MQMessageQueue, std::string> first = putOnEveryQueue("first");
  ASSERT_TRUE(eventually([&]() { return listener.count() == first.size(); }));
  std::map<MQMessageQueue, PullRequest*> before = consumer->getRebalance()->getPullRequestTable();

  const std::string entry = "{\"brokerName\":\"broker-a\",\"queueId\":0,\"topic\":\"" + topic + "\",\"offset\":0}";
  const struct Case {
    const char* name;
    std::map<std::string, std::string> header;
    std::string body;
  } cases[] = {
      {"empty body", resetHeader(), ""},
      {"body that is no JSON", resetHeader(), "{\"offsetTable\":[" + entry},
      {"entry without offset", resetHeader(), "{\"offsetTable\":[{\"brokerName\":\"broker-a\",\"queueId\":0}]}"},
      {"header timestamp that is no number", {{"topic", topic}, {"group", group}, {"timestamp", "x"}},
       "{\"offsetTable\":[" + entry + "]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cluster->broker("broker-a").sendToClient(consumer->getMQClientId(), RESET_OFFSET, c.header, c.body,
                                                          false, std::chrono::milliseconds(300)));
  }
  // Still answering, nothing dropped, nothing delivered again.
  std::optional<ClientReply> reply = cluster->broker("broker-a").consumerRunningInfo(group, consumer->getMQClientId());
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->code);
  for (const auto& entry : consumer->getRebalance()->getPullRequestTable()) {
    EXPECT_EQ(before[entry.first], entry.second);
    EXPECT_FALSE(entry.second->isDroped()) << entry.first.toString();
  }
  EXPECT_EQ(first.size(), listener.count());
}

TEST_F(BrokerRequestsTest, RunningInfoIsAnsweredForThisGroupAndRefusedForAnother) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = startConsumer(listener);
  const std::string clientId = consumer->getMQClientId();

  std::optional<ClientReply> reply = cluster->broker("broker-b").consumerRunningInfo(group, clientId);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->code);
  Json::Value main = mainObject(reply->body);
  const Json::Value& properties = main["properties"];
  EXPECT_EQ("CONSUME_PASSIVELY", properties["PROP_CONSUME_TYPE"].asString());
  EXPECT_EQ("V3_1_8", properties["PROP_CLIENT_VERSION"].asString());
  EXPECT_EQ("flase", properties["PROP_CONSUMEORDERLY"].asString());
  EXPECT_EQ(cluster->nameServerAddress(), properties["PROP_NAMESERVER_ADDR"].asString());
  EXPECT_EQ("2", properties["PROP_THREADPOOL_CORE_SIZE"].asString());
  EXPECT_EQ(std::to_string(consumer->getStartTimestamp()), properties["PROP_CONSUMER_START_TIMESTAMP"].asString());
  EXPECT_EQ(2u, main["subscriptionSet"].size());  // the topic and the group's retry topic
  EXPECT_EQ(8u, occurrences(reply->body, "\"topic\" : \"" + topic + "\""));
  EXPECT_EQ(0u, occurrences(reply->body, "\"droped\" : true"));

  std::optional<ClientReply> refused = cluster->broker("broker-b").consumerRunningInfo(uniqueName("Other"), clientId);
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->code);
  EXPECT_EQ("The Consumer Group not exist in this consumer", refused->remark);
  EXPECT_EQ("", refused->body);
}

TEST_F(BrokerRequestsTest, AnOrderlyConsumerReportsItselfOrderlyWithItsQueuesLocked) {
  RecordingListener& unused = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&unused, uniqueName("orderly"));
  consumer->registerMessageListener(&orderlyListener);
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));

  std::string body;
  EXPECT_TRUE(eventually([&]() {
    std::optional<ClientReply> reply = cluster->broker("broker-a").consumerRunningInfo(group, consumer->getMQClientId());
    body = reply ? reply->body : "";
    return occurrences(body, "\"locked\" : true") >= 8;
  })) << body;
  EXPECT_EQ("true", mainObject(body)["properties"]["PROP_CONSUMEORDERLY"].asString());
}

TEST_F(BrokerRequestsTest, CodesWithoutHandlerAreAnsweredByNothing) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = startConsumer(listener);
  for (int code : {39, 221, 309}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(cluster->broker("broker-a").sendToClient(consumer->getMQClientId(), code, {{"consumerGroup", group}},
                                                          "{}", false, std::chrono::milliseconds(300)));
  }
  EXPECT_TRUE(cluster->broker("broker-a").consumerRunningInfo(group, consumer->getMQClientId()));
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
