// What the push consumer decides on its own: defaults, setters, and the starts it refuses
// before talking to any broker (the name server address points nowhere).
#include "DefaultMQPushConsumer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ExceptionText.h"
#include "MQClientException.h"
#include "MQClientManager.h"
#include "TempHome.h"
#include "UniqueName.h"
#include "consumer/ConsumeMsgService.h"

namespace ostrevia {
namespace {

// Just the base class matters: it makes the consumer report the concurrent listener type.
class NullListener : public MessageListenerConcurrently {
 public:
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>&) override { return CONSUME_SUCCESS; }
};

// The orderly counterpart, used to make start() choose the other consume service.
class OrderlyListener : public MessageListenerOrderly {
 public:
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>&) override { return CONSUME_SUCCESS; }
};

class DefaultMQPushConsumerTest : public ::testing::Test {
 protected:
  // One TempHome serves the whole suite. It is released in the teardown, not left to static
  // destruction at process exit.
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  std::unique_ptr<DefaultMQPushConsumer> newConsumer(const std::string& group) {
    std::unique_ptr<DefaultMQPushConsumer> consumer(new DefaultMQPushConsumer(group));
    consumer->setNamesrvAddr("127.0.0.1:1");
    // A name of its own keeps a consumer from being taken for the same client as another one,
    // which the client factory check after a refused start depends on.
    consumer->setInstanceName(test::uniqueName("instance"));
    consumer->subscribe("T", "*");
    return consumer;
  }

  static std::unique_ptr<TempHome> s_home;
  // Registered by address and owned by the fixture, so it outlives the consumers created in the
  // test bodies.
  NullListener m_listener;
};

std::unique_ptr<TempHome> DefaultMQPushConsumerTest::s_home;

// Setters ignore a value outside their range; they neither clamp it nor throw.
TEST_F(DefaultMQPushConsumerTest, DefaultsAndSetterBounds) {
  DefaultMQPushConsumer consumer("G");
  EXPECT_EQ(CLUSTERING, consumer.getMessageModel());
  EXPECT_EQ(CONSUME_FROM_LAST_OFFSET, consumer.getConsumeFromWhere());
  EXPECT_EQ(CONSUME_PASSIVELY, consumer.getConsumeType());
  EXPECT_EQ(1, consumer.getConsumeMessageBatchMaxSize());
  EXPECT_EQ(1000, consumer.getMaxCacheMsgSizePerQueue());
  EXPECT_TRUE(consumer.isAsyncPull());
  EXPECT_GE(consumer.getConsumeThreadCount(), 1);
  EXPECT_EQ(LISTENER_DEFAULT, consumer.getMessageListenerType());
  EXPECT_EQ(STATE_CREATED, consumer.getServiceState());
  // The offset store and the rebalance do not exist on a consumer that has not been started.
  EXPECT_EQ(nullptr, consumer.getOffsetStore());
  EXPECT_EQ(nullptr, consumer.getRebalance());

  struct Case {
    int value;
    int expected;
  };
  // 65534 is the highest value accepted here and 65535 is refused. Each case uses a fresh
  // consumer, so a refused value shows the default of 1000, not what an earlier case set.
  for (const Case& c : std::vector<Case>{{65535, 1000}, {0, 1000}, {-3, 1000}, {65534, 65534}, {1, 1}}) {
    SCOPED_TRACE("max cache " + std::to_string(c.value));
    DefaultMQPushConsumer fresh("G");
    fresh.setMaxCacheMsgSizePerQueue(c.value);
    EXPECT_EQ(c.expected, fresh.getMaxCacheMsgSizePerQueue());
  }
  // 64 << 20 is 67108864 bytes, 64 MiB per queue; the limit for the whole consumer is 512 MiB.
  EXPECT_EQ(64LL << 20, consumer.getMaxCacheBytesPerQueue());
  EXPECT_EQ(512LL << 20, consumer.getMaxCacheBytes());
  EXPECT_FALSE(consumer.isSkipUndecodable()) << "an undecodable record is never skipped unless asked";
  consumer.setMaxCacheBytesPerQueue(0);
  consumer.setMaxCacheBytes(-1);
  EXPECT_EQ(64LL << 20, consumer.getMaxCacheBytesPerQueue());
  EXPECT_EQ(512LL << 20, consumer.getMaxCacheBytes());
  EXPECT_EQ(0, consumer.getCachedBytes()) << "nothing cached before start";
  consumer.setConsumeThreadCount(3);
  // Setting 3 first shows that a refused 0 keeps the last accepted value and does not restore the
  // default.
  consumer.setConsumeThreadCount(0);
  EXPECT_EQ(3, consumer.getConsumeThreadCount());
  consumer.setConsumeMessageBatchMaxSize(8);
  consumer.setConsumeMessageBatchMaxSize(0);
  EXPECT_EQ(8, consumer.getConsumeMessageBatchMaxSize());

  consumer.registerMessageListener(&m_listener);
  // A null listener is ignored and leaves both the earlier listener and its type in place.
  consumer.registerMessageListener(nullptr);
  EXPECT_EQ(&m_listener, consumer.getMessageListener());
  EXPECT_EQ(LISTENER_CONCURRENTLY, consumer.getMessageListenerType());

  consumer.subscribe("T", "A");
  // Subscribing again to a topic replaces its expression; "A" is not merged with "B||C".
  consumer.subscribe("T", "B||C");
  EXPECT_EQ("B||C", consumer.getTopicExpressions().at("T"));
}

TEST_F(DefaultMQPushConsumerTest, RefusedStartsGiveTheFactoryBack) {
  struct Case {
    const char* name;
    std::string group;
    // An int, not the enum, so that the cases can pass 2 and -1.
    int model;
    bool listener;
    std::string text;
    // The default lets the other cases leave this field out. Aggregate initialisation of a struct
    // with such a default needs C++14 or later.
    bool fromTimestampWithoutOne = false;
  };
  // Each case breaks one condition and keeps the rest valid, so the text identifies the check that
  // refused. The texts are compared exactly, including trailing spaces.
  const std::vector<Case> cases = {
      {"empty group", "", CLUSTERING, true, "consumerGroup can not equal DEFAULT_CONSUMER"},
      {"model 2", "G", 2, true, "messageModel is valid "},
      {"model -1", "G", -1, true, "messageModel is valid "},
      {"no listener", "G", CLUSTERING, false, "messageListener is null "},
      {"timestamp start without a timestamp", "G", CLUSTERING, true,
       "consumeTimestamp is not set, CONSUME_FROM_TIMESTAMP needs one", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DefaultMQPushConsumer> consumer = newConsumer(c.group);
    consumer->setMessageModel(c.model);
    if (c.listener) consumer->registerMessageListener(&m_listener);
    if (c.fromTimestampWithoutOne) consumer->setConsumeFromWhere(CONSUME_FROM_TIMESTAMP);
    try {
      consumer->start();
      // FAIL() records the failure and returns from the test, so an unexpected start does not
      // continue to the next case.
      FAIL() << "started";
    } catch (const MQClientException& e) {
      EXPECT_EQ(c.text, messageText(e));
      EXPECT_STREQ("src/consumer/DefaultMQPushConsumer", e.GetFile());
    }
    // A refused start leaves the state at STARTING; it does not go back to CREATED, and the
    // shutdown below does not change it.
    EXPECT_EQ(STATE_STARTING, consumer->getServiceState());
    // The failed start holds no client factory: nothing keeps its threads running.
    EXPECT_FALSE(MQClientManager::getInstance()->hasClientFactory(consumer->getMQClientId()));
    consumer->shutdown();  // not running: nothing to do
    EXPECT_EQ(STATE_STARTING, consumer->getServiceState());
  }
  // An empty group name is replaced by DEFAULT_CONSUMER, which is why the empty group case is
  // refused with that name in its text.
  EXPECT_EQ("DEFAULT_CONSUMER", DefaultMQPushConsumer("").getGroupName());
}

TEST_F(DefaultMQPushConsumerTest, TheListenerTypeChoosesTheConsumeService) {
  // Declared before the consumers, so it is still alive when each of them shuts down.
  OrderlyListener orderly;
  struct Case {
    const char* name;
    MQMessageListener* listener;
    MessageListenerType type;
  };
  for (const Case& c : std::vector<Case>{{"orderly", &orderly, LISTENER_ORDERLY},
                                         {"concurrently", &m_listener, LISTENER_CONCURRENTLY}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DefaultMQPushConsumer> consumer = newConsumer(test::uniqueName("G"));
    consumer->registerMessageListener(c.listener);
    consumer->start();
    // Starting succeeds although the name server can't be reached, so this test needs no broker.
    EXPECT_EQ(STATE_RUNNING, consumer->getServiceState());
    ASSERT_NE(nullptr, consumer->getConsumerMsgService());
    EXPECT_EQ(c.type, consumer->getConsumerMsgService()->getConsumeMsgSerivceListenerType());
    consumer->shutdown();
    EXPECT_EQ(STATE_SHUTDOWN, consumer->getServiceState());
  }
}

TEST_F(DefaultMQPushConsumerTest, ADirectPullIsNotOffered) {
  DefaultMQPushConsumer consumer("G");
  // The consumer is not started, and the call still returns a result with no messages instead of
  // throwing.
  PullResult result = consumer.pull(MQMessageQueue("T", "b", 0), "*", 0, 32);
  EXPECT_EQ(NO_MATCHED_MSG, result.pullStatus);
  EXPECT_TRUE(result.foundMessages.empty());
}

}  // namespace
}  // namespace ostrevia
