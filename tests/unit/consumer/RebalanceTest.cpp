// The push rebalance's table of process queues and its start offsets, with a consumer whose
// offset store is in memory and whose pull tasks are recorded instead of run.
#include "consumer/RebalancePush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQPushConsumer.h"
#include "MQClientException.h"
#include "consumer/OffsetStore.h"
#include "consumer/PullRequest.h"
#include "consumer/QueueStall.h"
#include "consumer/SubscriptionData.h"

namespace ostrevia {
namespace {

const std::string GROUP = "rebalance_group";
const std::string TOPIC = "T";

// The durable side is a map the test fills; the memory side is the base class's table.
class MemoryOffsetStore : public OffsetStore {
 public:
  MemoryOffsetStore() : OffsetStore(GROUP, nullptr) {}
  void load() override {}
  // Memory is asked first unless the caller insists on the store. The results have three meanings
  // the rebalance must tell apart: zero or more is an offset, -1 means nothing is stored, and
  // anything lower means the store could not be read.
  int64_t readOffset(const MQMessageQueue& mq, ReadOffsetType type, const SessionCredentials&) override {
    int64_t offset = -1;
    if (type != READ_STORE && readFromMemory(mq, offset)) return offset;
    if (type == READ_MEMORY) return -1;
    std::lock_guard<std::mutex> lock(m_storeMutex);
    // Only reads that get as far as the durable map are counted, so a test can prove that a start
    // offset was computed with exactly one store read, or with none.
    ++m_storeReads;
    auto it = m_durable.find(mq);
    if (it == m_durable.end()) return -1;
    // A test scripts a failing store by setting a durable value such as -2. The code and text
    // noted here are the ones the stall of a held back queue must later show.
    if (it->second < -1) noteReadFailure(mq, 1, "offset table busy");
    return it->second;
  }
  void persist(const MQMessageQueue& mq, const SessionCredentials&) override {
    int64_t offset = -1;
    // Without a memory offset there is nothing to write, so the durable value stays as it was.
    // This makes the order matter when a queue is given up: persist has to run before
    // removeOffset.
    if (!readFromMemory(mq, offset)) return;
    std::lock_guard<std::mutex> lock(m_storeMutex);
    m_durable[mq] = offset;
    m_persisted.push_back(mq);
  }
  void persistAll(const std::vector<MQMessageQueue>&) override {}
  // Only the memory entry goes. The durable offset remains for the next owner, or for this
  // consumer if it gets the queue back.
  void removeOffset(const MQMessageQueue& mq) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_offsetTable.erase(mq);
  }

  void setDurable(const MQMessageQueue& mq, int64_t offset) {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    m_durable[mq] = offset;
  }
  int64_t durable(const MQMessageQueue& mq) {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    auto it = m_durable.find(mq);
    // -100 marks a queue without a durable entry, which keeps it distinct from the stored values
    // -1 and -2.
    return it == m_durable.end() ? -100 : it->second;
  }
  int64_t memory(const MQMessageQueue& mq) { return readOffset(mq, READ_MEMORY, SessionCredentials()); }
  int storeReads() {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    return m_storeReads;
  }

 private:
  std::mutex m_storeMutex;
  std::map<MQMessageQueue, int64_t> m_durable;
  std::vector<MQMessageQueue> m_persisted;
  int m_storeReads = 0;
};

class TableConsumer : public DefaultMQPushConsumer {
 public:
  TableConsumer() : DefaultMQPushConsumer(GROUP) {}
  // The getter is const but has to hand out a mutable store, hence the cast. The store is a
  // member, so the pointer is good only as long as the consumer lives.
  OffsetStore* getOffsetStore() const override { return const_cast<MemoryOffsetStore*>(&m_store); }
  bool isServiceStateOk() override { return true; }
  void updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) override { m_store.updateOffset(mq, offset); }
  // The pull event is raised as for a real task, but no task runs to lower it. A request therefore
  // looks as if its pull were still out until a test calls removePullMsgEvent itself.
  void producePullMsgTask(PullRequest* request) override {
    request->addPullMsgEvent();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pulls.push_back(request);
  }
  std::vector<PullRequest*> pulls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pulls;
  }
  void clearPulls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pulls.clear();
  }

  MemoryOffsetStore m_store;

 private:
  std::mutex m_mutex;
  std::vector<PullRequest*> m_pulls;
};

MQMessageQueue queue(int id, const std::string& topic = TOPIC) { return MQMessageQueue(topic, "broker-a", id); }

std::vector<MQMessageQueue> queues(std::initializer_list<int> ids) {
  std::vector<MQMessageQueue> mqs;
  for (int id : ids) mqs.push_back(queue(id));
  return mqs;
}

class RebalanceTest : public ::testing::Test {
 protected:
  RebalanceTest() : m_rebalance(&m_consumer, nullptr) {
    m_consumer.setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
    m_rebalance.setSubscriptionData(TOPIC, new SubscriptionData(TOPIC, "*"));
  }

  // Queues that were lost stay in the table with their dropped flag set, so the table's size says
  // nothing about ownership. This filters them out and keeps the table's iteration order, which
  // the tests compare against.
  std::vector<MQMessageQueue> active() {
    std::vector<MQMessageQueue> mqs;
    for (const auto& entry : m_rebalance.getPullRequestTable()) {
      if (!entry.second->isDroped()) mqs.push_back(entry.first);
    }
    return mqs;
  }

  // The consumer must be declared before the rebalance: the rebalance takes its address on
  // construction, and members are destroyed in reverse order, so the pointer stays valid
  // throughout.
  TableConsumer m_consumer;
  RebalancePush m_rebalance;
};

TEST_F(RebalanceTest, NewQueuesStartAtTheStoredOffsetAndRecordIt) {
  m_consumer.m_store.setDurable(queue(0), 17);
  std::vector<MQMessageQueue> mqs = queues({0, 1});
  EXPECT_TRUE(m_rebalance.updateRequestTableInRebalance(TOPIC, mqs));

  ASSERT_EQ(mqs, active());
  PullRequest* first = m_rebalance.getPullRequest(queue(0));
  PullRequest* second = m_rebalance.getPullRequest(queue(1));
  EXPECT_EQ(17, first->getNextOffset());
  EXPECT_EQ(0, second->getNextOffset());  // nothing stored, from the first offset
  EXPECT_EQ(queue(1), second->m_messageQueue);
  EXPECT_EQ((std::vector<PullRequest*>{first, second}), m_consumer.pulls());
  // A next owner starts where this one did, even before anything is acknowledged.
  EXPECT_EQ(17, m_consumer.m_store.memory(queue(0)));
  EXPECT_EQ(0, m_consumer.m_store.memory(queue(1)));

  // The same allocation again changes nothing and queues no second pull chain.
  m_consumer.clearPulls();
  // The result tells whether the table changed. Both queues are already there and not dropped, so
  // it is false, and a second pull for the same request would have shown up in the recorded list.
  EXPECT_FALSE(m_rebalance.updateRequestTableInRebalance(TOPIC, mqs));
  EXPECT_TRUE(m_consumer.pulls().empty());
}

TEST_F(RebalanceTest, LostQueueIsDroppedWithItsOffsetPersistedAndStaysInTheTable) {
  m_rebalance.setSubscriptionData("Other", new SubscriptionData("Other", "*"));
  std::vector<MQMessageQueue> mine = queues({0, 1});
  m_rebalance.updateRequestTableInRebalance(TOPIC, mine);
  std::vector<MQMessageQueue> other = {queue(0, "Other")};
  m_rebalance.updateRequestTableInRebalance("Other", other);
  PullRequest* lost = m_rebalance.getPullRequest(queue(1));
  // Two cached messages make the later count of zero meaningful: dropping the queue must discard
  // what was pulled but not yet consumed.
  std::vector<MQMessageExt> cached(2);
  cached[0].setQueueOffset(5);
  cached[1].setQueueOffset(6);
  lost->putMessage(cached);
  m_consumer.updateConsumeOffset(queue(1), 5);

  std::vector<MQMessageQueue> now = queues({0});
  EXPECT_TRUE(m_rebalance.updateRequestTableInRebalance(TOPIC, now));
  EXPECT_TRUE(lost->isDroped());
  EXPECT_EQ(0, lost->getCacheMsgCount());
  EXPECT_EQ(lost, m_rebalance.getPullRequest(queue(1)));
  // Nothing was durable for queue 1 before, so 5 can only come from the memory offset set above.
  // Removing that offset before persisting it would leave -100 here.
  EXPECT_EQ(5, m_consumer.m_store.durable(queue(1)));
  EXPECT_EQ(-1, m_consumer.m_store.memory(queue(1)));
  // Only the rebalanced topic is touched.
  EXPECT_EQ((std::vector<MQMessageQueue>{queue(0, "Other"), queue(0)}), active());

  // An empty allocation drops every queue of the topic.
  std::vector<MQMessageQueue> none;
  EXPECT_TRUE(m_rebalance.updateRequestTableInRebalance(TOPIC, none));
  EXPECT_EQ(std::vector<MQMessageQueue>{queue(0, "Other")}, active());
}

TEST_F(RebalanceTest, RegainedQueueResumesItsRequestAtTheRecomputedOffsetAfterItsLastPull) {
  std::vector<MQMessageQueue> mqs = queues({3});
  m_rebalance.updateRequestTableInRebalance(TOPIC, mqs);
  PullRequest* request = m_rebalance.getPullRequest(queue(3));
  // 10 is a stale position left by the old chain. The request is reused, so ending at 40 below
  // shows that its offset was recomputed instead of carried over.
  request->setNextOffset(10);
  std::vector<MQMessageQueue> none;
  m_rebalance.updateRequestTableInRebalance(TOPIC, none);
  ASSERT_TRUE(request->isDroped());
  ASSERT_TRUE(request->hasPullMsgEvent());  // the old chain's last pull is still out
  // Dropping the queue persisted its recorded start, 0, and cleared the memory side. Writing 40
  // plays the part of another consumer that moved on meanwhile, and with memory empty the next
  // read has to find it.
  m_consumer.m_store.setDurable(queue(3), 40);
  m_consumer.clearPulls();

  std::atomic<bool> ended{false};
  std::thread lastPull([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The flag is set before the event is lowered. In the opposite order the rebalance could
    // return between the two steps and the check would fail although it had waited.
    ended = true;
    request->removePullMsgEvent();
  });
  EXPECT_TRUE(m_rebalance.updateRequestTableInRebalance(TOPIC, mqs));
  // This is an EXPECT on purpose: an ASSERT would leave the test before the join, and destroying a
  // thread that is still joinable terminates the process.
  EXPECT_TRUE(ended.load());  // it waited for the old chain to end
  lastPull.join();

  EXPECT_EQ(request, m_rebalance.getPullRequest(queue(3)));
  EXPECT_FALSE(request->isDroped());
  EXPECT_EQ(40, request->getNextOffset());
  EXPECT_EQ(std::vector<PullRequest*>{request}, m_consumer.pulls());
}

TEST_F(RebalanceTest, QueueWithoutAStartOffsetIsNotStartedAndIsTriedAgain) {
  m_consumer.m_store.setDurable(queue(0), -2);  // the store could not be read
  std::vector<MQMessageQueue> mqs = queues({0});
  // False, because no queue was added. The queue is not entered in the table either, so the next
  // call treats it as new again and asks the store once more; that is how the failures reach 2.
  EXPECT_FALSE(m_rebalance.updateRequestTableInRebalance(TOPIC, mqs));
  EXPECT_FALSE(m_rebalance.updateRequestTableInRebalance(TOPIC, mqs));
  EXPECT_EQ(nullptr, m_rebalance.getPullRequest(queue(0)));
  EXPECT_TRUE(m_consumer.pulls().empty());
  // Held back visibly: the reason, the store's code and text, and how often it failed.
  std::map<MQMessageQueue, QueueStall> stalls = m_consumer.getQueueStalls();
  // The ASSERT guards the lookups below, since operator[] on a missing queue would insert a
  // default stall and compare against that.
  ASSERT_EQ(1u, stalls.count(queue(0)));
  EXPECT_EQ(QueueStallReason::CONSUME_OFFSET_UNREADABLE, stalls[queue(0)].reason);
  EXPECT_EQ(1, stalls[queue(0)].code);
  EXPECT_EQ("offset table busy", stalls[queue(0)].detail);
  EXPECT_EQ(2, stalls[queue(0)].failures);

  m_consumer.m_store.setDurable(queue(0), 8);
  EXPECT_TRUE(m_rebalance.updateRequestTableInRebalance(TOPIC, mqs));
  ASSERT_NE(nullptr, m_rebalance.getPullRequest(queue(0)));
  EXPECT_EQ(8, m_rebalance.getPullRequest(queue(0))->getNextOffset());
  EXPECT_TRUE(m_consumer.getQueueStalls().empty()) << "the queue started";
}

TEST_F(RebalanceTest, HeldBackQueueAnotherConsumerTookIsNoLongerReported) {
  // A queue held back never enters the table, so there is no request to drop when it is allocated
  // elsewhere. Its stall has to be forgotten from the allocation alone, here an empty one.
  m_consumer.m_store.setDurable(queue(0), -2);
  std::vector<MQMessageQueue> mqs = queues({0});
  m_rebalance.updateRequestTableInRebalance(TOPIC, mqs);
  ASSERT_EQ(1u, m_consumer.getQueueStalls().size());
  std::vector<MQMessageQueue> none;
  m_rebalance.updateRequestTableInRebalance(TOPIC, none);
  EXPECT_TRUE(m_consumer.getQueueStalls().empty());
}

// The broker's answers to the max offset and time search queries, scripted: -100 stands for
// a query that fails (an MQException, as when the broker refuses or does not answer).
class ScriptedRebalance : public RebalancePush {
 public:
  ScriptedRebalance(MQConsumer* consumer, int64_t maxOffset, int64_t searchOffset)
      : RebalancePush(consumer, nullptr), m_maxOffset(maxOffset), m_searchOffset(searchOffset) {}

  std::vector<int64_t> searchedAt;
  int maxQueries = 0;

 protected:
  int64_t queryMaxOffset(const MQMessageQueue&) override {
    ++maxQueries;
    if (m_maxOffset == -100) THROW_MQEXCEPTION(MQClientException, "max offset refused", 1);
    return m_maxOffset;
  }
  int64_t querySearchOffset(const MQMessageQueue&, int64_t timestamp) override {
    // The time is noted before the scripted failure, so a search that is refused still counts as
    // having been made.
    searchedAt.push_back(timestamp);
    if (m_searchOffset == -100) THROW_MQEXCEPTION(MQClientException, "search refused", 1);
    return m_searchOffset;
  }

 private:
  int64_t m_maxOffset;
  int64_t m_searchOffset;
};

TEST_F(RebalanceTest, StartOffsetBySettingStoredOffsetAndTopic) {
  const std::string retry = "%RETRY%" + GROUP;
  const int64_t AT = 1700000000123LL;  // the consume timestamp
  // As a stored value it means the test writes nothing, so the store answers -1. That differs from
  // -2, a failed read, which gives -1 as the result under each of the three supported settings
  // instead of falling through to the broker.
  const int64_t FAILS = -100;          // stored: nothing stored; queries: the broker cannot tell
  struct Case {
    ConsumeFromWhere where;
    int64_t stored;
    std::string topic;
    int64_t maxOffset;
    int64_t searchOffset;
    int64_t expected;
    bool searched;  // at the consume timestamp
  };
  // The consumer never started, so the last-offset rule has no start time to search for and
  // goes to the max offset at once.
  const std::vector<Case> cases = {
      {CONSUME_FROM_LAST_OFFSET, 42, TOPIC, 90, 30, 42, false},
      {CONSUME_FROM_LAST_OFFSET, FAILS, retry, 90, 30, 0, false},
      {CONSUME_FROM_LAST_OFFSET, FAILS, TOPIC, 90, 30, 90, false},
      {CONSUME_FROM_LAST_OFFSET, FAILS, TOPIC, FAILS, 30, -1, false},
      {CONSUME_FROM_LAST_OFFSET, -2, TOPIC, 90, 30, -1, false},
      {CONSUME_FROM_FIRST_OFFSET, 42, TOPIC, 90, 30, 42, false},
      {CONSUME_FROM_FIRST_OFFSET, FAILS, TOPIC, 90, 30, 0, false},
      {CONSUME_FROM_FIRST_OFFSET, FAILS, retry, 90, 30, 0, false},
      {CONSUME_FROM_FIRST_OFFSET, -2, TOPIC, 90, 30, -1, false},
      {CONSUME_FROM_TIMESTAMP, 42, TOPIC, 90, 30, 42, false},
      {CONSUME_FROM_TIMESTAMP, FAILS, TOPIC, 90, 30, 30, true},
      {CONSUME_FROM_TIMESTAMP, FAILS, TOPIC, 90, 0, 0, true},
      {CONSUME_FROM_TIMESTAMP, FAILS, TOPIC, 90, FAILS, -1, true},
      {CONSUME_FROM_TIMESTAMP, FAILS, TOPIC, 90, -1, -1, true},
      {CONSUME_FROM_TIMESTAMP, FAILS, retry, 90, 30, 90, false},
      {CONSUME_FROM_TIMESTAMP, FAILS, retry, FAILS, 30, -1, false},
      {CONSUME_FROM_TIMESTAMP, -2, TOPIC, 90, 30, -1, false},
      {CONSUME_FROM_MIN_OFFSET, 42, TOPIC, 90, 30, -1, false},
      {CONSUME_FROM_MAX_OFFSET, 42, TOPIC, 90, 30, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.where) + " stored " + std::to_string(c.stored) + " on " + c.topic + ", max " +
                 std::to_string(c.maxOffset) + ", search " + std::to_string(c.searchOffset));
    // Each case gets its own consumer, so neither a durable offset nor the read count leaks from
    // one row into the next.
    TableConsumer consumer;
    consumer.setConsumeFromWhere(c.where);
    consumer.setConsumeTimestamp(AT);
    ScriptedRebalance rebalance(&consumer, c.maxOffset, c.searchOffset);
    MQMessageQueue mq(c.topic, "broker-a", 0);
    if (c.stored != FAILS) consumer.m_store.setDurable(mq, c.stored);
    // With nothing stored, a max offset of 90 and a search result of 30, the timestamp rule gives
    // 30 on an ordinary topic but 90 on the retry topic. An expected -1 means there is no start
    // offset and the queue must not be started.
    EXPECT_EQ(c.expected, rebalance.computePullFromWhere(mq));
    // The remaining two settings are turned down before the store is consulted: they yield -1 with
    // zero reads even though 42 is stored.
    bool known = c.where == CONSUME_FROM_LAST_OFFSET || c.where == CONSUME_FROM_FIRST_OFFSET ||
                 c.where == CONSUME_FROM_TIMESTAMP;
    EXPECT_EQ(known ? 1 : 0, consumer.m_store.storeReads());
    EXPECT_EQ(c.searched ? std::vector<int64_t>{AT} : std::vector<int64_t>{}, rebalance.searchedAt);
  }
}

TEST_F(RebalanceTest, TimestampStartThatCannotBeReadHoldsTheQueueBackUntilTheSearchAnswers) {
  m_consumer.setConsumeFromWhere(CONSUME_FROM_TIMESTAMP);
  m_consumer.setConsumeTimestamp(1000);
  ScriptedRebalance refusing(&m_consumer, 90, -100);
  refusing.setSubscriptionData(TOPIC, new SubscriptionData(TOPIC, "*"));
  std::vector<MQMessageQueue> mqs = queues({0});
  EXPECT_FALSE(refusing.updateRequestTableInRebalance(TOPIC, mqs));
  EXPECT_EQ(nullptr, refusing.getPullRequest(queue(0)));
  std::map<MQMessageQueue, QueueStall> stalls = m_consumer.getQueueStalls();
  ASSERT_EQ(1u, stalls.count(queue(0)));
  // The store itself answered that nothing is stored; it was the broker query that failed. The
  // reason therefore differs from the one for an unreadable store, and the exception's text has to
  // reach the detail.
  EXPECT_EQ(QueueStallReason::START_OFFSET_UNREADABLE, stalls[queue(0)].reason);
  EXPECT_NE(std::string::npos, stalls[queue(0)].detail.find("search refused")) << stalls[queue(0)].detail;

  // The scripted answers are fixed at construction, so a working search needs a second rebalance.
  // Stalls are kept by the consumer both share, which is why this one's success ends the stall the
  // first one recorded.
  ScriptedRebalance answering(&m_consumer, 90, 12);
  answering.setSubscriptionData(TOPIC, new SubscriptionData(TOPIC, "*"));
  EXPECT_TRUE(answering.updateRequestTableInRebalance(TOPIC, mqs));
  ASSERT_NE(nullptr, answering.getPullRequest(queue(0)));
  EXPECT_EQ(12, answering.getPullRequest(queue(0))->getNextOffset());
  EXPECT_EQ(12, m_consumer.m_store.memory(queue(0))) << "a next owner starts there too";
  EXPECT_TRUE(m_consumer.getQueueStalls().empty());
}

TEST(ConsumeTimestampTest, UnsetOrNegativeTimestampIsRefused) {
  DefaultMQPushConsumer consumer(GROUP);
  EXPECT_EQ(-1, consumer.getConsumeTimestamp());
  consumer.setConsumeTimestamp(-5);
  EXPECT_EQ(-1, consumer.getConsumeTimestamp());
  // Zero is a valid time, so only negative values are turned away. An unset time reads as -1.
  consumer.setConsumeTimestamp(0);
  EXPECT_EQ(0, consumer.getConsumeTimestamp());
  consumer.setConsumeTimestamp(1700000000000LL);
  EXPECT_EQ(1700000000000LL, consumer.getConsumeTimestamp());

  // Without a time, a timestamp start would leave every queue of an ordinary topic unstarted.
  TableConsumer unset;
  unset.setConsumeFromWhere(CONSUME_FROM_TIMESTAMP);
  ScriptedRebalance rebalance(&unset, 90, 30);
  // Nothing is stored, so the rule needs a time and has none. It gives up without a query, and -1
  // is never sent to the broker as if it were a timestamp.
  EXPECT_EQ(-1, rebalance.computePullFromWhere(queue(0)));
  EXPECT_TRUE(rebalance.searchedAt.empty());
}

TEST_F(RebalanceTest, SubscriptionsKeepTheFirstAndRoutesAreKeptOnlyForSubscribedTopics) {
  SubscriptionData* first = m_rebalance.getSubscriptionData(TOPIC);
  // A second subscription for the same topic does not replace the first: the pointer and its
  // expression "*" stay. A null one leaves no entry behind.
  m_rebalance.setSubscriptionData(TOPIC, new SubscriptionData(TOPIC, "A"));
  m_rebalance.setSubscriptionData("Null", nullptr);
  EXPECT_EQ(first, m_rebalance.getSubscriptionData(TOPIC));
  EXPECT_EQ("*", m_rebalance.getSubscriptionData(TOPIC)->getSubString());
  EXPECT_EQ(nullptr, m_rebalance.getSubscriptionData("Null"));

  std::vector<MQMessageQueue> mqs = queues({0, 1});
  std::vector<MQMessageQueue> foreign = {queue(0, "Foreign")};
  m_rebalance.setTopicSubscribeInfo(TOPIC, mqs);
  // No subscription exists for this topic, so its route is discarded and the lookup below reports
  // false, while the subscribed topic's queues come back unchanged.
  m_rebalance.setTopicSubscribeInfo("Foreign", foreign);
  std::vector<MQMessageQueue> out;
  EXPECT_TRUE(m_rebalance.getTopicSubscribeInfo(TOPIC, out));
  EXPECT_EQ(mqs, out);
  EXPECT_FALSE(m_rebalance.getTopicSubscribeInfo("Foreign", out));
}

}  // namespace
}  // namespace ostrevia
