// A C callback registered as orderly gets the orderly consume service: the messages of a queue
// come one at a time in their stored order on several consume threads, a refused message comes
// again before later ones without a send back, and the broker lock is held while the consumer
// runs and free after its shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include "LocalCluster.h"
#include "TempHome.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using localbroker::TopicOptions;

// Drives a consumer through the C functions with a callback that records each body, counts calls
// that overlap and refuses "m3" a set number of times. The callback gets no user argument, so it
// reports through globals, which SetUp() resets before each test. A test registers the callback,
// calls startAndOwn() to wait until the single queue is locked and delivering, and then sends and
// compares. The request code counts messages sent back to the broker, which an orderly refusal
// must not cause.
const int CONSUMER_SEND_BACK = 36;

// Guards g_bodies, which the consume threads fill while the test thread reads and clears it. The
// counters are atomic and need no lock.
std::mutex g_mutex;
std::vector<std::string> g_bodies;
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
// Refusals left for the body "m3".
std::atomic<int> g_refusals{0};

int orderlyCallback(CPushConsumer*, CMessageExt* msg) {
  // The count goes up on entry and down just before the return, so a value above 1 means that
  // another call is still inside.
  if (++g_inside > 1) ++g_overlaps;
  std::string body = GetMessageBody(msg);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Recorded before the verdict, so a refused delivery is listed too. With two refusals "m3"
    // appears three times: refused, refused, accepted.
    g_bodies.push_back(body);
  }
  // Keeps each call inside long enough for a second thread to overlap with it if the service
  // allowed that.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  int status = E_CONSUME_SUCCESS;
  if (body == "m3" && g_refusals > 0) {
    --g_refusals;
    status = E_RECONSUME_LATER;
  }
  --g_inside;
  return status;
}

std::vector<std::string> bodies() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_bodies;
}

class CPushConsumerOrderlyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  void SetUp() override {
    LocalClusterOptions options;
    options.brokers.push_back({"broker-a"});
    cluster.reset(new LocalCluster(options));
    cluster->start();
    topic = test::uniqueName("COrderlyTopic");
    group = test::uniqueName("c_orderly_group");
    TopicOptions oneQueue;
    oneQueue.name = topic;
    oneQueue.readQueueNums = 1;
    oneQueue.writeQueueNums = 1;
    cluster->createTopic(oneQueue);
    producer = CreateProducer(test::uniqueName("c_orderly_producer").c_str());
    ASSERT_EQ(OK, SetProducerNameServerAddress(producer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, StartProducer(producer));
    consumer = CreatePushConsumer(group.c_str());
    ASSERT_EQ(OK, SetPushConsumerNameServerAddress(consumer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, SetPushConsumerInstanceName(consumer, test::uniqueName("c_orderly_instance").c_str()));
    // Four threads for one queue: with a single thread, calls could not overlap and the test would
    // prove nothing about the ordering.
    ASSERT_EQ(OK, SetPushConsumerThreadCount(consumer, 4));
    ASSERT_EQ(OK, Subscribe(consumer, topic.c_str(), "*"));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bodies.clear();
    g_overlaps = 0;
    g_refusals = 0;
  }

  // The consumer is shut down before its callback is unregistered and its object destroyed, so no
  // consume thread calls into something already gone. One test has done the first two steps
  // itself, so they run twice there and their results are not checked.
  void TearDown() override {
    ShutdownPushConsumer(consumer);
    UnregisterMessageCallbackOrderly(consumer);
    DestroyPushConsumer(consumer);
    ShutdownProducer(producer);
    DestroyProducer(producer);
    cluster.reset();
  }

  void send(const std::string& body) {
    CMessage* msg = CreateMessage(topic.c_str());
    SetMessageBody(msg, body.c_str());
    CSendResult result;
    // A synchronous send returns after the broker has answered, so the order of the calls is the
    // stored order.
    EXPECT_EQ(OK, SendMessageSync(producer, msg, &result));
    DestroyMessage(msg);
  }

  // A new group starts at the queue's last offset: wait until the queue is locked and pulled.
  void startAndOwn() {
    ASSERT_EQ(OK, StartPushConsumer(consumer));
    ASSERT_TRUE(test::eventually([&]() { return cluster->broker("broker-a").lockHolder(group, topic, 0).has_value(); }));
    // A probe stored before the consumer has settled on its starting offset would be skipped, so
    // probes are repeated until one arrives, for at most 200 rounds of 200 ms, about 40 s. The
    // inner wait only paces the loop, and its result does not matter.
    for (int i = 0; i < 200 && bodies().empty(); ++i) {
      send("probe");
      test::eventually([&]() { return !bodies().empty(); }, std::chrono::milliseconds(200));
    }
    ASSERT_FALSE(bodies().empty());
    std::lock_guard<std::mutex> lock(g_mutex);
    // The probes are dropped so that a test sees its own messages alone.
    g_bodies.clear();
  }

  static std::unique_ptr<TempHome> s_home;
  std::unique_ptr<LocalCluster> cluster;
  std::string topic;
  std::string group;
  CProducer* producer = nullptr;
  CPushConsumer* consumer = nullptr;
};

std::unique_ptr<TempHome> CPushConsumerOrderlyTest::s_home;

TEST_F(CPushConsumerOrderlyTest, TheQueueArrivesInOrderOneAtATimeAndARefusalComesAgainFirst) {
  ASSERT_EQ(OK, RegisterMessageCallbackOrderly(consumer, orderlyCallback));
  startAndOwn();
  g_refusals = 2;
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i) {
    sent.push_back("m" + std::to_string(i));
    send(sent.back());
  }
  // Twelve messages and two repeats of "m3" make 14 deliveries.
  ASSERT_TRUE(test::eventually([&]() { return bodies().size() >= sent.size() + 2; }));
  // The expected order is m0 to m3, m3 twice more, then m4 to m11: the refused message holds back
  // everything behind it.
  std::vector<std::string> expected(sent.begin(), sent.begin() + 4);
  expected.push_back("m3");
  expected.push_back("m3");
  expected.insert(expected.end(), sent.begin() + 4, sent.end());
  EXPECT_EQ(expected, bodies());
  EXPECT_EQ(0, g_overlaps.load());
  EXPECT_EQ(0u, cluster->broker("broker-a").requestCount(CONSUMER_SEND_BACK));
}

TEST_F(CPushConsumerOrderlyTest, TheBrokerLockIsFreeAfterShutdownAndTheBridgeCanGo) {
  ASSERT_EQ(OK, RegisterMessageCallbackOrderly(consumer, orderlyCallback));
  startAndOwn();
  ASSERT_EQ(OK, ShutdownPushConsumer(consumer));
  // Checked without polling: the lock must already be released when the shutdown returns, so that
  // another member could take the queue at once.
  EXPECT_FALSE(cluster->broker("broker-a").lockHolder(group, topic, 0).has_value());
  EXPECT_EQ(OK, UnregisterMessageCallbackOrderly(consumer));
}

}  // namespace
}  // namespace ostrevia
