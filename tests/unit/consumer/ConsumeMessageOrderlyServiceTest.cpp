// The orderly consume service with a consumer that records offset updates and send backs, a
// service whose broker locks the test grants or refuses, and a listener that records every
// batch with the time it came and how many calls for its queue were inside at once.
#include "consumer/ConsumeMessageOrderlyService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQPushConsumer.h"
#include "Eventually.h"
#include "Threads.h"
#include "common/UtilAll.h"
#include "consumer/PullRequest.h"

namespace ostrevia {
namespace {

using Clock = std::chrono::steady_clock;

const std::string GROUP = "orderly_group";

// Pool threads write here while the test thread polls, so every access takes the mutex and the
// readers return copies.
class RecordingConsumer : public DefaultMQPushConsumer {
 public:
  RecordingConsumer() : DefaultMQPushConsumer(GROUP) {}

  bool trySendMessageBack(MQMessageExt& msg, int delayLevel) override {
    (void)delayLevel;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sentBack.push_back(msg.getQueueOffset());
    return true;
  }
  // Delegates so that both ways of sending back fill the same list, and an empty sentBack() rules
  // out both.
  void sendMessageBack(MQMessageExt& msg, int delayLevel) override { trySendMessageBack(msg, delayLevel); }
  void updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appends instead of overwriting, so a test sees the whole sequence of commits for a queue id.
    // Topic and broker are ignored: two queues with the same id would share a list.
    m_offsets[mq.getQueueId()].push_back(offset);
  }

  std::vector<int64_t> offsets(int queueId = 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] inserts an empty list for a queue that never committed, so the caller gets an
    // empty vector instead of an error. This read can therefore change the map and needs the lock.
    return m_offsets[queueId];
  }
  std::vector<int64_t> sentBack() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentBack;
  }

 private:
  std::mutex m_mutex;
  std::map<int, std::vector<int64_t>> m_offsets;
  std::vector<int64_t> m_sentBack;
};

// One listener call.
struct Call {
  int queueId;
  std::vector<int64_t> offsets;
  // Taken on entry, before the script runs, so the gap between two calls includes the time the
  // first one spent in the listener.
  Clock::time_point at;
};

// Each call is recorded under the mutex, runs its script without it, and takes it again to leave.
// Holding it during the script would serialise the calls, and an overlap could never be observed.
class ScriptedListener : public MessageListenerOrderly {
 public:
  using Script = std::function<ConsumeStatus(const std::vector<MQMessageExt>&, int callIndex)>;
  explicit ScriptedListener(Script script = nullptr) : m_script(std::move(script)) {}

  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    // The first message stands for the whole batch, which must not be empty.
    int queueId = msgs.front().getQueueId();
    int index;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The count passes 1 when a second call for a queue enters before the first has left: two
      // threads in queue 0 make it 1, then 2, and add one overlap. Calls for different queues have
      // separate counts and may run together.
      if (++m_inside[queueId] > 1) m_overlaps++;
      Call call{queueId, {}, Clock::now()};
      for (const MQMessageExt& msg : msgs) call.offsets.push_back(msg.getQueueOffset());
      m_calls.push_back(call);
      // Computed under the lock, so concurrent calls get distinct indexes that match their
      // positions in m_calls.
      index = static_cast<int>(m_calls.size()) - 1;
    }
    ConsumeStatus status = m_script ? m_script(msgs, index) : CONSUME_SUCCESS;
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_inside[queueId];
    return status;
  }

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // Offsets of one queue in the order they reached the listener.
  std::vector<int64_t> delivered(int queueId = 0) {
    std::vector<int64_t> out;
    // calls() takes the lock and returns a copy, so this method must not hold the mutex itself:
    // std::mutex is not recursive.
    for (const Call& call : calls()) {
      if (call.queueId == queueId) out.insert(out.end(), call.offsets.begin(), call.offsets.end());
    }
    return out;
  }
  int overlaps() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_overlaps;
  }

 private:
  Script m_script;
  std::mutex m_mutex;
  std::map<int, int> m_inside;
  int m_overlaps = 0;
  std::vector<Call> m_calls;
};

// Broker locks decided by the test: lock attempts are recorded and granted when allowed.
class TestService : public ConsumeMessageOrderlyService {
 public:
  // The requests are borrowed, not owned, and must outlive the service, since lockOneMQ writes to
  // them.
  TestService(MQConsumer* consumer, int threads, MQMessageListener* listener, std::vector<PullRequest*> requests)
      : ConsumeMessageOrderlyService(consumer, threads, listener), m_requests(std::move(requests)) {}
  // The pool is stopped here, while this class's members and overrides still exist. By the time
  // the base destructor runs they are gone, and a pool thread calling lockOneMQ would no longer
  // reach this version.
  ~TestService() override { stopThreadPool(); }

  bool lockOneMQ(const MQMessageQueue& mq) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Recorded before the grant is checked, so refused attempts count too. Tests use the times to
    // measure the delay between attempts.
    m_lockAttempts.push_back(Clock::now());
    if (!m_grant) return false;
    for (PullRequest* request : m_requests) {
      if (request->m_messageQueue == mq) {
        // A granted lock is a flag plus a fresh timestamp on the matching request. Both are
        // needed, because a flag with an old timestamp counts as expired.
        request->setLocked(true);
        request->setLastLockTimestamp(UtilAll::currentTimeMillis());
      }
    }
    return true;
  }
  void lockAllMQ() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lockAlls.push_back(Clock::now());
    }
    // Sleeps after releasing the mutex, so lockAlls() can be read during a run. The recorded time
    // is the start of the run, not its end.
    std::this_thread::sleep_for(m_lockAllDuration);
  }
  void unlockAllMQ() override { ++m_unlockAlls; }

  void grant(bool grant) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_grant = grant;
  }
  // Writes without the mutex, so it has to be called before start(), while no other thread can be
  // in lockAllMQ.
  void setLockAllDuration(std::chrono::milliseconds d) { m_lockAllDuration = d; }
  std::vector<Clock::time_point> lockAttempts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lockAttempts;
  }
  std::vector<Clock::time_point> lockAlls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lockAlls;
  }
  std::atomic<int> m_unlockAlls{0};

 private:
  std::mutex m_mutex;
  std::vector<PullRequest*> m_requests;
  // Locks are refused until a test calls grant(true). Tests that need a locked queue from the
  // outset set the lock on the request directly.
  bool m_grant = false;
  std::chrono::milliseconds m_lockAllDuration{0};
  std::vector<Clock::time_point> m_lockAttempts;
  std::vector<Clock::time_point> m_lockAlls;
};

// Builds consecutive offsets from first to first + count - 1: messages(0, 10, 2) gives 10 and 11.
// The topic matches the one the test queues use.
std::vector<MQMessageExt> messages(int queueId, int64_t first, int count) {
  std::vector<MQMessageExt> msgs;
  for (int i = 0; i < count; ++i) {
    MQMessageExt msg;
    msg.setTopic("T");
    msg.setQueueId(queueId);
    msg.setQueueOffset(first + i);
    msgs.push_back(msg);
  }
  return msgs;
}

// Both ends are included, so range(0, 2) is 0, 1, 2; a first above last gives an empty list.
std::vector<int64_t> range(int64_t first, int64_t last) {
  std::vector<int64_t> out;
  for (int64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// A listener script that takes its time over every batch and then succeeds.
ScriptedListener::Script slowSuccess(int millis) {
  return [millis](const std::vector<MQMessageExt>&, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    return CONSUME_SUCCESS;
  };
}

// Fractions of a millisecond are cut off, and the result is negative when b is before a.
long long millisBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

class ConsumeMessageOrderlyServiceTest : public ::testing::Test {
 protected:
  ConsumeMessageOrderlyServiceTest() {
    // The queue id equals the index in m_requests, which is what lets request(queueId) look it up
    // directly. Both queues start without a lock being set here.
    for (int i = 0; i < 2; ++i) {
      m_requests.emplace_back(new PullRequest(GROUP));
      m_requests.back()->m_messageQueue = MQMessageQueue("T", "b", i);
    }
  }

  PullRequest& request(int queueId = 0) { return *m_requests[queueId]; }
  std::vector<PullRequest*> requests() { return {m_requests[0].get(), m_requests[1].get()}; }

  // Gives the queue a fresh lock without going through lockOneMQ. Call it before submitting, or
  // the first request finds the queue unlocked and has to wait for a relock.
  void lockNow(int queueId = 0) {
    request(queueId).setLocked(true);
    request(queueId).setLastLockTimestamp(UtilAll::currentTimeMillis());
  }

  // Caches the messages in the process queue, as a pull does, and submits them.
  void pulled(ConsumeMsgService& service, int queueId, int64_t first, int count) {
    std::vector<MQMessageExt> msgs = messages(queueId, first, count);
    // Caching comes before submitting because consumption draws on the process queue, not on the
    // submitted list. A request that ran first could find nothing to consume.
    request(queueId).putMessage(msgs);
    service.submitConsumeRequest(&request(queueId), msgs);
  }

  RecordingConsumer m_consumer;
  std::vector<std::unique_ptr<PullRequest>> m_requests;
};

// Each batch commits its last offset plus one. With batch size 2, offsets 10 and 11 commit 12,
// then 12 commits 13; with size 32 all three go in one call and commit 13 once.
TEST_F(ConsumeMessageOrderlyServiceTest, BatchesReachTheListenerInOffsetOrderEachCommitted) {
  struct Case {
    int batchSize;
    std::vector<std::vector<int64_t>> batches;
    std::vector<int64_t> commits;
  };
  const std::vector<Case> cases = {
      {1, {{10}, {11}, {12}}, {11, 12, 13}},
      {2, {{10, 11}, {12}}, {12, 13}},
      {32, {{10, 11, 12}}, {13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("batch size " + std::to_string(c.batchSize));
    RecordingConsumer consumer;
    consumer.setConsumeMessageBatchMaxSize(c.batchSize);
    PullRequest req(GROUP);
    req.m_messageQueue = MQMessageQueue("T", "b", 0);
    req.setLocked(true);
    req.setLastLockTimestamp(UtilAll::currentTimeMillis());
    ScriptedListener listener;
    TestService service(&consumer, 2, &listener, {&req});
    service.start();
    // Cached out of order, as two pulls may leave them; one request consumes all.
    std::vector<MQMessageExt> later = messages(0, 12, 1);
    std::vector<MQMessageExt> first = messages(0, 10, 2);
    req.putMessage(later);
    req.putMessage(first);
    service.submitConsumeRequest(&req, first);
    // Waits for commits, not listener calls, because a batch is recorded on entering the listener,
    // before its offset can be committed.
    ASSERT_TRUE(test::eventually([&]() { return consumer.offsets().size() == c.commits.size(); }));
    service.shutdown();
    std::vector<std::vector<int64_t>> batches;
    for (const Call& call : listener.calls()) batches.push_back(call.offsets);
    EXPECT_EQ(c.batches, batches);
    EXPECT_EQ(c.commits, consumer.offsets());
    EXPECT_EQ(0, req.getCacheMsgCount());
    // With nothing left in the cache, commit() is expected to report -1 instead of an offset.
    EXPECT_EQ(-1, req.commit());
  }
}

TEST_F(ConsumeMessageOrderlyServiceTest, ListenerRunsOnOderlyConsumeTPThreadsAndTheCreatorGetsTheProcessName) {
  std::mutex mutex;
  std::vector<std::string> names;
  ScriptedListener listener([&](const std::vector<MQMessageExt>&, int) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(test::currentThreadName());
    return CONSUME_SUCCESS;
  });
  lockNow(0);
  lockNow(1);
  test::ScopedThreadName creator("creator");
  TestService service(&m_consumer, 2, &listener, requests());
  // Building the service renames the calling thread, which was "creator" until then. Linux keeps
  // at most 15 characters of a thread name, hence the cut; the pool name checked below is exactly
  // 15 long and must be matched letter for letter.
  EXPECT_EQ(UtilAll::getProcessName().substr(0, 15), test::currentThreadName());
  service.start();
  pulled(service, 0, 0, 1);
  pulled(service, 1, 0, 1);
  ASSERT_TRUE(test::eventually([&]() { return listener.calls().size() == 2; }));
  // A call is recorded before its script runs, so the wait can end with a name still to be pushed.
  // The service is shut down before names is read without its mutex.
  service.shutdown();
  EXPECT_EQ((std::vector<std::string>{"oderlyConsumeTP", "oderlyConsumeTP"}), names);
}

TEST_F(ConsumeMessageOrderlyServiceTest, ARejectedBatchIsRetriedLaterBeforeAnyLaterOffsetAndNotSentBack) {
  lockNow();
  std::atomic<int> rejections{0};
  ScriptedListener listener([&](const std::vector<MQMessageExt>& msgs, int) {
    // Offset 11 is rejected twice and accepted the third time. The default batch size of 1 keeps
    // 10 and 12 out of the rejected batch.
    if (msgs.front().getQueueOffset() == 11 && rejections < 2) {
      ++rejections;
      return RECONSUME_LATER;
    }
    return CONSUME_SUCCESS;
  });
  TestService service(&m_consumer, 2, &listener, requests());
  service.start();
  pulled(service, 0, 10, 3);
  // Pulls keep bringing consume requests for the queue; none may cut the retry delay short.
  std::atomic<bool> pulling{true};
  std::thread puller([&]() {
    while (pulling) {
      std::vector<MQMessageExt> none;
      // An empty list is enough to trigger consumption of whatever is cached, so this offers a new
      // chance to retry about every 5 ms.
      service.submitConsumeRequest(&request(), none);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The result is kept until the puller is joined. A failing ASSERT returns at once, and
  // destroying a joinable std::thread terminates the process.
  bool done = test::eventually([&]() { return m_consumer.offsets() == std::vector<int64_t>({11, 12, 13}); });
  pulling = false;
  puller.join();
  ASSERT_TRUE(done);
  service.shutdown();

  EXPECT_EQ(std::vector<int64_t>({10, 11, 11, 11, 12}), listener.delivered());
  std::vector<Call> calls = listener.calls();
  // calls[1] to calls[3] are the three deliveries of offset 11, so the two gaps between them are
  // the two retry delays. The size is asserted first to keep the indexing in range.
  ASSERT_EQ(5u, calls.size());
  // Each retry waits its delay instead of spinning on the listener.
  EXPECT_GE(millisBetween(calls[1].at, calls[2].at), ConsumeMessageOrderlyService::RECONSUME_DELAY_MS - 10);
  EXPECT_GE(millisBetween(calls[2].at, calls[3].at), ConsumeMessageOrderlyService::RECONSUME_DELAY_MS - 10);
  // Sending 11 back would let 12 overtake it, so an orderly retry has to stay in the local queue.
  EXPECT_TRUE(m_consumer.sentBack().empty());
}

TEST_F(ConsumeMessageOrderlyServiceTest, AListenerThatThrowsCountsAsReconsumeLater) {
  lockNow();
  std::atomic<bool> thrown{false};
  ScriptedListener listener([&](const std::vector<MQMessageExt>&, int) {
    // exchange returns the previous value, so the first call throws and later ones succeed. Offset
    // 0 is then delivered twice, and the first commit is 1, after the successful attempt.
    if (!thrown.exchange(true)) throw std::runtime_error("application failure");
    return CONSUME_SUCCESS;
  });
  TestService service(&m_consumer, 1, &listener, requests());
  service.start();
  pulled(service, 0, 0, 2);
  ASSERT_TRUE(test::eventually([&]() { return m_consumer.offsets().size() == 2; }));
  service.shutdown();
  EXPECT_EQ(std::vector<int64_t>({0, 0, 1}), listener.delivered());
  EXPECT_EQ(std::vector<int64_t>({1, 2}), m_consumer.offsets());
}

TEST_F(ConsumeMessageOrderlyServiceTest, AnUnlockedQueueWaitsForItsLockInClusteringOnly) {
  for (MessageModel model : {CLUSTERING, BROADCASTING}) {
    SCOPED_TRACE(model == CLUSTERING ? "clustering" : "broadcasting");
    RecordingConsumer consumer;
    consumer.setMessageModel(model);
    PullRequest req(GROUP);
    req.m_messageQueue = MQMessageQueue("T", "b", 0);
    ScriptedListener listener;
    TestService service(&consumer, 1, &listener, {&req});
    service.start();
    std::vector<MQMessageExt> msgs = messages(0, 0, 3);
    req.putMessage(msgs);
    // Read before submitting, so the measured wait can't come out shorter than the real one.
    Clock::time_point submitted = Clock::now();
    service.submitConsumeRequest(&req, msgs);
    if (model == BROADCASTING) {
      ASSERT_TRUE(test::eventually([&]() { return consumer.offsets().size() == 3; }));
      // Broadcasting consumes although the grant is still refused, without asking for a lock at
      // all.
      EXPECT_TRUE(service.lockAttempts().empty());
      continue;
    }
    // Refused twice, granted on the third attempt; nothing is consumed meanwhile.
    ASSERT_TRUE(test::eventually([&]() { return service.lockAttempts().size() >= 2; }));
    EXPECT_TRUE(listener.calls().empty());
    service.grant(true);
    ASSERT_TRUE(test::eventually([&]() { return consumer.offsets().size() == 3; }));
    std::vector<Clock::time_point> attempts = service.lockAttempts();
    // The first attempt is not immediate either: it comes one relock delay after the submit, and
    // the next one a further delay later. The 10 ms are timing slack.
    EXPECT_GE(millisBetween(submitted, attempts[0]), ConsumeMessageOrderlyService::RELOCK_DELAY_MS - 10);
    EXPECT_GE(millisBetween(attempts[0], attempts[1]), ConsumeMessageOrderlyService::RELOCK_DELAY_MS - 10);
    EXPECT_EQ(range(0, 2), listener.delivered());
  }
}

TEST_F(ConsumeMessageOrderlyServiceTest, AnExpiredLockStopsConsumption) {
  request().setLocked(true);
  // One second past the lock's lifetime. The flag is still true, so the timestamp alone must stop
  // consumption.
  request().setLastLockTimestamp(UtilAll::currentTimeMillis() - PullRequest::RebalanceLockMaxLiveTime - 1000);
  ScriptedListener listener;
  TestService service(&m_consumer, 1, &listener, requests());
  service.start();
  pulled(service, 0, 0, 2);
  // A relock attempt shows that the service has already examined the queue and turned it down, so
  // the empty call list below is not just a check made too early.
  ASSERT_TRUE(test::eventually([&]() { return !service.lockAttempts().empty(); }));
  EXPECT_TRUE(listener.calls().empty());
  EXPECT_EQ(2, request().getCacheMsgCount());
}

TEST_F(ConsumeMessageOrderlyServiceTest, OneQueueIsNeverConsumedByTwoThreadsAtOnce) {
  lockNow(0);
  lockNow(1);
  // Two milliseconds inside each call widen the window in which a second thread could enter the
  // same queue.
  ScriptedListener listener(slowSuccess(2));
  TestService service(&m_consumer, 4, &listener, requests());
  // One consume request per pull, many pulls at once, two queues.
  for (int i = 0; i < 25; ++i) {
    // Each step adds the next four offsets, 0-3, 4-7 and so on up to 96-99, giving 50 requests for
    // four threads. start() is not called; the test relies on submitted requests running without
    // it.
    pulled(service, 0, i * 4, 4);
    pulled(service, 1, i * 4, 4);
  }
  ASSERT_TRUE(test::eventually([&]() { return listener.delivered(0).size() == 100 && listener.delivered(1).size() == 100; }));
  service.shutdown();
  EXPECT_EQ(0, listener.overlaps());
  EXPECT_EQ(range(0, 99), listener.delivered(0));
  EXPECT_EQ(range(0, 99), listener.delivered(1));
}

TEST_F(ConsumeMessageOrderlyServiceTest, ARequestThatCannotEnterTheCriticalSectionGivesUp) {
  lockNow();
  ScriptedListener listener;
  TestService service(&m_consumer, 1, &listener, requests());
  // Taken before the submit, so the pool thread has to wait for the section from the beginning.
  std::unique_lock<std::timed_mutex> held(request().getPullRequestCriticalSection());
  pulled(service, 0, 0, 2);
  // Past the wait: the request is gone, and releasing the section consumes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(ConsumeMessageOrderlyService::CRITICAL_SECTION_WAIT_MS + 300));
  held.unlock();
  // Gives a request that had wrongly kept waiting the time to consume. The two messages must still
  // be cached afterwards, since giving up must not lose them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(listener.calls().empty());
  EXPECT_EQ(2, request().getCacheMsgCount());
}

TEST_F(ConsumeMessageOrderlyServiceTest, ADroppedQueueIsClearedNotConsumed) {
  lockNow();
  ScriptedListener listener;
  TestService service(&m_consumer, 1, &listener, requests());
  // Marked before the messages arrive, so no request can start on a live queue. The queue is
  // locked, which rules out a missing lock as the reason nothing is consumed.
  request().setDroped(true);
  pulled(service, 0, 0, 3);
  ASSERT_TRUE(test::eventually([&]() { return request().getCacheMsgCount() == 0; }));
  service.shutdown();
  EXPECT_TRUE(listener.calls().empty());
  EXPECT_TRUE(m_consumer.offsets().empty());
}

TEST_F(ConsumeMessageOrderlyServiceTest, AQueueConsumedTooLongGivesOtherQueuesTheirTurn) {
  lockNow(0);
  lockNow(1);
  ScriptedListener listener(slowSuccess(20));
  // One pool thread: queue 1 can only run when queue 0's request lets go.
  TestService service(&m_consumer, 1, &listener, requests());
  // At 20 ms a message, queue 0 needs about 800 ms for its 40 messages. A limit of 150 ms makes it
  // let go after roughly eight calls.
  service.setMaxContinuousConsumeTime(150);
  service.start();
  pulled(service, 0, 0, 40);
  pulled(service, 1, 0, 1);
  ASSERT_TRUE(test::eventually([&]() { return listener.delivered(0).size() == 40 && listener.delivered(1).size() == 1; }));
  service.shutdown();
  std::vector<Call> calls = listener.calls();
  size_t queue1At = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].queueId == 1) queue1At = i;
  }
  EXPECT_GT(queue1At, 0u);
  // The 41 calls have indexes 0 to 40, so an index below 39 means at least two calls for queue 0
  // came after queue 1's turn.
  EXPECT_LT(queue1At, 39u) << "queue 1 waited for all of queue 0";
  EXPECT_EQ(range(0, 39), listener.delivered(0));
}

TEST_F(ConsumeMessageOrderlyServiceTest, LockAllRunsAtAFixedRateFromTheStart) {
  ScriptedListener listener;
  TestService service(&m_consumer, 1, &listener, requests());
  // With a fixed rate the runs are due at 200, 400, 600, 800 and 1000 ms, although each lasts 150
  // ms. The 1400 ms bound leaves 400 ms of slack for the fifth. The interval is set before
  // start().
  service.setLockInterval(200);
  service.setLockAllDuration(std::chrono::milliseconds(150));
  Clock::time_point started = Clock::now();
  service.start();
  ASSERT_TRUE(test::eventually([&]() { return service.lockAlls().size() >= 5; }));
  std::vector<Clock::time_point> runs = service.lockAlls();
  EXPECT_GE(millisBetween(started, runs[0]), 190);
  // A fixed delay after each 150 ms run would put the fifth run at 1600 ms or later.
  EXPECT_LT(millisBetween(started, runs[4]), 1400);
}

TEST_F(ConsumeMessageOrderlyServiceTest, ShutdownReleasesTheLocksInClusteringAndDropsPendingRetries) {
  for (MessageModel model : {CLUSTERING, BROADCASTING}) {
    SCOPED_TRACE(model == CLUSTERING ? "clustering" : "broadcasting");
    RecordingConsumer consumer;
    consumer.setMessageModel(model);
    PullRequest req(GROUP);
    req.m_messageQueue = MQMessageQueue("T", "b", 0);
    req.setLocked(true);
    req.setLastLockTimestamp(UtilAll::currentTimeMillis());
    // Rejects each delivery, so a retry is pending whenever the service shuts down.
    ScriptedListener listener([](const std::vector<MQMessageExt>&, int) { return RECONSUME_LATER; });
    TestService service(&consumer, 1, &listener, {&req});
    service.start();
    std::vector<MQMessageExt> msgs = messages(0, 0, 1);
    req.putMessage(msgs);
    service.submitConsumeRequest(&req, msgs);
    ASSERT_TRUE(test::eventually([&]() { return !listener.calls().empty(); }));
    service.shutdown();
    // Counted after the shutdown, because more than one delivery may have happened by then.
    size_t calls = listener.calls().size();
    // Broadcasting takes no broker locks, so there is nothing to release.
    EXPECT_EQ(model == CLUSTERING ? 1 : 0, service.m_unlockAlls.load());
    // Three retry delays are long enough for a retry that survived the shutdown to show up as
    // another call.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * ConsumeMessageOrderlyService::RECONSUME_DELAY_MS));
    EXPECT_EQ(calls, listener.calls().size());
    // Never committed, still cached for whoever takes the queue next.
    EXPECT_TRUE(consumer.offsets().empty());
    EXPECT_EQ(1, req.getCacheMsgCount());
  }
}

}  // namespace
}  // namespace ostrevia
