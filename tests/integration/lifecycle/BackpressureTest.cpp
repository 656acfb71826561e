// A consumer with a slow listener and a large backlog: flow control must keep each process
// queue at the per-queue bound (plus the one pull that may be in flight when the bound is
// reached), however much waits on the broker, so memory does not grow with the backlog.
// The broker (in this process) holds 50,000 messages of 1 KiB; the listener takes 1 ms per
// message on two threads, so the caches fill within a second and stay full.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQPushConsumer.h"
#include "LocalCluster.h"
#include "MQMessageListener.h"
#include "ProcessStats.h"
#include "TempHome.h"
#include "UniqueName.h"
#include "consumer/PullRequest.h"
#include "consumer/Rebalance.h"

namespace ostrevia {
namespace {

using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using localbroker::TopicOptions;
using test::uniqueName;

const int QUEUES = 4;
const int BACKLOG = 50000;
const std::size_t BODY_SIZE = 1024;
// What one pull asks for: the most a queue can gain past the bound.
const int PULL_BATCH = 32;
// How long the caches are watched; OSTREVIA_BACKPRESSURE_SECONDS sets a longer watch by hand.
std::chrono::seconds observed() {
  const char* value = std::getenv("OSTREVIA_BACKPRESSURE_SECONDS");
  if (value != nullptr && std::atoi(value) > 0) return std::chrono::seconds(std::atoi(value));
  return std::chrono::seconds(8);
}

using test::rssKiB;

class SlowListener : public MessageListenerConcurrently {
 public:
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    if (m_slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(msgs.size()));
    m_consumed.fetch_add(static_cast<long>(msgs.size()));
    return CONSUME_SUCCESS;
  }
  // Lets a shutdown finish the calls in progress at once.
  void hurry() { m_slow = false; }
  long consumed() const { return m_consumed.load(); }

 private:
  std::atomic<bool> m_slow{true};
  std::atomic<long> m_consumed{0};
};

class BackpressureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  void SetUp() override {
    LocalClusterOptions options;
    options.brokers.push_back(localbroker::BrokerOptions{"broker-a"});
    cluster.reset(new LocalCluster(options));
    cluster->start();
    topic = uniqueName("BackpressureTopic");
    TopicOptions topicOptions;
    topicOptions.name = topic;
    topicOptions.readQueueNums = QUEUES;
    topicOptions.writeQueueNums = QUEUES;
    cluster->createTopic(topicOptions);
    // Stored by the broker directly: a client send per message would take longer than the test.
    const std::string body(BODY_SIZE, 'b');
    for (int i = 0; i < BACKLOG; ++i) cluster->broker("broker-a").putMessage(topic, i % QUEUES, body);
  }

  void TearDown() override {
    consumer.reset();
    cluster.reset();
  }

  static std::unique_ptr<TempHome> s_home;
  std::unique_ptr<LocalCluster> cluster;
  std::string topic;
  SlowListener listener;
  std::unique_ptr<DefaultMQPushConsumer> consumer;  // before the listener and cluster go
};

std::unique_ptr<TempHome> BackpressureTest::s_home;

TEST_F(BackpressureTest, SlowListenerKeepsEachProcessQueueAtTheCacheBound) {
  consumer.reset(new DefaultMQPushConsumer(uniqueName("BackpressureGroup")));
  consumer->setNamesrvAddr(cluster->nameServerAddress());
  consumer->setInstanceName(uniqueName("backpressure"));
  consumer->setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
  consumer->setConsumeThreadCount(2);
  consumer->setPullMsgThreadPoolCount(2);
  consumer->subscribe(topic, "*");
  consumer->registerMessageListener(&listener);
  const int bound = consumer->getMaxCacheMsgSizePerQueue();

  // The backlog sits in the broker's store in this process already: memory is measured from here.
  const long rssBefore = rssKiB();
  consumer->start();

  std::map<MQMessageQueue, int> most;
  std::vector<long> rssSamples;
  const auto start = std::chrono::steady_clock::now();
  const auto watch = observed();
  auto nextSample = start;
  while (std::chrono::steady_clock::now() - start < watch) {
    for (const auto& entry : consumer->getRebalance()->getPullRequestTable()) {
      if (entry.first.getTopic() != topic) continue;
      int& m = most[entry.first];
      m = std::max(m, entry.second->getCacheMsgCount());
    }
    if (std::chrono::steady_clock::now() >= nextSample) {
      rssSamples.push_back(rssKiB());
      nextSample += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const long consumed = listener.consumed();
  listener.hurry();
  consumer->shutdown();

  std::printf("backlog %d x %zu B, bound %d per queue; rss before start %ld KiB; samples (1 s apart):", BACKLOG,
              BODY_SIZE, bound, rssBefore);
  for (long kib : rssSamples) std::printf(" %ld", kib);
  std::printf(" KiB; consumed %ld\n", consumed);

  ASSERT_EQ(static_cast<std::size_t>(QUEUES), most.size()) << "the consumer did not take every queue";
  for (const auto& entry : most) {
    SCOPED_TRACE(entry.first.toString());
    std::printf("%s: most cached %d\n", entry.first.toString().c_str(), entry.second);
    EXPECT_LE(entry.second, bound + PULL_BATCH);
    // The backlog per queue is far above the bound: a cache that never reached it means the
    // listener kept up and flow control was never exercised.
    EXPECT_GE(entry.second, bound);
  }
  EXPECT_GT(consumed, 0);
  EXPECT_LT(consumed, BACKLOG) << "the listener was not slow enough to leave a backlog";

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep freed memory in quarantine and shadow it, so only an optimised build's
  // resident set says anything. Caching the whole backlog adds about 160 MB; the bounded
  // caches (QUEUES * (bound + PULL_BATCH) messages, each held by the process queue and by its
  // consume request) with the allocator's slack add about 25 MB.
  const long mostRss = *std::max_element(rssSamples.begin(), rssSamples.end());
  EXPECT_LT(mostRss - rssBefore, 64L * 1024) << "the resident set grew with the backlog";
#endif
}

}  // namespace
}  // namespace ostrevia
