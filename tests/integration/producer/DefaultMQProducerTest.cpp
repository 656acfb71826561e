// The producer against the in-process local name server and brokers "broker-a" and
// "broker-b": every send path and mode, retries around a failing broker, compression,
// validation and the lifecycle.
#include "DefaultMQProducer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTest.h"
#include "Eventually.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "MQClientManager.h"
#include "RecordingSendCallback.h"
#include "UniqueName.h"
#include "common/UtilAll.h"
#include "message/MessageSysFlag.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using localbroker::LocalCluster;
using localbroker::StoredMessage;
using test::RecordingSendCallback;
using test::eventually;
using test::uniqueName;

// Request codes under which faults are set and requests counted: the brokers are keyed by the
// first, the name server by the second.
const int SEND_MESSAGE = 10;
const int GET_TOPIC_ROUTE_INFO = 105;

// Picks queue 1 of the broker named by the selector argument, so a test knows in advance where a
// selected send must land. The object holds no state, so one instance can serve several sends.
class FixedQueueSelector : public MessageQueueSelector {
 public:
  MQMessageQueue select(const std::vector<MQMessageQueue>& mqs, const MQMessage&, void* arg) override {
    // The cast is unchecked: the argument has to point to a std::string that is alive while the
    // selector runs. Passing a string literal such as "broker-a" would compile and then be read as
    // a std::string object.
    const std::string* broker = static_cast<const std::string*>(arg);
    for (const MQMessageQueue& mq : mqs) {
      if (mq.getBrokerName() == *broker && mq.getQueueId() == 1) {
        return mq;
      }
    }
    // Reached when the offered list has no queue 1 on the named broker. The default-constructed
    // queue belongs to neither test broker.
    return MQMessageQueue();
  }
};

// Gives each test its own cluster and a configured producer that is not yet started. Starting is
// left to the test, because some need retry times, size limits or faults in place first, and
// others check what happens without a start.
class DefaultMQProducerTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    // The tests address queue ids up to 3 and the selector needs id 1, so the topic's queues have
    // to cover 0 to 3 on both brokers.
    startCluster("ProducerTopic", 4, 4);
    // The group name must be unique within a client, and producers with the same instance name
    // share a client factory. Fresh names for both keep one test's producer from colliding with
    // another's, and let a test expect its factory to disappear with its last producer.
    producer.reset(new DefaultMQProducer(uniqueName("ProducerGroup")));
    producer->setNamesrvAddr(cluster->nameServerAddress());
    producer->setInstanceName(uniqueName("instance"));
  }

  // Destroys the producer while the inherited cluster and the recorded callbacks still exist, so
  // its network threads do not outlive what they use.
  void TearDown() override { producer.reset(); }

  // The library may still look at a callback after delivering its outcome; these live
  // until the producer and its network threads are gone.
  RecordingSendCallback& newCallback() {
    // Each callback has its own heap allocation, so the returned reference stays valid when a
    // later call makes the vector grow and move its pointers.
    callbacks.emplace_back(new RecordingSendCallback());
    return *callbacks.back();
  }

  // Starts the producer and opens its connections to both brokers, so that a retry test
  // counts attempts on open connections only.
  void startConnected() {
    // Call this before setting send or route faults: the warm-up sends need working routes and
    // brokers, and would otherwise fail or add to the hits a test counts.
    producer->start();
    // The warm-up uses a topic of its own, so the messages it stores do not show up when a test
    // counts what arrived in the main topic.
    const std::string warmUp = topic + "_warm_up";
    cluster->createTopic(test::topicOptions(warmUp, 1, 1));
    for (const char* broker : {"broker-a", "broker-b"}) {
      // Naming the queue forces the send to this broker instead of leaving the choice to the
      // producer. A send may fail while the route or connection is not ready yet; the exception is
      // turned into false so that polling goes on with a new message.
      ASSERT_TRUE(eventually([&]() {
        try {
          MQMessage msg(warmUp, "warm-up");
          return producer->send(msg, MQMessageQueue(warmUp, broker, 0)).getSendStatus() == SEND_OK;
        } catch (const MQException&) {
          return false;
        }
      })) << "no connection to " << broker;
    }
  }

  // Declared before the producer: destroyed after it.
  std::vector<std::unique_ptr<RecordingSendCallback>> callbacks;
  std::unique_ptr<DefaultMQProducer> producer;
};

// Compares three views of one send: the returned result, the message object, into which the send
// writes its UNIQ_KEY, and the record kept by the broker.
TEST_F(DefaultMQProducerTest, SyncSendRoundTrip) {
  producer->start();
  MQMessage msg(topic, "tagA", "key1", "hello broker");
  SendResult result = producer->send(msg);
  EXPECT_EQ(result.getSendStatus(), SEND_OK);
  EXPECT_FALSE(result.getMsgId().empty());
  EXPECT_EQ(result.getMsgId(), msg.getProperty("UNIQ_KEY"));
  EXPECT_FALSE(result.getOffsetMsgId().empty());
  MQMessageQueue mq = result.getMessageQueue();
  EXPECT_EQ(mq.getTopic(), topic);
  // The producer chooses the queue itself, so the record is looked up through the queue named in
  // the result. Exactly one record is required before the first is indexed.
  std::vector<StoredMessage> there = cluster->broker(mq.getBrokerName()).messages(topic, mq.getQueueId());
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].body, "hello broker");
  EXPECT_EQ(there[0].queueOffset, result.getQueueOffset());
  // The body has 12 bytes, far below the 4096 at which compression starts, so the flag has to be
  // clear.
  EXPECT_EQ(there[0].sysFlag & MessageSysFlag::CompressedFlag, 0);
  EXPECT_NE(there[0].properties.find(result.getMsgId()), std::string::npos);
}

TEST_F(DefaultMQProducerTest, AsyncSendReportsToTheCallback) {
  startConnected();
  MQMessage msg(topic, "async body");
  RecordingSendCallback& callback = newCallback();
  producer->send(msg, &callback);
  // The send returns before the outcome is known. Waiting here must come before the outcome is
  // read, and a timeout ends the test instead of letting it read a missing result.
  ASSERT_TRUE(callback.outcomes().waitFor());
  EXPECT_EQ(callback.outcomes().failures(), 0) << callback.outcomes().failure().text;
  SendResult result = callback.outcomes().result();
  EXPECT_EQ(result.getSendStatus(), SEND_OK);
  EXPECT_EQ(result.getMsgId(), msg.getProperty("UNIQ_KEY"));
  EXPECT_EQ(storedCount(topic), 1u);
}

TEST_F(DefaultMQProducerTest, OnewaySendIsStored) {
  startConnected();
  MQMessage msg(topic, "oneway body");
  producer->sendOneway(msg);
  // A one-way send returns no result and reports no later outcome, so the only evidence is the
  // broker's store, polled until the message shows up.
  EXPECT_TRUE(eventually([&]() { return storedCount(topic) == 1; }));
}

TEST_F(DefaultMQProducerTest, NewTopicIsCreatedThroughTheDefaultTopic) {
  producer->start();
  const std::string fresh = uniqueName("FreshTopic");
  // Guards the test's premise: if the topic already existed, the final check would pass without
  // the send having created anything.
  ASSERT_FALSE(cluster->broker("broker-a").hasTopic(fresh));
  MQMessage msg(fresh, "first message");
  SendResult result = producer->send(msg);
  EXPECT_EQ(result.getSendStatus(), SEND_OK);
  // Ids count from 0, so four queues mean ids 0 to 3 and an id of 4 would already break the
  // layout.
  EXPECT_LT(result.getMessageQueue().getQueueId(), 4) << "default-topic layout: at most 4 queues per broker";
  EXPECT_TRUE(cluster->broker(result.getMessageQueue().getBrokerName()).hasTopic(fresh));
}

TEST_F(DefaultMQProducerTest, FailingBrokerIsRetriedOnTheOtherOne) {
  startConnected();
  // The fault has no limit on its uses, so broker-a rejects throughout the test and a send can
  // succeed only by moving to broker-b.
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::errorCode(1, "broker-a is failing"));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    MQMessage msg(topic, "retried " + std::to_string(i));
    SendResult result = producer->send(msg);
    EXPECT_EQ(result.getSendStatus(), SEND_OK);
    EXPECT_EQ(result.getMessageQueue().getBrokerName(), "broker-b");
  }
  // Which broker a send tries first is not fixed here, so only a lower bound is checked. Without
  // it the test would also pass if all six sends had gone straight to broker-b and no retry had
  // happened.
  EXPECT_GE(cluster->broker("broker-a").faults().hits(SEND_MESSAGE), 1u) << "broker-a must have been tried";
  EXPECT_EQ(stored("broker-b", topic).size(), 6u);
  EXPECT_EQ(stored("broker-a", topic).size(), 0u);
}

TEST_F(DefaultMQProducerTest, EveryAttemptFailingEndsAfterTheRetryTimes) {
  // This number is the total of attempts, not the extra ones: 3 gives three requests, as the sum
  // at the end checks. The retry argument of the selector send counts differently, as extra
  // attempts after the first.
  producer->setRetryTimes(3);
  startConnected();
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::errorCode(1, "a down"));
  cluster->broker("broker-b").faults().set(SEND_MESSAGE, Fault::errorCode(1, "b down"));
  MQMessage msg(topic, "never stored");
  try {
    producer->send(msg);
    FAIL() << "every broker fails";
  } catch (const MQException& e) {
    // After the last attempt the caller sees the route text, although both brokers have a route.
    // The broker's own code and remark are found only in the cause.
    EXPECT_EQ(messageText(e), "No route info of this topic, " + topic);
    ASSERT_NE(e.GetCause(), nullptr) << "the last attempt's failure rides along";
    EXPECT_EQ(e.GetCause()->GetError(), 1) << "the broker's code";
    const std::string cause = messageText(*e.GetCause());
    // The brokers give different remarks, and either may receive the third attempt, so both texts
    // are accepted.
    EXPECT_TRUE(cause == "a down" || cause == "b down") << cause;
  }
  // The hits are added up because the split between the brokers depends on where the first attempt
  // goes; only the total is fixed.
  size_t attempts = cluster->broker("broker-a").faults().hits(SEND_MESSAGE) +
                    cluster->broker("broker-b").faults().hits(SEND_MESSAGE);
  EXPECT_EQ(attempts, 3u);
}

TEST_F(DefaultMQProducerTest, BodiesFromTheThresholdOnAreCompressedOnce) {
  producer->start();
  struct Case {
    const char* name;
    size_t size;
    // The two sizes pin the comparison as inclusive: 4095 bytes go out plain, 4096 are compressed.
    // A run of one letter shrinks well, so size alone decides here.
    bool compressed;
  } cases[] = {{"one byte below", 4095, false}, {"exactly the threshold", 4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'z');
    MQMessage msg(topic, body);
    SendResult result = producer->send(msg);
    MQMessageQueue mq = result.getMessageQueue();
    std::vector<StoredMessage> there = cluster->broker(mq.getBrokerName()).messages(topic, mq.getQueueId());
    ASSERT_FALSE(there.empty());
    // Both cases use the same topic and may land in the same queue, so the newest record is the
    // one that belongs to this send.
    const StoredMessage& last = there.back();
    EXPECT_EQ((last.sysFlag & MessageSysFlag::CompressedFlag) != 0, c.compressed);
    std::string plain = last.body;
    if (c.compressed) {
      // Up to here the string holds the compressed bytes copied from the record; it is emptied so
      // that the comparison below sees only the inflated output.
      plain.clear();
      ASSERT_TRUE(UtilAll::inflate(last.body, plain));
    }
    EXPECT_EQ(plain, body);
    // Compression must not leak into the caller's object: the message can be sent or read again
    // after the call with its original bytes.
    EXPECT_EQ(msg.getBody(), body) << "the application's message keeps its body";
  }
}

// Produces bytes that deflate cannot shrink, taking the low 8 bits of each generator value. The
// generator's sequence is fixed by the C++ standard, so a given seed yields the same body on each
// run and a failure can be reproduced.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// Deflate makes an incompressible body a little larger: such a body goes as it is, unflagged.
// The local broker refuses bodies over 4 MiB, so a random body of exactly 4 MiB is stored only
// when it is not sent in its larger compressed form.
TEST_F(DefaultMQProducerTest, OnlyACompressedFormSmallerThanTheBodyIsSent) {
  const size_t fourMiB = 4u << 20;
  // The limit has to be raised before the large case: with the default of 131072 bytes the
  // producer would refuse the 4194304-byte body before sending it.
  producer->setMaxMessageSize(static_cast<int>(fourMiB));
  producer->setSendMsgTimeout(30000);  // 4 MiB on a loaded machine
  producer->start();
  struct Case {
    const char* name;
    std::string body;
    bool compressed;
  } cases[] = {
      {"random, over the threshold", randomBytes(8192, 1), false},
      {"random, exactly the threshold", randomBytes(4096, 2), false},
      {"compressible, over the threshold", std::string(8192, 'z'), true},
      {"random, 4 MiB: the broker's limit", randomBytes(fourMiB, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MQMessage msg(topic, c.body);
    SendResult result = producer->send(msg);
    ASSERT_EQ(result.getSendStatus(), SEND_OK);
    MQMessageQueue mq = result.getMessageQueue();
    std::vector<StoredMessage> there = cluster->broker(mq.getBrokerName()).messages(topic, mq.getQueueId());
    ASSERT_FALSE(there.empty());
    const StoredMessage& last = there.back();
    EXPECT_EQ((last.sysFlag & MessageSysFlag::CompressedFlag) != 0, c.compressed);
    if (c.compressed) {
      EXPECT_LT(last.body.size(), c.body.size());
      std::string plain;
      ASSERT_TRUE(UtilAll::inflate(last.body, plain));
      // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print both bodies on a
      // mismatch, up to 4 MiB of binary data each.
      EXPECT_TRUE(plain == c.body);
    } else {
      EXPECT_TRUE(last.body == c.body) << "sent byte for byte";
    }
  }
}

// Covers a send whose first attempt, already compressed, is rejected by broker-a. The second
// attempt must carry both the compressed body and its flag: without the flag a consumer would get
// deflated bytes as the body, and a second compression would need a second inflate.
TEST_F(DefaultMQProducerTest, RetriedAttemptKeepsTheCompressedFlagWithoutCompressingTwice) {
  startConnected();
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::errorCode(1, "a rejects"));
  // 6000 equal bytes are over the 4096 threshold and shrink well, so the compressed form is the
  // one sent.
  std::string body(6000, 'q');
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    MQMessage msg(topic, body);
    SendResult result = producer->send(msg);
    ASSERT_EQ(result.getMessageQueue().getBrokerName(), "broker-b");
    std::vector<StoredMessage> there = cluster->broker("broker-b").messages(topic, result.getMessageQueue().getQueueId());
    ASSERT_FALSE(there.empty());
    EXPECT_NE(there.back().sysFlag & MessageSysFlag::CompressedFlag, 0);
    std::string plain;
    ASSERT_TRUE(UtilAll::inflate(there.back().body, plain));
    EXPECT_EQ(plain, body) << "one inflate gives the original: compressed exactly once";
  }
  // At least one of the three sends must have met broker-a first; otherwise no retried attempt was
  // examined.
  EXPECT_GE(cluster->broker("broker-a").faults().hits(SEND_MESSAGE), 1u);
}

TEST_F(DefaultMQProducerTest, InvalidMessagesAreRefusedBeforeSending) {
  // Only started, not warmed up: the warm-up sends would be counted as send requests and spoil the
  // zero expected at the end.
  producer->start();
  struct Case {
    const char* name;
    std::string topic;
    std::string body;
    std::string text;
  } cases[] = {
      {"body one byte too long", topic, std::string(131073, 'x'), "the message body size over max value, MAX: 131072"},
      {"empty body", topic, "", "the message body is empty"},
      {"default topic", "TBW102", "b", "the topic[TBW102] is conflict with default topic."},
      {"blank topic", " ", "b", "the specified topic is blank"},
      {"topic too long", std::string(256, 't'), "b", "the specified topic is longer than topic max length 255."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MQMessage msg(c.topic, c.body);
    try {
      producer->send(msg);
      FAIL() << "must be refused";
    } catch (const MQException& e) {
      EXPECT_EQ(messageText(e), c.text);
      // Code -1 marks a refusal by the client itself; a broker's refusal carries the broker's code
      // instead, such as 1 or 25 in other tests.
      EXPECT_EQ(e.GetError(), -1);
    }
  }
  EXPECT_EQ(cluster->broker("broker-a").requestCount(SEND_MESSAGE) + cluster->broker("broker-b").requestCount(SEND_MESSAGE), 0u);
}

// A separator byte of the properties string inside a tag, key or property would reach the
// consumer as other properties than were sent: every send path refuses it before any request.
TEST_F(DefaultMQProducerTest, SeparatorBytesInPropertiesAreRefusedOnEveryPath) {
  // A plain start again, since the count of send requests must still be zero after all the paths
  // have run.
  producer->start();
  FixedQueueSelector selector;
  std::string brokerA = "broker-a";
  const MQMessageQueue queue(topic, "broker-a", 0);
  RecordingSendCallback& callback = newCallback();
  // Wraps each send overload behind one signature, so that all of them face the same message and
  // the same expectations. A new overload that takes a message belongs in this table.
  struct Path {
    const char* name;
    std::function<void(MQMessage&)> send;
  } paths[] = {
      {"sync", [&](MQMessage& m) { producer->send(m); }},
      {"async", [&](MQMessage& m) { producer->send(m, &callback); }},
      {"oneway", [&](MQMessage& m) { producer->sendOneway(m); }},
      {"sync to a queue", [&](MQMessage& m) { producer->send(m, queue); }},
      {"async to a queue", [&](MQMessage& m) { producer->send(m, queue, &callback); }},
      {"oneway to a queue", [&](MQMessage& m) { producer->sendOneway(m, queue); }},
      {"selector", [&](MQMessage& m) { producer->send(m, &selector, &brokerA); }},
      {"selector async", [&](MQMessage& m) { producer->send(m, &selector, &brokerA, &callback); }},
      {"selector oneway", [&](MQMessage& m) { producer->sendOneway(m, &selector, &brokerA); }},
      {"orderly with retries", [&](MQMessage& m) { producer->send(m, &selector, &brokerA, 2, true); }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    // The control byte is a literal of its own because a hex escape takes in all hex digits that
    // follow: written as one literal, "\x01B" would be the single byte 0x1B. The tag is kept as
    // the property TAGS, hence the name in the expected text.
    MQMessage msg(topic, "tag" + std::string("\x01", 1) + "B", "key", "body");
    try {
      path.send(msg);
      FAIL() << "must be refused";
    } catch (const MQException& e) {
      EXPECT_EQ(messageText(e),
                "the value of message property[TAGS] contains the byte 0x01, a separator of the message properties");
      EXPECT_EQ(e.GetError(), -1);
    }
  }
  // On the asynchronous paths the refusal is thrown to the caller during the call. The callback
  // must stay silent, or the application would hear of the same failure twice.
  EXPECT_EQ(callback.outcomes().successes() + callback.outcomes().failures(), 0);
  EXPECT_EQ(cluster->broker("broker-a").requestCount(SEND_MESSAGE) + cluster->broker("broker-b").requestCount(SEND_MESSAGE), 0u);
}

TEST_F(DefaultMQProducerTest, EverySendCarriesANewUniqueId) {
  producer->start();
  MQMessage msg(topic, "same object");
  SendResult first = producer->send(msg);
  // Sending the same object again replaces its UNIQ_KEY, so afterwards the message matches the
  // second result while the first result keeps the earlier id.
  SendResult second = producer->send(msg);
  EXPECT_NE(first.getMsgId(), second.getMsgId());
  EXPECT_EQ(second.getMsgId(), msg.getProperty("UNIQ_KEY"));
}

TEST_F(DefaultMQProducerTest, ExplicitQueueOfAnotherTopicIsUsedAnyway) {
  startConnected();
  MQMessage msg(topic, "to a fixed queue");
  SendResult result = producer->send(msg, MQMessageQueue(topic, "broker-b", 2));
  EXPECT_EQ(result.getMessageQueue().getBrokerName(), "broker-b");
  EXPECT_EQ(result.getMessageQueue().getQueueId(), 2);
  EXPECT_EQ(cluster->broker("broker-b").messages(topic, 2).size(), 1u);

  // The queue's topic differs: a warning, then the send goes to that broker and queue id.
  MQMessage other(topic, "queue of another topic");
  SendResult result2 = producer->send(other, MQMessageQueue("someOtherTopic", "broker-a", 3));
  EXPECT_EQ(result2.getSendStatus(), SEND_OK);
  // The record is found under the message's own topic: only the broker name and the queue id are
  // taken from the queue that was passed in.
  EXPECT_EQ(cluster->broker("broker-a").messages(topic, 3).size(), 1u);

  try {
    MQMessage lost(topic, "to nowhere");
    // A queue that names an unknown broker fails with an error about that broker; the send does
    // not fall back to one that exists.
    producer->send(lost, MQMessageQueue(topic, "broker-zz", 0));
    FAIL() << "unknown broker";
  } catch (const MQException& e) {
    EXPECT_EQ(messageText(e), "The broker[broker-zz] not exist");
  }
}

// Without a route the selector path names the topic too.
TEST_F(DefaultMQProducerTest, SelectorPathWithoutARouteNamesTheTopic) {
  startConnected();
  const std::string unrouted = test::uniqueName("NoRouteSelected");
  // Set after the warm-up, which needs routes itself. The fault is keyed by request code and not
  // by topic, so a lookup of the default topic cannot supply a route either. The topic name is
  // new, so the producer holds no earlier route for it.
  cluster->nameServerFaults().set(GET_TOPIC_ROUTE_INFO, Fault::errorCode(17, "no route"));
  FixedQueueSelector selector;
  std::string brokerB = "broker-b";
  MQMessage msg(unrouted, "never sent");
  try {
    producer->send(msg, &selector, &brokerB);
    FAIL() << "there is no route";
  } catch (const MQException& e) {
    EXPECT_EQ(messageText(e), "No route info for this topic, " + unrouted);
  }
  cluster->nameServerFaults().clear(GET_TOPIC_ROUTE_INFO);
}

TEST_F(DefaultMQProducerTest, SelectorPathsSendWhereTheSelectorSays) {
  startConnected();
  FixedQueueSelector selector;
  std::string brokerB = "broker-b";
  MQMessage msg(topic, "selected");
  SendResult result = producer->send(msg, &selector, &brokerB);
  EXPECT_EQ(result.getMessageQueue(), MQMessageQueue(topic, "broker-b", 1));

  MQMessage oneway(topic, "selected oneway");
  producer->sendOneway(oneway, &selector, &brokerB);
  RecordingSendCallback& callback = newCallback();
  MQMessage async(topic, "selected async");
  producer->send(async, &selector, &brokerB, &callback);
  ASSERT_TRUE(callback.outcomes().waitFor());
  EXPECT_EQ(callback.outcomes().result().getMessageQueue(), MQMessageQueue(topic, "broker-b", 1));
  // Three records are due in queue 1: the synchronous, the one-way and the asynchronous message.
  // The one-way send gives no sign of arrival, so the count is polled; this also keeps it from
  // running into the fault set next.
  EXPECT_TRUE(eventually([&]() { return cluster->broker("broker-b").messages(topic, 1).size() == 3; }));

  // No retry on the plain selector path: a broker error reaches the caller.
  cluster->broker("broker-b").faults().set(SEND_MESSAGE, Fault::errorCode(1, "b rejects"));
  MQMessage failing(topic, "fails");
  try {
    producer->send(failing, &selector, &brokerB);
    FAIL() << "the selector path does not retry";
  } catch (const MQException& e) {
    EXPECT_EQ(messageText(e), "b rejects");
    EXPECT_EQ(e.GetError(), 1);
  }
}

// An asynchronous send to a queue whose broker refuses it: the callback gets the broker's
// refusal as a client exception with its code and remark, like a synchronous caller.
TEST_F(DefaultMQProducerTest, AsyncSendRefusalReachesTheCallbackWithTheBrokersCodeAndRemark) {
  startConnected();
  cluster->broker("broker-b").faults().set(SEND_MESSAGE, Fault::errorCode(25, "b refuses this topic"));
  RecordingSendCallback& callback = newCallback();
  MQMessage msg(topic, "refused");
  // The queue is given explicitly, so the refusal from broker-b has to surface instead of being
  // hidden by a success on broker-a.
  producer->send(msg, MQMessageQueue(topic, "broker-b", 2), &callback);
  ASSERT_TRUE(callback.outcomes().waitFor());
  EXPECT_EQ(callback.outcomes().successes(), 0);
  const test::CallbackOutcomes::Failure failure = callback.outcomes().failure();
  EXPECT_TRUE(failure.clientException);
  EXPECT_EQ(failure.code, 25);
  EXPECT_EQ(failure.text, "b refuses this topic");
  EXPECT_EQ(stored("broker-b", topic).size(), 0u);
}

TEST_F(DefaultMQProducerTest, AutoRetrySelectorMovesToTheOtherBroker) {
  startConnected();
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::errorCode(1, "a rejects"));
  FixedQueueSelector selector;
  std::string brokerA = "broker-a";
  MQMessage msg(topic, "auto retry");
  // One extra attempt allows two in all: the selector's choice on broker-a is rejected, then the
  // send moves to broker-b, although the selector argument still names broker-a.
  SendResult result = producer->send(msg, &selector, &brokerA, 1);
  EXPECT_EQ(result.getMessageQueue().getBrokerName(), "broker-b");

  MQMessage once(topic, "one attempt only");
  EXPECT_THROW(producer->send(once, &selector, &brokerA, 0), MQException);
  // Two hits in total: one from the first message's rejected attempt and one from this message's
  // single attempt.
  EXPECT_EQ(cluster->broker("broker-a").faults().hits(SEND_MESSAGE), 2u) << "0 extra attempts means exactly one";

  MQMessage none(topic, "no attempt");
  // With -1 the number of attempts comes to zero: the call still throws, but the hit count stays
  // at 2 because no request went out.
  EXPECT_THROW(producer->send(none, &selector, &brokerA, -1), MQException);
  EXPECT_EQ(cluster->broker("broker-a").faults().hits(SEND_MESSAGE), 2u);
}

// A broker that goes away and comes back: sends keep succeeding on the other broker while it
// is down (the refused connection costs an attempt, not the send), and reach it again once
// it is back on the same port.
TEST_F(DefaultMQProducerTest, SendsSurviveABrokerRestart) {
  startConnected();
  // With the broker stopped its connection is refused, rather than an error code being answered as
  // in the fault tests, so this exercises the transport side of the retry.
  cluster->stopBroker("broker-a");
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    MQMessage msg(topic, "while a is down " + std::to_string(i));
    EXPECT_EQ(producer->send(msg).getMessageQueue().getBrokerName(), "broker-b");
  }
  cluster->restartBroker("broker-a");
  int sends = 0;
  // The producer picks the broker, so several sends may be needed before one lands on broker-a.
  // The counter gives each polled message a different body.
  EXPECT_TRUE(eventually([&]() {
    MQMessage msg(topic, "after the restart " + std::to_string(sends++));
    try {
      return producer->send(msg).getMessageQueue().getBrokerName() == "broker-a";
    } catch (const MQException&) {
      return false;  // the first call may meet the reconnection in progress; the next one goes on
    }
  })) << "no send reached the restarted broker";
  // A lower bound, because sends made while polling may also have gone to broker-b on top of the
  // six from the outage.
  EXPECT_GE(stored("broker-b", topic).size(), 6u);
}

TEST_F(DefaultMQProducerTest, ActiveSwitchSetsTheFailedQueueAside) {
  startConnected();
  // The fault is used up after one rejection, so broker-a would accept later sends. One hit shows
  // that it was tried and failed once, and the eight stored messages show that the affected send
  // was completed elsewhere or on another attempt.
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::errorCode(1, "a rejects").times(1));
  for (int i = 0; i < 8; ++i) {
    MQMessage msg(topic, "active " + std::to_string(i));
    EXPECT_EQ(producer->send(msg, true).getSendStatus(), SEND_OK);
  }
  EXPECT_EQ(cluster->broker("broker-a").faults().hits(SEND_MESSAGE), 1u);
  EXPECT_EQ(storedCount(topic), 8u);
}

TEST_F(DefaultMQProducerTest, DuplicateGroupIsRefusedAndStartableAfterRenaming) {
  producer->start();
  // Same group and same instance name as the running producer: the shared instance name puts both
  // on one client factory, where the group name is already taken.
  DefaultMQProducer second(producer->getGroupName());
  second.setNamesrvAddr(cluster->nameServerAddress());
  second.setInstanceName(producer->getInstanceName());
  try {
    second.start();
    FAIL() << "the group is taken";
  } catch (const MQException& e) {
    EXPECT_EQ(messageText(e),
              "The producer group[" + producer->getGroupName() + "] has been created before, specify another name please.");
  }
  // A refused start must put the state back to created. Left in another state, the second start
  // after the renaming could not bring the producer to running.
  EXPECT_EQ(second.getServiceState(), STATE_CREATED);
  second.setGroupName(producer->getGroupName() + "_renamed");
  second.start();
  EXPECT_EQ(second.getServiceState(), STATE_RUNNING);
  EXPECT_EQ(second.getFactory(), producer->getFactory());
  MQMessage msg(topic, "from the renamed producer");
  EXPECT_EQ(second.send(msg).getSendStatus(), SEND_OK);
  // Both producers use one factory, so this shutdown may only take the second one out. The send
  // that follows shows that the shared connections still serve the first.
  second.shutdown();
  MQMessage still(topic, "first producer still works");
  EXPECT_EQ(producer->send(still).getSendStatus(), SEND_OK);
}

TEST_F(DefaultMQProducerTest, StartAfterShutdownDoesNothingAndSendsAreRefused) {
  producer->start();
  MQMessage msg(topic, "before shutdown");
  producer->send(msg);
  // The id is read while the producer is running, since it is needed afterwards to ask the manager
  // whether the factory is gone.
  std::string clientId = producer->getMQClientId();
  producer->shutdown();
  EXPECT_FALSE(MQClientManager::getInstance()->hasClientFactory(clientId)) << "the last client destroys the factory";
  EXPECT_EQ(producer->getFactory(), nullptr);

  // Starting again neither throws nor revives the producer: it stays shut down and no new factory
  // is registered under the old id.
  producer->start();
  EXPECT_EQ(producer->getServiceState(), STATE_SHUTDOWN);
  EXPECT_FALSE(MQClientManager::getInstance()->hasClientFactory(clientId));

  struct Case {
    const char* name;
    std::function<void()> send;
  } cases[] = {
      {"sync", [&]() { MQMessage m(topic, "x"); producer->send(m); }},
      {"oneway", [&]() { MQMessage m(topic, "x"); producer->sendOneway(m); }},
      {"queue", [&]() { MQMessage m(topic, "x"); producer->send(m, MQMessageQueue(topic, "broker-a", 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.send();
      FAIL() << "a shut-down producer must refuse";
    } catch (const MQException& e) {
      EXPECT_EQ(messageText(e),
                "The producer group[" + producer->getGroupName() + "] has been shut down, send refused");
    }
  }
  // Only the message sent before the shutdown is stored, so none of the refused sends reached a
  // broker.
  EXPECT_EQ(storedCount(topic), 1u);
}

TEST_F(DefaultMQProducerTest, SendBeforeStartIsRefused) {
  MQMessage msg(topic, "too early");
  EXPECT_THROW(producer->send(msg), MQException);
}

// Races a shutdown against four sending threads. Sends already under way may finish, later ones
// are refused with an exception, and none may hang or end in any other way.
TEST_F(DefaultMQProducerTest, ShutdownWaitsForSendsInProgress) {
  // Both brokers answer after 300 ms. Shutdown is called about 200 ms after the threads start, so
  // the first sends are normally still waiting for their answers at that moment.
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::delay(std::chrono::milliseconds(300)));
  cluster->broker("broker-b").faults().set(SEND_MESSAGE, Fault::delay(std::chrono::milliseconds(300)));
  producer->start();
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // The thread number is copied because the loop variable changes and goes away while the
    // threads run. The counters and the fixture are used by reference, which holds because the
    // threads are joined before the test body ends.
    senders.emplace_back([&, t]() {
      for (int i = 0; i < 5; ++i) {
        MQMessage msg(topic, "racing " + std::to_string(t));
        try {
          producer->send(msg);
          ++ok;
        } catch (const MQException&) {
          ++refused;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  producer->shutdown();
  for (auto& sender : senders) {
    // Joining must come before the counters are read, for the totals to be final, and before the
    // vector is destroyed, since destroying a joinable std::thread terminates the program.
    sender.join();
  }
  // Four threads with five sends each make 20 calls, and each must end as either a success or an
  // MQException. At least one success is required, to show that shutdown let a send in progress
  // complete.
  EXPECT_EQ(ok + refused, 20);
  EXPECT_GE(ok.load(), 1);
}

}  // namespace
}  // namespace ostrevia
