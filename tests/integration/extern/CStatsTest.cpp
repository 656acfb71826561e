// The statistics of the C interface against the local broker: a consumer's lag while its
// callback holds messages and once it let them go, its counts against the callback's, the
// producer's counts and broker latency, and the hand-off age a callback reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "c/CMessage.h"
#include "c/CMessageExt.h"
#include "c/CProducer.h"
#include "c/CPushConsumer.h"
#include "c/CStats.h"
#include "Eventually.h"
#include "LocalCluster.h"
#include "TempHomeSuite.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using localbroker::TopicOptions;

// Guards g_hold, g_bodies and g_ages. They are globals because the registered callback is a plain
// function that receives only the consumer and the message, so it cannot reach the fixture.
std::mutex g_mutex;
std::condition_variable g_released;
bool g_hold = false;
std::vector<std::string> g_bodies;
std::vector<int64_t> g_ages;
// Atomic because the polling condition of the lag test reads it without taking g_mutex.
std::atomic<int> g_calls(0);

// Records the message before it waits, so seen() and g_calls already know a message whose callback
// is still held. The wait gives up g_mutex while it blocks, which lets the second consume thread
// enter and lets release() take the lock. With g_hold false the condition holds at once and the
// callback returns without blocking.
int holdingCallback(CPushConsumer*, CMessageExt* msg) {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_bodies.push_back(GetMessageBody(msg));
  g_ages.push_back(GetMessageReceivedAgeMicros(msg));
  g_calls.fetch_add(1);
  g_released.wait(lock, [] { return !g_hold; });
  return E_CONSUME_SUCCESS;
}

// One queue's figures and the totals from the same snapshot. While found is false the queue part
// is only zeroes and says nothing about the topic.
struct QueueView {
  CQueueStats queue{};
  CConsumerStatsTotals totals{};
  bool found = false;
};

class CStatsTest : public TempHomeSuite {
 protected:
  // Starts the producer but leaves the consumer configured and not started: the lag test starts it
  // itself, and the argument test needs it unstarted to see a snapshot without queues.
  void SetUp() override {
    LocalClusterOptions options;
    options.brokers.push_back({"broker-a"});
    cluster.reset(new LocalCluster(options));
    cluster->start();
    topic = test::uniqueName("CStatsTopic");
    TopicOptions oneQueue;
    oneQueue.name = topic;
    // With a single queue every message of a test lands in the same place, so that queue's lag can
    // be compared with the exact number sent.
    oneQueue.readQueueNums = 1;
    oneQueue.writeQueueNums = 1;
    cluster->createTopic(oneQueue);
    producer = CreateProducer(test::uniqueName("c_stats_producer").c_str());
    ASSERT_EQ(OK, SetProducerNameServerAddress(producer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, StartProducer(producer));
    consumer = CreatePushConsumer(test::uniqueName("c_stats_group").c_str());
    ASSERT_EQ(OK, SetPushConsumerNameServerAddress(consumer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, SetPushConsumerThreadCount(consumer, 2));
    ASSERT_EQ(OK, Subscribe(consumer, topic.c_str(), "*"));
    ASSERT_EQ(OK, RegisterMessageCallback(consumer, holdingCallback));
    // The globals outlive each test, so what the previous one recorded is cleared here.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = false;
    g_bodies.clear();
    g_ages.clear();
    g_calls = 0;
  }

  void TearDown() override {
    // A test that stopped at a failed assertion may leave g_hold set. Letting the callbacks go
    // comes first, so that none is still waiting on it when the consumer shuts down.
    release();
    ShutdownPushConsumer(consumer);
    UnregisterMessageCallback(consumer);
    DestroyPushConsumer(consumer);
    ShutdownProducer(producer);
    DestroyProducer(producer);
    cluster.reset();
  }

  // Changes the flag under the mutex, so a callback between checking the condition and going to
  // sleep cannot miss the notification. The caller must not hold g_mutex.
  void release() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = false;
    g_released.notify_all();
  }

  // Counts the call in sent even if the send failed; the EXPECT has then failed the test already.
  void send(const std::string& body) {
    CMessage* msg = CreateMessage(topic.c_str());
    SetMessageBody(msg, body.c_str());
    CSendResult result;
    EXPECT_EQ(OK, SendMessageSync(producer, msg, &result));
    DestroyMessage(msg);
    ++sent;
  }

  // Takes g_mutex itself, so calling it with the lock held would deadlock.
  bool seen(const std::string& body) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const std::string& b : g_bodies) {
      if (b == body) return true;
    }
    return false;
  }

  // Proves that messages flow from producer to callback before a test relies on it. Each round
  // sends a new body and waits up to 300 ms for that very one, so 100 rounds give up after about
  // 30 seconds.
  void warmUp() {
    for (int i = 0; i < 100; ++i) {
      const std::string probe = "probe-" + std::to_string(i);
      send(probe);
      if (test::eventually([&] { return seen(probe); }, std::chrono::milliseconds(300))) return;
    }
    FAIL() << "no probe arrived";
  }

  // The topic's queue in a fresh snapshot (the retry queue beside it is left out).
  QueueView view() {
    QueueView v;
    CConsumerStats* stats = GetPushConsumerStats(consumer);
    // Returned with found still false, so a polling caller simply tries again.
    if (stats == nullptr) return v;
    GetConsumerStatsTotals(stats, &v.totals);
    for (int i = 0; i < v.totals.queueCount; ++i) {
      CQueueStats q;
      // The order matters: q is uninitialised until the call returns OK, and only then may q.topic
      // be read.
      if (GetConsumerStatsQueue(stats, i, &q) == OK && topic == q.topic) {
        v.queue = q;
        v.queue.topic = nullptr;  // its text dies with the snapshot
        v.queue.brokerName = nullptr;
        v.queue.blockedDetail = nullptr;
        v.found = true;
      }
    }
    DestroyConsumerStats(stats);
    return v;
  }

  std::unique_ptr<LocalCluster> cluster;
  std::string topic;
  CProducer* producer = nullptr;
  CPushConsumer* consumer = nullptr;
  int sent = 0;
};

TEST_F(CStatsTest, LagCountsTheHeldMessagesAndFallsToZeroOnceTheyAreConsumed) {
  ASSERT_EQ(OK, StartPushConsumer(consumer));
  warmUp();
  {
    // Set only after the warm-up, since warmUp() needs its probe to arrive. The lock keeps the
    // change from racing with a callback's check.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold = true;
  }
  const int N = 4;
  for (int i = 0; i < N; ++i) send("held-" + std::to_string(i));
  QueueView held;
  // Polled because the messages reach the consumer some time after the sends return. The committed
  // offset stays put while they are held: committed 1 and maximum 5, for instance, give the lag of
  // 4.
  ASSERT_TRUE(test::eventually([&] {
    held = view();
    return held.found && held.queue.lag == N;
  })) << "lag " << held.queue.lag;
  EXPECT_EQ(held.queue.maxOffset - held.queue.committedOffset, N);
  // Two consume threads can hold at most two of the four messages inside the callback, so the
  // count must cover both those and the ones waiting for a thread.
  EXPECT_EQ(N, held.queue.cachedMessages);
  EXPECT_EQ(nullptr, held.queue.blockedReason);
  EXPECT_GT(held.queue.lastPullMillis, 0);

  release();
  // Consume threads store a queue's offsets in the order their batches freed them: the last
  // one to finish stores the queue's end.
  QueueView settled;
  // Consumed is compared with g_calls, not N, because the warm-up probes count too. The callback
  // raises g_calls before it returns, so the consumed count may trail it and has to be awaited
  // along with the lag.
  ASSERT_TRUE(test::eventually([&] {
    settled = view();
    return settled.found && settled.queue.lag == 0 && settled.totals.consumed == g_calls.load();
  }, std::chrono::milliseconds(30000))) << "lag " << settled.queue.lag << " (max " << settled.queue.maxOffset << ", committed "
      << settled.queue.committedOffset << "), consumed " << settled.totals.consumed << " of " << g_calls.load()
      << " calls, delivered " << settled.totals.delivered << ", cached " << settled.queue.cachedMessages;
  EXPECT_EQ(0, settled.queue.cachedMessages);
  EXPECT_EQ(settled.queue.maxOffset, settled.queue.committedOffset);
  EXPECT_EQ(g_calls.load(), settled.totals.delivered);
  EXPECT_EQ(0, settled.totals.reconsumed);
  EXPECT_EQ(0, settled.totals.lag);

  // Every callback read how long ago its message came off the network.
  std::lock_guard<std::mutex> lock(g_mutex);
  // The consumer is still running, hence the lock. The upper limit is one minute in microseconds,
  // 60,000,000.
  for (int64_t age : g_ages) {
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 60LL * 1000 * 1000);
  }
}

TEST_F(CStatsTest, ProducerCountsItsSendsAndTheBrokersAnswerTimes) {
  for (int i = 0; i < 5; ++i) send("p-" + std::to_string(i));
  CProducerStats* stats = GetProducerStats(producer);
  ASSERT_NE(nullptr, stats);
  CProducerStatsTotals totals;
  ASSERT_EQ(OK, GetProducerStatsTotals(stats, &totals));
  EXPECT_EQ(sent, totals.succeeded);
  EXPECT_EQ(0, totals.failed);
  EXPECT_EQ(0, totals.inFlight);
  ASSERT_EQ(1, totals.brokerCount);
  CBrokerLatency broker;
  ASSERT_EQ(OK, GetProducerStatsBroker(stats, 0, &broker));
  // Compared before the snapshot is destroyed, as the name's text belongs to it.
  EXPECT_STREQ("broker-a", broker.brokerName);
  EXPECT_EQ(sent, broker.samples);
  EXPECT_GT(broker.p50Millis, 0.0);
  EXPECT_LE(broker.p50Millis, broker.p99Millis);
  // With one broker the valid index is 0, so 1 is the first past the end.
  EXPECT_EQ(NULL_POINTER, GetProducerStatsBroker(stats, 1, &broker));
  EXPECT_EQ(OK, DestroyProducerStats(stats));
}

std::atomic<int> g_completed(0);
std::atomic<int> g_completedFailed(0);

// Counts a failure before the completion itself, so once g_completed reaches the expected number
// g_completedFailed is final as well.
void countCompletion(void*, const CSendResult* result, const CSendError* error) {
  if (error != nullptr || result == nullptr) g_completedFailed.fetch_add(1);
  g_completed.fetch_add(1);
}

// Gives all zeroes when there is no snapshot, so an inFlight of 0 alone proves little; the test
// also checks the succeeded count.
CProducerStatsTotals producerTotals(CProducer* producer) {
  CProducerStatsTotals totals{};
  CProducerStats* stats = GetProducerStats(producer);
  if (stats != nullptr) {
    GetProducerStatsTotals(stats, &totals);
    DestroyProducerStats(stats);
  }
  return totals;
}

TEST_F(CStatsTest, SendsWithACompletionAreCountedWhenTheyEndAndRefusalsAsFailed) {
  g_completed = 0;
  g_completedFailed = 0;
  const int N = 6;
  for (int i = 0; i < N; ++i) {
    CMessage* msg = CreateMessage(topic.c_str());
    SetMessageBody(msg, ("c-" + std::to_string(i)).c_str());
    ASSERT_EQ(OK, SendMessageWithCompletion(producer, msg, countCompletion, nullptr));
    // Destroyed while its send may still be pending: the message need not outlive the call.
    DestroyMessage(msg);
  }
  ASSERT_TRUE(test::eventually([] { return g_completed.load() == N; }));
  // Awaited separately, since a completion may run before its send leaves the in-flight count.
  ASSERT_TRUE(test::eventually([&] { return producerTotals(producer).inFlight == 0; }));
  CProducerStatsTotals totals = producerTotals(producer);
  EXPECT_EQ(N, totals.succeeded);
  EXPECT_EQ(0, totals.failed);
  EXPECT_EQ(0, g_completedFailed.load());

  // Refused at the call (an empty body) and after shutdown: failed, nothing left in flight.
  CMessage* empty = CreateMessage(topic.c_str());
  EXPECT_EQ(CALL_FAILED, SendMessageWithCompletion(producer, empty, countCompletion, nullptr));
  ASSERT_EQ(OK, ShutdownProducer(producer));
  EXPECT_EQ(CALL_FAILED, SendMessageWithCompletion(producer, empty, countCompletion, nullptr));
  DestroyMessage(empty);
  totals = producerTotals(producer);
  EXPECT_EQ(N, totals.succeeded);
  // One for each of the two refused calls; the six earlier successes stay as they were.
  EXPECT_EQ(2, totals.failed);
  EXPECT_EQ(0, totals.inFlight);
}

TEST_F(CStatsTest, SendTracingTellsTheBrokerAndAttemptsOfASendByItsMessageId) {
  ASSERT_EQ(OK, SetProducerSendTracing(producer, 1));
  CMessage* msg = CreateMessage(topic.c_str());
  SetMessageBody(msg, "traced");
  CSendResult result;
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &result));
  char broker[64];
  int attempts = 0;
  ASSERT_EQ(OK, TakeProducerSendTrace(producer, result.msgId, broker, sizeof(broker), &attempts));
  EXPECT_STREQ("broker-a", broker);
  EXPECT_EQ(1, attempts);
  // Taking a trace removes it, so a second take with the same id finds nothing.
  EXPECT_EQ(CALL_FAILED, TakeProducerSendTrace(producer, result.msgId, broker, sizeof(broker), &attempts));
  // A buffer shorter than the name gets what fits.
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &result));
  char small[4];
  ASSERT_EQ(OK, TakeProducerSendTrace(producer, result.msgId, small, sizeof(small), &attempts));
  // Four bytes hold three characters and the terminator, so "broker-a" is cut to "bro".
  EXPECT_STREQ("bro", small);
  ASSERT_EQ(OK, SetProducerSendTracing(producer, 0));
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &result));
  EXPECT_EQ(CALL_FAILED, TakeProducerSendTrace(producer, result.msgId, broker, sizeof(broker), &attempts));
  EXPECT_EQ(NULL_POINTER, TakeProducerSendTrace(producer, nullptr, broker, sizeof(broker), &attempts));
  // A size of 0 is refused with the same code as a null id, although the buffer pointer is valid.
  EXPECT_EQ(NULL_POINTER, TakeProducerSendTrace(producer, result.msgId, broker, 0, &attempts));
  DestroyMessage(msg);
}

TEST_F(CStatsTest, NullAndOutOfRangeArgumentsAreRefused) {
  EXPECT_EQ(nullptr, GetPushConsumerStats(nullptr));
  EXPECT_EQ(nullptr, GetProducerStats(nullptr));
  EXPECT_EQ(NULL_POINTER, DestroyConsumerStats(nullptr));
  EXPECT_EQ(NULL_POINTER, DestroyProducerStats(nullptr));
  // Real ages are 0 or more, so -1 cannot be mistaken for one.
  EXPECT_EQ(-1, GetMessageReceivedAgeMicros(nullptr));
  // Before start: the totals only, no queue.
  CConsumerStats* stats = GetPushConsumerStats(consumer);
  ASSERT_NE(nullptr, stats);
  CConsumerStatsTotals totals;
  ASSERT_EQ(OK, GetConsumerStatsTotals(stats, &totals));
  EXPECT_EQ(0, totals.queueCount);
  CQueueStats queue;
  // With no queues even index 0 is out of range.
  EXPECT_EQ(NULL_POINTER, GetConsumerStatsQueue(stats, 0, &queue));
  EXPECT_EQ(NULL_POINTER, GetConsumerStatsQueue(stats, -1, &queue));
  EXPECT_EQ(NULL_POINTER, GetConsumerStatsTotals(stats, nullptr));
  DestroyConsumerStats(stats);
}

}  // namespace
}  // namespace ostrevia
