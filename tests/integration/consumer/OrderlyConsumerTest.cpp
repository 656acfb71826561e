// Orderly push consumers against the in-process local cluster: queues locked on their brokers
// before they are consumed, one consumer per queue at any moment, each queue's messages in
// offset order across a member joining and a member leaving, rejected batches retried locally,
// and the locks given back at shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConsumerFixture.h"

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

}  // namespace
}  // namespace test
}  // namespace ostrevia
