// The C push consumer against the local broker: what a C callback reads of real messages
// through the getters, redelivery after a refusal, where a new consumer starts, and the
// start-time refusals coming back as CALL_FAILED with the library's text; an orderly callback
// consuming.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "c/CMessage.h"
#include "c/CMessageExt.h"
#include "c/CProducer.h"
#include "c/CPushConsumer.h"
#include "Eventually.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "TempHomeSuite.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using localbroker::TopicOptions;

// What the callback copied out of one message while it ran.
struct Seen {
  std::string topic, tags, keys, body, msgId, custom;
  int reconsumeTimes = 0;
  int queueId = -1;
  int64_t queueOffset = -1;
  int64_t storeTimestamp = 0;
  int64_t bornTimestamp = 0;
};

// Guards both vectors below. They are global because a consumer callback receives only the
// consumer and the message, with no pointer through which a test could pass its own state.
std::mutex g_seenMutex;
std::vector<Seen> g_seen;
// Bodies the callback refuses on their first delivery.
std::vector<std::string> g_refuseOnce;

// Records each delivery, refused ones included, and then decides the answer. A body listed in
// g_refuseOnce is taken off the list when it is refused, so its next delivery is accepted. The
// getters run before the lock is taken, which keeps the two consumer threads from holding each
// other up while they copy.
int recordingCallback(CPushConsumer*, CMessageExt* msg) {
  Seen s;
  s.topic = GetMessageTopic(msg);
  s.tags = GetMessageTags(msg);
  s.keys = GetMessageKeys(msg);
  s.body = GetMessageBody(msg);
  s.msgId = GetMessageId(msg);
  s.custom = GetMessageProperty(msg, "custom");
  s.reconsumeTimes = GetMessageReconsumeTimes(msg);
  s.queueId = GetMessageQueueId(msg);
  s.queueOffset = GetMessageQueueOffset(msg);
  s.storeTimestamp = GetMessageStoreTimestamp(msg);
  s.bornTimestamp = GetMessageBornTimestamp(msg);
  std::lock_guard<std::mutex> lock(g_seenMutex);
  g_seen.push_back(s);
  for (auto it = g_refuseOnce.begin(); it != g_refuseOnce.end(); ++it) {
    if (*it == s.body) {
      g_refuseOnce.erase(it);
      // Returns at once, since the erase has invalidated the iterator and the loop cannot go on
      // with it.
      return E_RECONSUME_LATER;
    }
  }
  return E_CONSUME_SUCCESS;
}

// Sets up one broker, a started producer and a consumer that is configured but not started. Each
// test registers the callback it needs and starts the consumer itself. Results come back through
// g_seen, which the tests poll by message body, so the bodies within a test have to be distinct.
class CPushConsumerIntegrationTest : public TempHomeSuite {
 protected:
  void SetUp() override {
    LocalClusterOptions options;
    options.brokers.push_back({"broker-a"});
    // A message sent back returns within milliseconds.
    options.delayTimeScale = 0.001;
    cluster.reset(new LocalCluster(options));
    cluster->start();
    topic = test::uniqueName("CPushTopic");
    TopicOptions oneQueue;
    oneQueue.name = topic;
    // With a single queue every message lies in queue 0 in the order sent, so the last one the
    // broker holds there is the last one sent.
    oneQueue.readQueueNums = 1;
    oneQueue.writeQueueNums = 1;
    cluster->createTopic(oneQueue);
    producer = CreateProducer(test::uniqueName("c_push_producer").c_str());
    ASSERT_EQ(OK, SetProducerNameServerAddress(producer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, StartProducer(producer));
    consumer = CreatePushConsumer(test::uniqueName("c_push_group").c_str());
    ASSERT_EQ(OK, SetPushConsumerNameServerAddress(consumer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, SetPushConsumerInstanceName(consumer, test::uniqueName("c_push_instance").c_str()));
    ASSERT_EQ(OK, SetPushConsumerThreadCount(consumer, 2));
    ASSERT_EQ(OK, Subscribe(consumer, topic.c_str(), "*"));
    std::lock_guard<std::mutex> lock(g_seenMutex);
    // The vectors outlive a test, so what an earlier one left must go before this one's deliveries
    // are recorded.
    g_seen.clear();
    g_refuseOnce.clear();
  }

  // The consumer is shut down before its callbacks are unregistered and its handle destroyed. The
  // cluster goes last, after both clients that talk to it.
  void TearDown() override {
    ShutdownPushConsumer(consumer);
    UnregisterMessageCallback(consumer);
    UnregisterMessageCallbackOrderly(consumer);
    DestroyPushConsumer(consumer);
    ShutdownProducer(producer);
    DestroyProducer(producer);
    cluster.reset();
  }

  std::string send(const std::string& body, const char* tags = "TagC", const char* custom = "") {
    CMessage* msg = CreateMessage(topic.c_str());
    SetMessageBody(msg, body.c_str());
    SetMessageTags(msg, tags);
    SetMessageKeys(msg, "key1");
    // The property is set only when a value is given, so ordinary messages go out without it.
    if (*custom != '\0') {
      SetMessageProperty(msg, "custom", custom);
    }
    CSendResult result;
    EXPECT_EQ(OK, SendMessageSync(producer, msg, &result));
    DestroyMessage(msg);
    return result.msgId;
  }

  // Gives copies in order of delivery, so front() is the first delivery and index 1 the
  // redelivery. The lock ends with the call, which lets a test poll without holding up the
  // callback.
  std::vector<Seen> seenWithBody(const std::string& body) {
    std::lock_guard<std::mutex> lock(g_seenMutex);
    std::vector<Seen> out;
    for (const Seen& s : g_seen) {
      if (s.body == body) out.push_back(s);
    }
    return out;
  }

  // Probes until one arrives: then the consumer owns the queue.
  void warmUp() {
    for (int i = 0; i < 100; ++i) {
      std::string probe = "probe-" + std::to_string(i);
      send(probe);
      if (test::eventually([&] { return !seenWithBody(probe).empty(); }, std::chrono::milliseconds(300))) {
        return;
      }
    }
    FAIL() << "no probe arrived";
  }

  std::unique_ptr<LocalCluster> cluster;
  std::string topic;
  CProducer* producer = nullptr;
  CPushConsumer* consumer = nullptr;
};

TEST_F(CPushConsumerIntegrationTest, CallbackReadsEveryFieldOfTheMessageTheBrokerStored) {
  ASSERT_EQ(OK, RegisterMessageCallback(consumer, recordingCallback));
  // Stored before the first start: a new consumer begins after it. Store times are in
  // milliseconds, and what is stored in the millisecond of the start counts as after it.
  send("before-start");
  // The topic is new and has one queue, so the last message there is the one just sent.
  const std::int64_t storedAt = cluster->broker("broker-a").messages(topic, 0).back().storeTimestamp;
  // Waits for the clock to go strictly past the store time. Starting within the same millisecond
  // would let the consumer receive the message that it is expected to skip.
  ASSERT_TRUE(test::eventually([&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count() > storedAt;
  }));
  ASSERT_EQ(OK, StartPushConsumer(consumer));
  warmUp();
  std::string msgId = send("payload", "TagX", "value");
  ASSERT_TRUE(test::eventually([&] { return !seenWithBody("payload").empty(); }));

  Seen s = seenWithBody("payload").front();
  EXPECT_EQ(topic, s.topic);
  EXPECT_EQ("TagX", s.tags);
  EXPECT_EQ("key1", s.keys);
  EXPECT_EQ(msgId, s.msgId);
  EXPECT_EQ("value", s.custom);
  EXPECT_EQ(0, s.reconsumeTimes);
  EXPECT_EQ(0, s.queueId);
  std::vector<localbroker::StoredMessage> stored = cluster->broker("broker-a").messages(topic, 0);
  ASSERT_FALSE(stored.empty());
  // "payload" was the last message sent, after the probes, so the broker's last entry is the one
  // to compare with.
  EXPECT_EQ(stored.back().queueOffset, s.queueOffset);
  EXPECT_EQ(stored.back().storeTimestamp, s.storeTimestamp);
  EXPECT_EQ(stored.back().bornTimestamp, s.bornTimestamp);
  // Checked at the end, when later messages have come through: the single queue would have
  // delivered the earlier one before them.
  EXPECT_TRUE(seenWithBody("before-start").empty());
}

TEST_F(CPushConsumerIntegrationTest, RefusedMessageComesBackUnderItsOwnTopicWithOneMoreReconsume) {
  ASSERT_EQ(OK, RegisterMessageCallback(consumer, recordingCallback));
  ASSERT_EQ(OK, StartPushConsumer(consumer));
  warmUp();
  {
    // The block releases the mutex before the send and the polling, since both the callback and
    // seenWithBody need it.
    std::lock_guard<std::mutex> lock(g_seenMutex);
    g_refuseOnce.push_back("refused");
  }
  std::string msgId = send("refused");
  ASSERT_TRUE(test::eventually([&] { return seenWithBody("refused").size() >= 2; }));
  std::vector<Seen> deliveries = seenWithBody("refused");
  EXPECT_EQ(topic, deliveries[1].topic);
  EXPECT_EQ(msgId, deliveries[1].msgId);
  // The redelivery keeps the message's id, so the count is what tells the two deliveries apart.
  EXPECT_EQ(deliveries[0].reconsumeTimes + 1, deliveries[1].reconsumeTimes);
  // Redelivery takes milliseconds in this cluster, so a second is ample for a wrong third delivery
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(2u, seenWithBody("refused").size()) << "consumed on the second delivery";
}

TEST_F(CPushConsumerIntegrationTest, StartRefusalsComeBackAsCallFailedWithTheLibrarysText) {
  struct Case {
    // The models 2 and -1 lie on either side of the accepted values, and both must be refused with
    // the same text.
    const char* name;
    std::function<void(CPushConsumer*)> configure;
    std::string text;
  } cases[] = {
      {"message model 2", [](CPushConsumer* c) { SetPushConsumerMessageModel(c, 2); }, "messageModel is valid "},
      {"message model -1", [](CPushConsumer* c) { SetPushConsumerMessageModel(c, -1); }, "messageModel is valid "},
      {"group DEFAULT_CONSUMER", [](CPushConsumer* c) { SetPushConsumerGroupID(c, "DEFAULT_CONSUMER"); },
       "consumerGroup can not equal DEFAULT_CONSUMER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPushConsumer* refused = CreatePushConsumer(test::uniqueName("c_push_refused").c_str());
    SetPushConsumerNameServerAddress(refused, cluster->nameServerAddress().c_str());
    RegisterMessageCallback(refused, recordingCallback);
    // Runs after the other settings, so in the last case the reserved name replaces the unique
    // group given at creation.
    c.configure(refused);
    EXPECT_EQ(CALL_FAILED, StartPushConsumer(refused));
    // Compares the whole text and not a part of it, so the trailing space in the expected
    // "messageModel is valid " counts.
    EXPECT_EQ(c.text, messageText(GetLatestErrorMessage()));
    EXPECT_EQ(-1, GetLatestErrorCode());
    DestroyPushConsumer(refused);
  }
}

TEST_F(CPushConsumerIntegrationTest, OrderlyCallbackStartsTheOrderlyService) {
  // The same function serves as the orderly callback, so deliveries land in g_seen as in the other
  // tests.
  ASSERT_EQ(OK, RegisterMessageCallbackOrderly(consumer, recordingCallback));
  ASSERT_EQ(OK, StartPushConsumer(consumer));
  // Sent straight after the start, without probes. The message must arrive even if the consumer
  // does not own the queue yet when it is stored.
  std::string msgId = send("ordered");
  ASSERT_TRUE(test::eventually([&]() { return !seenWithBody("ordered").empty(); }));
  EXPECT_EQ(msgId, seenWithBody("ordered").front().msgId);
}

}  // namespace
}  // namespace ostrevia
