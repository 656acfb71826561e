// A consumer that only records what the client factory asks of it, for the factory's
// consumer hooks (subscribe queues, rebalance, offsets, heartbeats) before a real push
// consumer exists.
#ifndef OSTREVIA_TESTS_SUPPORT_FAKECONSUMER_H_
#define OSTREVIA_TESTS_SUPPORT_FAKECONSUMER_H_

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "MQConsumer.h"
#include "consumer/SubscriptionData.h"

namespace ostrevia {

// Apart from the counters, the subscription list and the recorded queues, the overrides do nothing
// or return a fixed value. What a test observes sits in atomics or behind m_mutex, so one thread
// may call the hooks while another reads.
class FakeConsumer : public MQConsumer {
 public:
  explicit FakeConsumer(const std::string& group, const std::string& topic = "") {
    setGroupName(group);
    // Without a topic the subscription list stays empty, and getSubscriptions then appends
    // nothing.
    if (!topic.empty()) {
      m_subscriptions.push_back(SubscriptionData(topic, "*"));
    }
  }

  void start() override {}
  void shutdown() override {}

  void sendMessageBack(MQMessageExt&, int) override {}
  void fetchSubscribeMessageQueues(const std::string&, std::vector<MQMessageQueue>&) override {}
  void doRebalance() override { ++rebalances; }
  void persistConsumerOffset() override {
    ++persists;
    // The call is counted before the throw, so persists also includes failed attempts.
    if (throwOnPersist) {
      throw std::runtime_error("offset file unwritable");
    }
  }
  void persistConsumerOffsetByResetOffset() override {}
  // The latest list replaces the earlier one for that topic. It is stored before the counter
  // rises, so a test that sees the new count finds the list through subscribeQueues.
  void updateTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& info) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    subscribeInfo[topic] = info;
    ++subscribeUpdates;
  }
  void updateConsumeOffset(const MQMessageQueue&, int64_t) override {}
  void removeConsumeOffset(const MQMessageQueue&) override {}
  ConsumeType getConsumeType() override { return CONSUME_PASSIVELY; }
  ConsumeFromWhere getConsumeFromWhere() override { return CONSUME_FROM_LAST_OFFSET; }
  // Appends to out and keeps what the caller already has there. No lock is needed, as
  // m_subscriptions changes only in the constructor.
  void getSubscriptions(std::vector<SubscriptionData>& out) override {
    out.insert(out.end(), m_subscriptions.begin(), m_subscriptions.end());
  }
  void producePullMsgTask(PullRequest*) override {}
  Rebalance* getRebalance() const override { return nullptr; }
  PullResult pull(const MQMessageQueue&, const std::string&, int64_t, int) override { return PullResult(); }
  void pull(const MQMessageQueue&, const std::string&, int64_t, int, PullCallback*) override {}
  ConsumerRunningInfo* getConsumerRunningInfo() override { return nullptr; }
  MessageModel getMessageModel() const override { return CLUSTERING; }

  // Returns a copy taken under the lock. For a topic never updated, operator[] inserts an empty
  // list, so the result is empty.
  std::vector<MQMessageQueue> subscribeQueues(const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return subscribeInfo[topic];
  }

  std::atomic<int> rebalances{0};
  std::atomic<int> persists{0};
  std::atomic<int> subscribeUpdates{0};
  std::atomic<bool> throwOnPersist{false};

 private:
  std::mutex m_mutex;
  std::map<std::string, std::vector<MQMessageQueue>> subscribeInfo;
  std::vector<SubscriptionData> m_subscriptions;
};

}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_FAKECONSUMER_H_
