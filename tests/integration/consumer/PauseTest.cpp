// Pausing a push consumer against the in-process local cluster: while paused no pull request
// reaches a broker and no listener call starts, while rebalances and offset writes go on;
// resume delivers what was sent meanwhile, each message once, concurrently and orderly.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>

#include "ConsumerFixture.h"
#include "consumer/PauseGate.h"

namespace ostrevia {
namespace test {
namespace {

// Long enough for a pull or a delivery that should not happen to have shown up.
const std::chrono::milliseconds QUIET{2000};

// The same recording behind the orderly listener interface.
class OrderlyRecording : public MessageListenerOrderly {
 public:
  explicit OrderlyRecording(RecordingListener* inner) : m_inner(inner) {}
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override { return m_inner->consumeMessage(msgs); }

 private:
  RecordingListener* m_inner;
};

// Counts the calls that entered and holds each until opened.
class GatedListener : public MessageListenerConcurrently {
 public:
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_entered;
    m_cv.wait(lock, [this]() { return m_open; });
    for (const MQMessageExt& msg : msgs) m_bodies.insert(msg.getBody());
    return CONSUME_SUCCESS;
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  int entered() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entered;
  }
  std::multiset<std::string> bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bodies;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
  int m_entered = 0;
  std::multiset<std::string> m_bodies;
};

class PauseTest : public ConsumerFixture {
 protected:
  // The consumers go first; a gate left closed by a failed test would hold their shutdown.
  void TearDown() override {
    gated.open();
    ConsumerFixture::TearDown();
  }

  // Once the pulls that were out when the pause came have ended: their count, which stays.
  size_t settledPullCount() {
    size_t last = pullRequests();
    auto since = std::chrono::steady_clock::now();
    eventually(
        [&]() {
          size_t now = pullRequests();
          if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(500);
        },
        std::chrono::milliseconds(20000));
    return last;
  }

  GatedListener gated;

  void expectEachOnce(RecordingListener& listener, const std::set<std::string>& bodies) {
    ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), bodies); }, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second delivery would show by now
    std::multiset<std::string> seen = listener.bodies();
    for (const std::string& body : bodies) EXPECT_EQ(1u, seen.count(body)) << body;
  }
};

TEST_F(PauseTest, PausedConsumerPullsNothingAndResumeDeliversWhatCameMeanwhileOnce) {
  for (bool orderly : {false, true}) {
    SCOPED_TRACE(orderly ? "orderly" : "concurrently");
    startCluster(LocalClusterOptions());
    RecordingListener& listener = newListener();
    OrderlyRecording orderlyListener(&listener);
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
    if (orderly) consumer->registerMessageListener(&orderlyListener);
    consumer->start();
    ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
    DefaultMQProducer* producer = newProducer(uniqueName("producer"));
    producer->start();
    std::set<std::string> before = sendBodies(producer, "before-", 16);
    expectEachOnce(listener, before);

    consumer->pause();
    consumer->pause();
    EXPECT_TRUE(consumer->isPaused());
    const size_t pulls = settledPullCount();
    // Offsets are still written while paused: a value the broker lost comes back.
    std::map<std::pair<std::string, int>, int64_t> consumed;
    for (const char* broker : {"broker-a", "broker-b"}) {
      for (int q = 0; q < 4; ++q) {
        consumed[{broker, q}] = cluster->broker(broker).maxOffset(topic, q);
        cluster->broker(broker).setConsumerOffset(group, topic, q, 0);
      }
    }
    std::set<std::string> meanwhile = sendBodies(producer, "meanwhile-", 24);
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(pulls, pullRequests()) << "pull requests reached a broker while paused";
    for (const std::string& body : meanwhile) EXPECT_EQ(0u, listener.bodies().count(body)) << body;
    EXPECT_TRUE(eventually(
        [&]() {
          for (const auto& entry : consumed) {
            auto offset = cluster->broker(entry.first.first).consumerOffset(group, topic, entry.first.second);
            if (!offset || *offset != entry.second) return false;
          }
          return true;
        },
        std::chrono::seconds(20)))
        << "the periodic offset write stopped with the pulls";
    EXPECT_EQ(8u, owned(consumer).size());
    std::printf("[%s] pull requests while paused: %zu, parked pulls: %zu\n", orderly ? "orderly" : "concurrently",
                pullRequests() - pulls, consumer->pauseGate().parkedPullCount());

    consumer->resume();
    consumer->resume();
    EXPECT_FALSE(consumer->isPaused());
    expectEachOnce(listener, meanwhile);
    EXPECT_GT(pullRequests(), pulls);
    consumers.clear();
  }
}

TEST_F(PauseTest, ConsumerPausedBeforeItsStartTakesItsQueuesButPullsOnlyOnceResumed) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->pause();
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "sent-", 16);
  std::this_thread::sleep_for(QUIET);
  EXPECT_EQ(0u, pullRequests());
  EXPECT_EQ(0u, listener.count());
  // One parked pull per owned queue, the group's retry queues included, however often the
  // rebalance ran meanwhile.
  EXPECT_GE(consumer->pauseGate().parkedPullCount(), 8u);

  consumer->resume();
  expectEachOnce(listener, sent);
}

TEST_F(PauseTest, BatchesWaitingForAConsumeThreadWaitTheWholePause) {
  useTopicOn("Gated", 4, "broker-a");
  consumers.emplace_back(new DefaultMQPushConsumer(group));
  DefaultMQPushConsumer* consumer = consumers.back().get();
  consumer->setNamesrvAddr(cluster->nameServerAddress());
  consumer->setInstanceName(uniqueName("consumer"));
  consumer->setConsumeThreadCount(1);
  consumer->subscribe(topic, "*");
  consumer->registerMessageListener(&gated);
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 4; }));
  std::set<std::string> sent;
  for (int q = 0; q < 4; ++q) {
    const std::string body = "queue-" + std::to_string(q);
    cluster->broker("broker-a").putMessage(topic, q, body);
    sent.insert(body);
  }
  // One batch per queue: the first holds the one consume thread, the others wait for it.
  ASSERT_TRUE(eventually([&]() { return gated.entered() == 1; }));
  consumer->pause();
  gated.open();
  // The call in progress finishes; the waiting batches are held back, not handed over.
  ASSERT_TRUE(eventually([&]() { return gated.bodies().size() == 1; }));
  // A batch whose pull came back before the pause is parked; one whose pull came back after it
  // is not applied and is pulled again at resume (on a loaded machine either may happen).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(consumer->pauseGate().parkedConsumeCount(), 3u);
  EXPECT_EQ(1, gated.entered());

  consumer->resume();
  ASSERT_TRUE(eventually([&]() { return gated.bodies().size() == 4; }));
  std::multiset<std::string> seen = gated.bodies();
  for (const std::string& body : sent) EXPECT_EQ(1u, seen.count(body)) << body;
  EXPECT_EQ(4, gated.entered());
  EXPECT_EQ(0u, consumer->pauseGate().parkedConsumeCount());
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
