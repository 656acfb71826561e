// Shared by the push consumer's integration tests: an in-process local cluster ("broker-a"
// and "broker-b", send-back delays scaled to milliseconds), a listener that records what it
// is handed, and builders for consumers and producers of a test's own group and instance.
#ifndef OSTREVIA_TESTS_INTEGRATION_CONSUMER_CONSUMERFIXTURE_H_
#define OSTREVIA_TESTS_INTEGRATION_CONSUMER_CONSUMERFIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQProducer.h"
#include "DefaultMQPushConsumer.h"
#include "Eventually.h"
#include "LocalCluster.h"
#include "MQClientFactory.h"
#include "MQMessage.h"
#include "TempHome.h"
#include "UniqueName.h"
#include "consumer/PullRequest.h"
#include "consumer/Rebalance.h"

namespace ostrevia {
namespace test {

using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using localbroker::TopicOptions;

const int PULL_MESSAGE = 11;

// One listener call's view of a message.
struct Seen {
  std::string topic;
  std::string body;
  std::string tags;
  std::string key;  // the producer's unique id
  int reconsumeTimes = 0;
};

// Records every message it is handed; the verdict comes from an optional function.
class RecordingListener : public MessageListenerConcurrently {
 public:
  using Verdict = std::function<ConsumeStatus(const MQMessageExt&)>;

  void setVerdict(Verdict verdict) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_verdict = std::move(verdict);
  }
  // Each listener call first sleeps this long (a slow application).
  void setDelay(std::chrono::milliseconds delay) { m_delayMillis = static_cast<int>(delay.count()); }
  // While closed, listener calls wait.
  void setOpen(bool open) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = open;
    m_cv.notify_all();
  }

  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    Verdict verdict;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [this]() { return m_open; });
      verdict = m_verdict;
    }
    if (m_delayMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMillis.load()));
    ConsumeStatus status = CONSUME_SUCCESS;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const MQMessageExt& msg : msgs) {
      Seen seen;
      seen.topic = msg.getTopic();
      seen.body = msg.getBody();
      seen.tags = msg.getTags();
      seen.key = msg.getProperty("UNIQ_KEY");
      seen.reconsumeTimes = msg.getReconsumeTimes();
      m_seen.push_back(seen);
      if (verdict && verdict(msg) != CONSUME_SUCCESS) status = RECONSUME_LATER;
    }
    if (status == CONSUME_SUCCESS) {
      for (const MQMessageExt& msg : msgs) m_acked.insert(msg.getBody());
    }
    return status;
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  // Bodies of the messages of calls answered with CONSUME_SUCCESS.
  std::set<std::string> acked() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acked;
  }
  std::multiset<std::string> bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::multiset<std::string> out;
    for (const Seen& s : m_seen) out.insert(s.body);
    return out;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = true;
  Verdict m_verdict;
  std::atomic<int> m_delayMillis{0};
  std::vector<Seen> m_seen;
  std::set<std::string> m_acked;
};

class ConsumerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  void SetUp() override { startCluster(LocalClusterOptions()); }

  void TearDown() override {
    consumers.clear();
    producers.clear();
    listeners.clear();
    cluster.reset();
  }

  void startCluster(LocalClusterOptions options) {
    consumers.clear();
    producers.clear();
    cluster.reset();
    options.delayTimeScale = 0.001;
    cluster.reset(new LocalCluster(options));
    cluster->start();
    topic = uniqueName("Topic");
    group = uniqueName("Group");
    createTopic(topic, 4);
  }

  void createTopic(const std::string& name, int queuesPerBroker) {
    TopicOptions options;
    options.name = name;
    options.readQueueNums = queuesPerBroker;
    options.writeQueueNums = queuesPerBroker;
    cluster->createTopic(options);
  }

  // Creates a topic, a name made unique from prefix, with `queues` queues on one broker only,
  // and makes it the fixture's topic.
  std::string useTopicOn(const std::string& prefix, int queues, const std::string& broker) {
    TopicOptions options;
    options.name = uniqueName(prefix);
    options.readQueueNums = queues;
    options.writeQueueNums = queues;
    options.brokers = {broker};
    cluster->createTopic(options);
    topic = options.name;
    return topic;
  }

  // Owned by the fixture and destroyed after every consumer, which may call it until then.
  RecordingListener& newListener() {
    listeners.emplace_back(new RecordingListener());
    return *listeners.back();
  }

  // A consumer of the test's group (or another), not started; owned by the fixture.
  DefaultMQPushConsumer* newConsumer(RecordingListener* listener, const std::string& instance,
                                     const std::string& expression = "*", const std::string& ofGroup = "") {
    consumers.emplace_back(new DefaultMQPushConsumer(ofGroup.empty() ? group : ofGroup));
    DefaultMQPushConsumer* consumer = consumers.back().get();
    consumer->setNamesrvAddr(cluster->nameServerAddress());
    consumer->setInstanceName(instance);
    consumer->setConsumeThreadCount(2);
    consumer->setPullMsgThreadPoolCount(2);
    consumer->setConsumeMessageBatchMaxSize(4);
    consumer->subscribe(topic, expression);
    consumer->registerMessageListener(listener);
    return consumer;
  }

  DefaultMQProducer* newProducer(const std::string& instance) {
    producers.emplace_back(new DefaultMQProducer(uniqueName("Producer")));
    DefaultMQProducer* producer = producers.back().get();
    producer->setNamesrvAddr(cluster->nameServerAddress());
    producer->setInstanceName(instance);
    return producer;
  }

  // Sends bodies prefix0..prefix(n-1) and returns them.
  std::set<std::string> sendBodies(DefaultMQProducer* producer, const std::string& prefix, int n,
                                   const std::string& tags = "") {
    std::set<std::string> bodies;
    for (int i = 0; i < n; ++i) {
      std::string body = prefix + std::to_string(i);
      MQMessage msg(topic, tags, body);
      EXPECT_EQ(SEND_OK, producer->send(msg).getSendStatus());
      bodies.insert(body);
    }
    return bodies;
  }

  // The queues of the topic the consumer pulls now.
  std::set<MQMessageQueue> owned(DefaultMQPushConsumer* consumer, const std::string& ofTopic = "") {
    std::set<MQMessageQueue> mqs;
    Rebalance* rebalance = consumer->getRebalance();
    if (rebalance == nullptr) return mqs;
    for (const auto& entry : rebalance->getPullRequestTable()) {
      if (entry.first.getTopic() == (ofTopic.empty() ? topic : ofTopic) && !entry.second->isDroped()) {
        mqs.insert(entry.first);
      }
    }
    return mqs;
  }

  // Waits for pred while running the factory's periodic work (heartbeat, rebalance) every
  // half second instead of every 30 and 10 s: a broker forgets a client whose connection
  // closed until its next heartbeat.
  template <typename Pred>
  bool eventuallyNudged(DefaultMQPushConsumer* consumer, Pred pred, std::chrono::milliseconds bound) {
    auto last = std::chrono::steady_clock::now();
    return eventually(
        [&]() {
          if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500)) {
            last = std::chrono::steady_clock::now();
            if (consumer->getFactory() != nullptr) consumer->getFactory()->sendHeartbeatToAllBroker();
            consumer->doRebalance();
          }
          return pred();
        },
        bound);
  }

  static bool containsAll(const std::multiset<std::string>& have, const std::set<std::string>& want) {
    for (const std::string& body : want) {
      if (have.count(body) == 0) return false;
    }
    return true;
  }

  size_t pullRequests() {
    return cluster->broker("broker-a").requestCount(PULL_MESSAGE) +
           cluster->broker("broker-b").requestCount(PULL_MESSAGE);
  }

  static std::unique_ptr<TempHome> s_home;
  std::unique_ptr<LocalCluster> cluster;
  std::string topic;
  std::string group;
  // Consumers go before producers, listeners and the cluster; destroying a consumer shuts it down.
  std::vector<std::unique_ptr<RecordingListener>> listeners;
  std::vector<std::unique_ptr<DefaultMQProducer>> producers;
  std::vector<std::unique_ptr<DefaultMQPushConsumer>> consumers;
};

std::unique_ptr<TempHome> ConsumerFixture::s_home;

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_INTEGRATION_CONSUMER_CONSUMERFIXTURE_H_
