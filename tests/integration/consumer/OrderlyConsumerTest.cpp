// Orderly push consumers against the in-process local cluster: queues locked on their brokers
// before they are consumed, one consumer per queue at any moment, each queue's messages in
// offset order across a member joining and a member leaving, rejected batches retried locally,
// and the locks given back at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConsumerFixture.h"
#include "consumer/OffsetStore.h"

namespace ostrevia {
namespace test {
namespace {

const int CONSUMER_SEND_BACK = 36;

using QueueKey = int;  // queue id: the ordering tests run on one broker

// One delivery of one message.
struct Delivery {
  std::string consumer;
  int64_t offset;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

// Opened once by one thread, waited for by others.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this]() { return m_open; });
  }
  bool waitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, bound, [this]() { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

// Shared by every consumer of a test: what each queue delivered, in the order the listener
// calls entered, and how often two calls for one queue were inside at once.
class Journal {
 public:
  void enter(const QueueKey& queue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (++m_inside[queue] > 1) ++m_overlaps;
  }
  void leave(const QueueKey& queue) {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inside[queue];
  }
  void record(const QueueKey& queue, Delivery delivery) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveries[queue].push_back(std::move(delivery));
  }
  std::map<QueueKey, std::vector<Delivery>> deliveries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
  }
  std::set<std::string> bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::set<std::string> out;
    for (const auto& entry : m_deliveries) {
      for (const Delivery& d : entry.second) out.insert(d.body);
    }
    return out;
  }
  int overlaps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_overlaps;
  }

 private:
  std::mutex m_mutex;
  std::map<QueueKey, int> m_inside;
  int m_overlaps = 0;
  std::map<QueueKey, std::vector<Delivery>> m_deliveries;
};

class OrderlyRecorder : public MessageListenerOrderly {
 public:
  using Verdict = std::function<ConsumeStatus(const MQMessageExt&)>;
  OrderlyRecorder(Journal* journal, std::string name, std::string topic)
      : m_journal(journal), m_name(std::move(name)), m_topic(std::move(topic)) {}

  void setVerdict(Verdict verdict) { m_verdict = std::move(verdict); }
  void setDelay(std::chrono::milliseconds delay) { m_delay = delay; }

  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    if (msgs.empty() || msgs.front().getTopic() != m_topic) return CONSUME_SUCCESS;
    QueueKey queue = msgs.front().getQueueId();
    m_journal->enter(queue);
    ConsumeStatus status = CONSUME_SUCCESS;
    for (const MQMessageExt& msg : msgs) {
      m_journal->record(queue, Delivery{m_name, msg.getQueueOffset(), msg.getBody(), std::chrono::steady_clock::now()});
      if (m_verdict && m_verdict(msg) != CONSUME_SUCCESS) status = RECONSUME_LATER;
    }
    std::this_thread::sleep_for(m_delay);
    m_journal->leave(queue);
    return status;
  }

 private:
  Journal* m_journal;
  std::string m_name;
  std::string m_topic;
  Verdict m_verdict;
  std::chrono::milliseconds m_delay{0};
};

class OrderlyConsumerTest : public ConsumerFixture {
 protected:
  void TearDown() override {
    consumers.clear();
    recorders.clear();
    ConsumerFixture::TearDown();
  }

  DefaultMQPushConsumer* newOrderlyConsumer(const std::string& name, std::chrono::milliseconds delay) {
    recorders.emplace_back(new OrderlyRecorder(&journal, name, topic));
    recorders.back()->setDelay(delay);
    DefaultMQPushConsumer* consumer = newConsumer(nullptr, uniqueName(name));
    consumer->registerMessageListener(recorders.back().get());
    consumer->setConsumeMessageBatchMaxSize(1);
    consumer->setConsumeThreadCount(3);
    return consumer;
  }

  // The queues this consumer owns that its broker shows locked by it.
  size_t lockedByIt(DefaultMQPushConsumer* consumer) {
    size_t n = 0;
    for (const MQMessageQueue& mq : owned(consumer)) {
      auto holder = cluster->broker(mq.getBrokerName()).lockHolder(group, topic, mq.getQueueId());
      if (holder && *holder == consumer->getMQClientId()) ++n;
    }
    return n;
  }

  size_t lockedByAnyone() {
    size_t n = 0;
    for (const char* broker : {"broker-a", "broker-b"}) {
      for (int q = 0; q < 4; ++q) {
        if (cluster->broker(broker).lockHolder(group, topic, q)) ++n;
      }
    }
    return n;
  }

  void expectEachQueueInOffsetOrderOnce(const std::map<QueueKey, std::vector<Delivery>>& deliveries) {
    for (const auto& entry : deliveries) {
      SCOPED_TRACE("queue " + std::to_string(entry.first));
      const std::vector<Delivery>& ds = entry.second;
      for (size_t i = 1; i < ds.size(); ++i) {
        EXPECT_EQ(ds[i - 1].offset + 1, ds[i].offset)
            << "after " << ds[i - 1].offset << " by " << ds[i - 1].consumer << " came " << ds[i].offset << " by "
            << ds[i].consumer;
      }
    }
  }

  // Messages of one queue id are then of one queue.
  void startOneBroker() {
    LocalClusterOptions options;
    options.brokers.push_back({"broker-a"});
    startCluster(options);
  }

  Journal journal;
  std::vector<std::unique_ptr<OrderlyRecorder>> recorders;
};

TEST_F(OrderlyConsumerTest, QueuesAreLockedBeforeTheyAreConsumedAndFreedAtShutdown) {
  DefaultMQPushConsumer* consumer = newOrderlyConsumer("solo", std::chrono::milliseconds(0));
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8 && lockedByIt(consumer) == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "m", 16);
  ASSERT_TRUE(eventually([&]() { return journal.bodies() == sent; }));

  consumer->shutdown();
  EXPECT_EQ(0u, lockedByAnyone());
}

TEST_F(OrderlyConsumerTest, TwoConsumersNeverShareAQueueAndEachQueueStaysInOrderAcrossAJoinAndAnExit) {
  startOneBroker();
  const std::chrono::milliseconds slow(15);
  DefaultMQPushConsumer* first = newOrderlyConsumer("first", slow);
  first->start();
  ASSERT_TRUE(eventually([&]() { return lockedByIt(first) == 4; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();

  // Messages keep coming while the second consumer joins and takes half the queues.
  std::atomic<bool> sending{true};
  std::set<std::string> sent;
  std::mutex sentMutex;
  std::thread sender([&]() {
    for (int i = 0; sending; ++i) {
      std::string body = "m" + std::to_string(i);
      MQMessage msg(topic, "", body);
      if (producer->send(msg).getSendStatus() == SEND_OK) {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.insert(body);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  DefaultMQPushConsumer* second = newOrderlyConsumer("second", slow);
  second->start();
  // Both rebalance every half second: the first must drop its half before the second can lock it.
  ASSERT_TRUE(eventuallyNudged(
      second,
      [&]() {
        return eventuallyNudged(
            first, [&]() { return owned(first).size() == 2 && lockedByIt(first) == 2 && lockedByIt(second) == 2; },
            std::chrono::milliseconds(600));
      },
      std::chrono::milliseconds(20000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The first leaves: the second takes every queue from where the first committed.
  first->shutdown();
  ASSERT_TRUE(eventuallyNudged(second, [&]() { return lockedByIt(second) == 4; }, std::chrono::milliseconds(20000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sending = false;
  sender.join();
  ASSERT_TRUE(eventually([&]() {
    std::lock_guard<std::mutex> lock(sentMutex);
    return journal.bodies() == sent;
  }, std::chrono::milliseconds(20000)));

  EXPECT_EQ(0, journal.overlaps());
  std::map<QueueKey, std::vector<Delivery>> deliveries = journal.deliveries();
  expectEachQueueInOffsetOrderOnce(deliveries);
  // Both consumers had queues, and some queue passed from one to the other.
  std::set<std::string> consumersSeen;
  for (const auto& entry : deliveries) {
    for (const Delivery& d : entry.second) consumersSeen.insert(d.consumer);
  }
  EXPECT_EQ((std::set<std::string>{"first", "second"}), consumersSeen);
}

TEST_F(OrderlyConsumerTest, ARejectedMessageIsRetriedInPlaceBeforeLaterOffsetsAndNeverSentBack) {
  startOneBroker();
  DefaultMQPushConsumer* consumer = newOrderlyConsumer("solo", std::chrono::milliseconds(0));
  std::atomic<int> rejections{0};
  recorders.back()->setVerdict([&](const MQMessageExt& msg) {
    if (msg.getBody() == "m2" && rejections < 2) {
      ++rejections;
      return RECONSUME_LATER;
    }
    return CONSUME_SUCCESS;
  });
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return lockedByIt(consumer) == 4; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  // One queue: everything sent to queue 0 of broker-a.
  std::set<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    MQMessage msg(topic, "", "m" + std::to_string(i));
    EXPECT_EQ(SEND_OK, producer->send(msg, MQMessageQueue(topic, "broker-a", 0)).getSendStatus());
    sent.insert("m" + std::to_string(i));
  }
  ASSERT_TRUE(eventually([&]() { return journal.bodies() == sent; }));
  ASSERT_EQ(1u, journal.deliveries().size());
  ASSERT_TRUE(eventually([&]() { return journal.deliveries().begin()->second.size() == 8; }));

  std::vector<Delivery> ds = journal.deliveries().begin()->second;
  std::vector<std::string> bodies;
  for (const Delivery& d : ds) bodies.push_back(d.body);
  EXPECT_EQ((std::vector<std::string>{"m0", "m1", "m2", "m2", "m2", "m3", "m4", "m5"}), bodies);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ds[3].at - ds[2].at).count(), 90);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(ds[4].at - ds[3].at).count(), 90);
  EXPECT_EQ(0u, cluster->broker("broker-a").requestCount(CONSUMER_SEND_BACK));
}

// A message of an orderly consumer is out of the process queue's cache while the listener is
// inside it. An empty pull answered meanwhile must not commit the pull's next offset: the
// listener may still reject the message, and a consumer shut down then would leave the group's
// next consumer after it. Run with both pull modes (asynchronous long polling, synchronous).
class OrderlyCommitTest : public OrderlyConsumerTest, public ::testing::WithParamInterface<bool> {
 protected:
  int64_t memoryOffset(DefaultMQPushConsumer* consumer, const MQMessageQueue& mq) {
    return consumer->getOffsetStore()->readOffset(mq, READ_MEMORY, consumer->getSessionCredentials());
  }
};

TEST_P(OrderlyCommitTest, AnEmptyPullWhileTheListenerIsInsideAMessageDoesNotCommitPastIt) {
  LocalClusterOptions options;
  options.brokers.push_back({"broker-a"});
  // Empty long polls come back within 200 ms instead of 15 s.
  options.maxSuspend = std::chrono::milliseconds(200);
  startCluster(options);
  const MQMessageQueue mq(topic, "broker-a", 0);

  Gate inside;
  Gate release;
  std::atomic<int> rejections{0};
  DefaultMQPushConsumer* first = newOrderlyConsumer("first", std::chrono::milliseconds(0));
  first->setAsyncPull(GetParam());
  // Whatever fails below, the listener is let out and the consumer stopped before the gates go.
  struct Stop {
    std::function<void()> run;
    ~Stop() { run(); }
  } stopFirst{[&]() {
    release.open();
    first->shutdown();
  }};
  recorders.back()->setVerdict([&](const MQMessageExt& msg) {
    if (msg.getBody() != "m0") return CONSUME_SUCCESS;
    inside.open();
    release.wait();
    ++rejections;
    return RECONSUME_LATER;  // every time: this consumer never consumes m0
  });
  first->start();
  ASSERT_TRUE(eventually([&]() { return lockedByIt(first) == 4; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  // w0 (offset 0) consumed, so the group has an offset to start from: 1, where m0 goes.
  MQMessage w0(topic, "", "w0");
  ASSERT_EQ(SEND_OK, producer->send(w0, mq).getSendStatus());
  ASSERT_TRUE(eventually([&]() { return memoryOffset(first, mq) == 1; }));
  MQMessage m0(topic, "", "m0");
  ASSERT_EQ(SEND_OK, producer->send(m0, mq).getSendStatus());
  ASSERT_TRUE(inside.waitFor(std::chrono::seconds(10)));

  // Two pulls of the queue sent after the listener entered m0: the one before them came back
  // empty (nothing else is sent) and was handled while the listener is still inside.
  PullRequest* request = first->getRebalance()->getPullRequest(mq);
  ASSERT_NE(nullptr, request);
  int changes = 0;
  uint64_t last = request->getLastPullTimestamp();
  ASSERT_TRUE(eventually([&]() {
    uint64_t now = request->getLastPullTimestamp();
    if (now != last) {
      last = now;
      ++changes;
    }
    return changes >= 2;
  }));
  EXPECT_EQ(1, memoryOffset(first, mq)) << "committed past the message the listener is inside";

  release.open();
  ASSERT_TRUE(eventually([&]() { return rejections >= 1; }));
  first->shutdown();
  EXPECT_EQ(1, cluster->broker("broker-a").consumerOffset(group, topic, 0).value_or(-1));

  // The group's next consumer starts where the first stopped, at m0.
  DefaultMQPushConsumer* second = newOrderlyConsumer("second", std::chrono::milliseconds(0));
  second->setAsyncPull(GetParam());
  second->start();
  EXPECT_TRUE(eventually([&]() {
    std::map<QueueKey, std::vector<Delivery>> deliveries = journal.deliveries();
    for (const Delivery& d : deliveries[0]) {
      if (d.consumer == "second" && d.body == "m0") return true;
    }
    return false;
  }));
}

INSTANTIATE_TEST_SUITE_P(PullModes, OrderlyCommitTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Async" : "Sync"; });

}  // namespace
}  // namespace test
}  // namespace ostrevia
