/*
 * Checks the process queue behind one pulled message queue: its messages sit in a cache map or,
 * once taken for orderly consumption, in a second map, and the commit offset follows from what is
 * still held. In concurrent use messages are put and then removed, and each removal returns the
 * offset to commit. In orderly use they are taken and then either committed or put back. The byte
 * count, the dropped flag, the lock time, the pull event and the stall record are checked
 * alongside. The later tests run these calls from several threads at once, to show that no commit
 * passes an unfinished message and that no message is overlooked between the two maps.
 */
#include "consumer/PullRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempHome.h"
#include "common/UtilAll.h"

namespace ostrevia {
namespace {

// Without a body the message gets "m" and its offset, so the one at 7 holds the two bytes "m7";
// the byte-count test relies on this.
MQMessageExt messageAt(int64_t queueOffset, const std::string& body = "") {
  MQMessageExt msg;
  msg.setTopic("T");
  msg.setQueueId(0);
  msg.setQueueOffset(queueOffset);
  msg.setBody(body.empty() ? "m" + std::to_string(queueOffset) : body);
  return msg;
}

std::vector<MQMessageExt> messagesAt(const std::vector<int64_t>& offsets) {
  std::vector<MQMessageExt> msgs;
  for (int64_t offset : offsets) msgs.push_back(messageAt(offset));
  return msgs;
}

// Because the end is left out, range(0, 32) and range(32, 64) join without a gap or an overlap.
std::vector<int64_t> range(int64_t from, int64_t to) {  // [from, to)
  std::vector<int64_t> offsets;
  for (int64_t o = from; o < to; ++o) offsets.push_back(o);
  return offsets;
}

std::vector<int64_t> offsetsOf(const std::vector<MQMessageExt>& msgs) {
  std::vector<int64_t> offsets;
  for (const MQMessageExt& msg : msgs) offsets.push_back(msg.getQueueOffset());
  return offsets;
}

// Reading the cache takes nothing out of it, so this can be called in the middle of a test without
// changing what follows.
std::vector<int64_t> cachedOffsets(PullRequest& request) {
  std::vector<MQMessageExt> msgs;
  request.getMessage(msgs);
  return offsetsOf(msgs);
}

class PullRequestTest : public ::testing::Test {
 protected:
  // The process queue logs under HOME.
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  PullRequestTest() : request("G") { request.m_messageQueue = MQMessageQueue("T", "broker-a", 0); }

  static std::unique_ptr<TempHome> s_home;
  PullRequest request;
};

std::unique_ptr<TempHome> PullRequestTest::s_home;

TEST_F(PullRequestTest, StartsEmptyAndUnflagged) {
  EXPECT_EQ("G", request.getGroupName());
  EXPECT_EQ(0, request.getNextOffset());
  EXPECT_EQ(0, request.getCacheMsgCount());
  EXPECT_EQ(0, request.getCacheMinOffset());
  EXPECT_EQ(0, request.getCacheMaxOffset());
  EXPECT_FALSE(request.isDroped());
  EXPECT_FALSE(request.isLocked());
  EXPECT_FALSE(request.hasPullMsgEvent());
  EXPECT_TRUE(request.isLockExpired()) << "a queue never locked holds no live lock";
}

// What removeMessage lets the consume service commit: never past a message still cached.
TEST_F(PullRequestTest, RemoveMessageCommitsOnlyBelowTheLowestMessageStillCached) {
  // The expected value is what removeMessage returns: the lowest offset still cached, one past the
  // highest ever held if the cache has just emptied, or -1 if it was empty before the call. With
  // 5, 6 and 7 cached, removing 6 gives 5, removing 5 then gives 7, and removing 7 gives 8.
  struct Step {
    std::vector<int64_t> removed;
    int64_t expected;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> cached;
    std::vector<Step> steps;
    std::vector<int64_t> left;
  };
  const Case cases[] = {
      {"empty cache: nothing to commit, whatever is removed", {}, {{{3}, -1}, {{}, -1}}, {}},
      {"middle first, then the lowest, then the last", {5, 6, 7}, {{{6}, 5}, {{5}, 7}, {{7}, 8}}, {}},
      {"second batch finishes first", range(0, 64), {{range(32, 64), 0}, {range(0, 32), 64}}, {}},
      {"first batch finishes first", range(0, 64), {{range(0, 32), 32}, {range(32, 64), 64}}, {}},
      {"offsets not cached are ignored", {10, 11}, {{{3, 99}, 10}}, {10, 11}},
      {"all consumed, then a late duplicate", {1, 2}, {{{1, 2}, 3}, {{1}, -1}}, {}},
      {"holes in the cached offsets", {4, 9, 20}, {{{9}, 4}, {{4}, 20}, {{20}, 21}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row needs a new request, because the highest offset outlives the messages and would
    // carry over into the next row's commits.
    PullRequest pr("G");
    std::vector<MQMessageExt> cached = messagesAt(c.cached);
    pr.putMessage(cached);
    for (const Step& step : c.steps) {
      std::vector<MQMessageExt> removed = messagesAt(step.removed);
      // For the late duplicate, removing 1 and 2 gives 3. Removing 1 again finds the cache already
      // empty and gives -1, so the same commit is not reported twice.
      EXPECT_EQ(step.expected, pr.removeMessage(removed));
    }
    EXPECT_EQ(c.left, cachedOffsets(pr));
    EXPECT_EQ(static_cast<int>(c.left.size()), pr.getCacheMsgCount());
  }
}

TEST_F(PullRequestTest, PutReplacesTheMessageAtAnOffsetAndNeverLowersTheMax) {
  std::vector<MQMessageExt> first = {messageAt(10, "old"), messageAt(12)};
  request.putMessage(first);
  // One message replaces the one at 10 and the other lies below everything cached, so the count
  // rises from 2 to 3, not to 4.
  std::vector<MQMessageExt> again = {messageAt(10, "new"), messageAt(3)};
  request.putMessage(again);

  EXPECT_EQ(3, request.getCacheMsgCount());
  // An emptied cache commits one past the max. A max lowered to 3 would then commit 4, although
  // the queue had already held offset 12.
  EXPECT_EQ(12, request.getCacheMaxOffset()) << "a lower offset must not lower the max";
  EXPECT_EQ(3, request.getCacheMinOffset());
  std::vector<MQMessageExt> cached;
  request.getMessage(cached);
  ASSERT_EQ((std::vector<int64_t>{3, 10, 12}), offsetsOf(cached)) << "lowest offset first";
  EXPECT_EQ("new", cached[1].getBody());
  EXPECT_EQ(3, request.getCacheMsgCount()) << "getMessage leaves the cache as it was";
}

TEST_F(PullRequestTest, ResumedQueueCommitsFromItsNewMaxWhenItsCacheEmpties) {
  // A resumed queue restarts at offset 100: a message of 100 consumed commits 101, not 1.
  request.updateQueueMaxOffset(99);
  EXPECT_EQ(99, request.getCacheMaxOffset());
  std::vector<MQMessageExt> msgs = messagesAt({100});
  request.putMessage(msgs);
  // The put raises the max from 99 to 100; removing the only message empties the cache and returns
  // 100 + 1.
  EXPECT_EQ(101, request.removeMessage(msgs));
}

TEST_F(PullRequestTest, TakenMessagesCommitPastTheHighestOrGoBackToTheCache) {
  std::vector<MQMessageExt> two = messagesAt({1, 2});
  request.putMessage(two);
  std::vector<MQMessageExt> taken;
  // Asking for more than is cached is allowed: the call yields the two messages there are and does
  // not wait for a third.
  request.takeMessages(taken, 3);
  EXPECT_EQ((std::vector<int64_t>{1, 2}), offsetsOf(taken));
  std::vector<MQMessageExt> none;
  request.takeMessages(none, 3);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(0, request.getCacheMsgCount());

  std::vector<MQMessageExt> more = messagesAt({10, 11, 12, 13});
  request.putMessage(more);
  std::vector<MQMessageExt> batch;
  // These three join 1 and 2, which were taken earlier and never committed, so the taken map now
  // holds five messages.
  request.takeMessages(batch, 3);
  EXPECT_EQ((std::vector<int64_t>{10, 11, 12}), offsetsOf(batch)) << "lowest offsets first";
  // The result comes from the highest taken offset, 12, and so also equals the offset of the
  // message still cached. One commit settles both takes at once.
  EXPECT_EQ(13, request.commit()) << "one past the highest taken, 1 and 2 included";
  EXPECT_EQ(-1, request.commit()) << "the taken map is empty after a commit";
  EXPECT_EQ((std::vector<int64_t>{13}), cachedOffsets(request));

  std::vector<MQMessageExt> retry;
  request.takeMessages(retry, 1);
  // Moves the message from the taken map back to the cache, where a later take can pick it up
  // again; nothing is left for the commit that follows.
  request.makeMessageToCosumeAgain(retry);
  EXPECT_EQ(-1, request.commit()) << "messages put back are no longer taken";
  EXPECT_EQ((std::vector<int64_t>{13}), cachedOffsets(request));
}

// Flow control reads the byte count: every way a message enters or leaves the process queue
// must move it by the body's size, and nothing else.
TEST_F(PullRequestTest, CachedBytesFollowEveryBodyHeldCachedOrTaken) {
  std::vector<MQMessageExt> msgs = {messageAt(1, std::string(100, 'a')), messageAt(2, std::string(20, 'b')),
                                    messageAt(3, std::string(3, 'c'))};
  request.putMessage(msgs);
  EXPECT_EQ(123, request.getCachedBytes());
  // The body at offset 2 grows from 20 to 50 bytes, so the total goes from 123 to 153. Adding
  // without subtracting the old body would give 173.
  std::vector<MQMessageExt> replacement = {messageAt(2, std::string(50, 'B'))};
  request.putMessage(replacement);
  EXPECT_EQ(153, request.getCachedBytes()) << "a message put again at its offset replaces the old body";

  // These copies have the short bodies "m1" and "m99". Taking their sizes off would leave 148,
  // while the cached 100-byte body brings 153 down to 53.
  std::vector<MQMessageExt> consumed = {messageAt(1), messageAt(99)};
  request.removeMessage(consumed);
  EXPECT_EQ(53, request.getCachedBytes()) << "the cached body counts, not the consumer's copy; 99 was never cached";

  std::vector<MQMessageExt> taken;
  request.takeMessages(taken, 1);
  EXPECT_EQ(53, request.getCachedBytes()) << "taken messages are still held";
  request.makeMessageToCosumeAgain(taken);
  EXPECT_EQ(53, request.getCachedBytes()) << "and put back once, not twice";
  taken.clear();
  request.takeMessages(taken, 2);
  // Messages 2 and 3 are the last ones held, so the commit returns 3 + 1 and releases their 50 + 3
  // bytes.
  EXPECT_EQ(4, request.commit());
  EXPECT_EQ(0, request.getCachedBytes()) << "committed messages are let go";

  // Two default bodies of two bytes each make the 4 bytes expected below.
  std::vector<MQMessageExt> more = messagesAt({7, 8});
  request.putMessage(more);
  request.clearAllMsgs();
  EXPECT_EQ(4, request.getCachedBytes()) << "a queue still assigned keeps its messages";
  request.setDroped(true);
  request.clearAllMsgs();
  EXPECT_EQ(0, request.getCachedBytes());
}

TEST_F(PullRequestTest, StallCountsAttemptsAtOneOffsetAndIsDueForItsLogOnceAMinute) {
  EXPECT_EQ(PullStall::NONE, request.getStall().reason);
  // Times are passed in by the caller, so a minute can go by without the test having to sleep.
  const int64_t t0 = 1700000000000;
  bool logDue = false;
  PullStall stall = request.noteStall(PullStall::UNDECODABLE_RECORD, 5, "cut short", t0, &logDue);
  EXPECT_TRUE(logDue) << "a stall is logged when it begins";
  EXPECT_EQ(1, stall.attempts);
  // A repeat at the same offset raises the attempt count but keeps the start time, so the record
  // shows how long the queue has been stuck.
  stall = request.noteStall(PullStall::UNDECODABLE_RECORD, 5, "cut short", t0 + 1000, &logDue);
  EXPECT_FALSE(logDue) << "not on every retry";
  EXPECT_EQ(2, stall.attempts);
  EXPECT_EQ(t0, stall.since);
  // One millisecond short of the interval. The returned stall is ignored here, but the attempt
  // counts, which is why the next call reports 4.
  request.noteStall(PullStall::UNDECODABLE_RECORD, 5, "cut short", t0 + PullRequest::StallLogInterval - 1, &logDue);
  EXPECT_FALSE(logDue);
  // The interval runs from the last attempt that was logged, not from the last attempt: the
  // previous one was only a millisecond ago, yet this one is due.
  stall = request.noteStall(PullStall::UNDECODABLE_RECORD, 5, "cut short", t0 + PullRequest::StallLogInterval, &logDue);
  EXPECT_TRUE(logDue) << "a minute after the last line";
  EXPECT_EQ(4, stall.attempts);

  const PullStall seen = request.getStall();
  EXPECT_EQ(PullStall::UNDECODABLE_RECORD, seen.reason);
  EXPECT_EQ(5, seen.offset);
  EXPECT_EQ("cut short", seen.detail);
  EXPECT_EQ(4, seen.attempts);

  // The new offset resets both the count and the start time, and the log is due without waiting
  // for the old stall's interval to pass.
  stall = request.noteStall(PullStall::UNDECODABLE_RECORD, 9, "does not inflate", t0 + 70000, &logDue);
  EXPECT_TRUE(logDue) << "a stall at another offset is a new one";
  EXPECT_EQ(1, stall.attempts);
  EXPECT_EQ(t0 + 70000, stall.since);

  // Clearing returns the stall that has just ended, so a caller can still report it, and leaves
  // NONE behind.
  EXPECT_EQ(9, request.clearStall().offset);
  EXPECT_EQ(PullStall::NONE, request.getStall().reason);
  EXPECT_EQ(PullStall::NONE, request.clearStall().reason) << "nothing left to end";
  // Only a second after the last due log; it is due again because clearing forgot the earlier
  // stall, interval included.
  request.noteStall(PullStall::UNDECODABLE_RECORD, 9, "does not inflate", t0 + 71000, &logDue);
  EXPECT_TRUE(logDue) << "after an end, the same offset starts a new stall";
}

TEST_F(PullRequestTest, ClearAllMsgsEmptiesBothMapsOnlyOnceDropped) {
  std::vector<MQMessageExt> msgs = messagesAt({1, 2, 3});
  request.putMessage(msgs);
  std::vector<MQMessageExt> taken;
  // One message is moved out so that both maps hold something and clearing has to deal with each.
  request.takeMessages(taken, 1);

  request.clearAllMsgs();
  EXPECT_EQ(2, request.getCacheMsgCount()) << "a queue still assigned keeps its messages";

  // The flag has to be set first, since clearing does nothing on a queue that is not dropped.
  request.setDroped(true);
  request.clearAllMsgs();
  EXPECT_EQ(0, request.getCacheMsgCount());
  EXPECT_EQ(-1, request.commit()) << "the taken messages are gone too";
  // The highest offset held was 3, yet the answer is not 4: a removal that finds the cache already
  // empty returns -1.
  EXPECT_EQ(-1, request.removeMessage(msgs)) << "nothing left to commit for a dropped queue";
}

TEST_F(PullRequestTest, LockExpiresAfterThirtySecondsOrWhenItsTimeLiesAhead) {
  const int64_t now = 1700000000000LL;
  struct Case {
    int64_t lockedAt;
    bool expired;
  };
  // The limit itself still counts as live: an age of 30000 milliseconds passes and 30001 does not.
  // A lock time even one millisecond ahead of the clock gives no usable age and is treated as
  // expired.
  const Case cases[] = {
      {now, false},        {now - 29999, false}, {now - 30000, false},
      {now - 30001, true}, {now + 1, true},      {0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(now - c.lockedAt);
    request.setLastLockTimestamp(c.lockedAt);
    EXPECT_EQ(c.lockedAt, request.getLastLockTimestamp());
    EXPECT_EQ(c.expired, request.isLockExpired(now));
  }
  // The form without an argument reads the clock itself, so the lock time has to be a real one
  // here.
  request.setLastLockTimestamp(UtilAll::currentTimeMillis());
  EXPECT_FALSE(request.isLockExpired()) << "the clock-reading form uses the current time";
}

TEST_F(PullRequestTest, OnlyOneThreadSetsThePullEvent) {
  EXPECT_TRUE(request.addPullMsgEvent());
  EXPECT_FALSE(request.addPullMsgEvent());
  request.removePullMsgEvent();
  EXPECT_FALSE(request.hasPullMsgEvent());

  // The rebalance's resume and a pull callback may race for it: exactly one may win.
  for (int round = 0; round < 50; ++round) {
    // The flag is lowered before any thread of the round starts; otherwise the winner of the
    // previous round would leave nobody able to win this one.
    request.removePullMsgEvent();
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // The call answers true only to the caller that changes the flag from unset to set, so
        // testing and setting must be one atomic step. Done separately, two threads could both
        // find it unset.
        if (request.addPullMsgEvent()) ++winners;
      });
    }
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(1, winners.load()) << "round " << round;
  }
}

TEST_F(PullRequestTest, FlagsAndTimesReadBackWhatWasSet) {
  request.setDroped(true);
  request.setLocked(true);
  request.setNextOffset(77);
  request.setLastPullTimestamp(123);
  request.setLastConsumeTimestamp(456);
  EXPECT_TRUE(request.isDroped());
  EXPECT_TRUE(request.isLocked());
  EXPECT_EQ(77, request.getNextOffset());
  EXPECT_EQ(123u, request.getLastPullTimestamp());
  EXPECT_EQ(456u, request.getLastConsumeTimestamp());
  // The accessor gives out the request's own lock, so the test has to release it again after
  // trying it.
  EXPECT_TRUE(request.getPullRequestCriticalSection().try_lock());
  request.getPullRequestCriticalSection().unlock();
}

// The threads of a running consumer at once: one pull chain putting batches, consume threads
// removing them in any order, a flow-control reader. No committed offset may ever pass a
// message that no consume thread has finished with.
TEST_F(PullRequestTest, ConcurrentConsumptionNeverCommitsPastAnUnfinishedMessage) {
  // 2048 messages, put as 64 batches of 32.
  const int64_t total = 64 * 32;
  std::vector<std::atomic<bool>> finished(total);
  // Before C++20 a default-constructed atomic holds no defined value, so each one is set before
  // the threads start.
  for (auto& f : finished) f.store(false);

  // This lock guards both the batch queue and the pulling flag, which the consumers test together.
  std::mutex queueLock;
  std::condition_variable queueChanged;
  std::deque<std::vector<MQMessageExt>> batches;
  bool pulling = true;
  std::atomic<int64_t> highestCommit{-1};
  std::atomic<int> violations{0};

  std::thread puller([&] {
    for (int64_t start = 0; start < total; start += 32) {
      std::vector<MQMessageExt> batch = messagesAt(range(start, start + 32));
      // The messages enter the cache before any consumer can see them. Queued first, they could be
      // removed before they were put, and would then stay cached for good.
      request.putMessage(batch);
      request.setNextOffset(start + 32);
      // Consume requests of 8 messages each, so that many of them finish out of order.
      std::lock_guard<std::mutex> guard(queueLock);
      for (size_t i = 0; i < batch.size(); i += 8) {
        batches.emplace_back(batch.begin() + i, batch.begin() + i + 8);
      }
      queueChanged.notify_all();
    }
    // The flag changes under the lock, so a consumer cannot check it, miss the change and then
    // sleep through the final notification.
    std::lock_guard<std::mutex> guard(queueLock);
    pulling = false;
    queueChanged.notify_all();
  });

  std::vector<std::thread> consumers;
  for (int t = 0; t < 4; ++t) {
    consumers.emplace_back([&, t] {
      for (;;) {
        std::vector<MQMessageExt> batch;
        {
          std::unique_lock<std::mutex> guard(queueLock);
          queueChanged.wait(guard, [&] { return !batches.empty() || !pulling; });
          // The wait ends with an empty queue only once the puller is done, so consumers drain
          // whatever is left before they leave.
          if (batches.empty()) return;
          // Take from either end, so that batches finish out of order.
          if (t % 2 == 0) {
            batch = std::move(batches.front());
            batches.pop_front();
          } else {
            batch = std::move(batches.back());
            batches.pop_back();
          }
        }
        // Marking comes before removal: once a message has left the cache, another thread's commit
        // may pass it at once, and a mark set later would be counted as a violation.
        for (const MQMessageExt& msg : batch) finished[msg.getQueueOffset()].store(true);
        const int64_t commit = request.removeMessage(batch);
        if (commit < 0) continue;
        // A commit of 40 claims that offsets 0 to 39 are done, so each of them is looked up.
        for (int64_t o = 0; o < commit; ++o) {
          if (!finished[o].load()) {
            ++violations;
            break;
          }
        }
        int64_t seen = highestCommit.load();
        // Keeps the largest commit seen. A failed exchange reloads the current value, and the loop
        // ends as soon as that value is no smaller than this thread's commit.
        while (commit > seen && !highestCommit.compare_exchange_weak(seen, commit)) {
        }
      }
    });
  }
  std::thread flowControl([&] {
    // The puller sets the next offset to 2048 with its last batch, which ends this loop even if
    // consumption is still going on.
    while (request.getNextOffset() < total) {
      EXPECT_LE(request.getCacheMsgCount(), total);
      // In this order: the max only grows, so it is read after the min it must not be below.
      const int64_t min = request.getCacheMinOffset();
      const int64_t max = request.getCacheMaxOffset();
      EXPECT_LE(min, max);
    }
  });

  puller.join();
  for (std::thread& t : consumers) t.join();
  flowControl.join();
  EXPECT_EQ(0, violations.load());
  // The removal that empties the cache for the last time returns 2047 + 1, which is the total.
  EXPECT_EQ(total, highestCommit.load()) << "once everything is consumed the commit reaches the end";
  EXPECT_EQ(0, request.getCacheMsgCount());
}

TEST_F(PullRequestTest, DroppingWhileConsumingLeavesNothingToCommit) {
  std::vector<MQMessageExt> msgs = messagesAt(range(0, 256));
  request.putMessage(msgs);
  std::atomic<bool> dropped{false};
  std::vector<std::thread> consumers;
  std::atomic<int> badResults{0};
  for (int t = 0; t < 4; ++t) {
    consumers.emplace_back([&, t] {
      // Each thread steps by four from its own number, so the 256 offsets are shared out as 64
      // each and no two threads remove the same one.
      for (int64_t o = t; o < 256; o += 4) {
        std::vector<MQMessageExt> one = messagesAt({o});
        // Read before the removal: if it is already true, the cache was cleared earlier and only
        // -1 is right. Read afterwards, a drop falling in between would turn a valid commit into a
        // false failure.
        const bool droppedBefore = dropped.load();
        const int64_t commit = request.removeMessage(one);
        if (droppedBefore && commit != -1) ++badResults;
        // While the drop is still under way either outcome is fine, a commit or -1, as long as it
        // does not pass the end at 256.
        if (commit < -1 || commit > 256) ++badResults;
      }
    });
  }
  std::thread rebalance([&] {
    request.setDroped(true);
    request.clearAllMsgs();
    // Announced last, so that a consumer seeing it can rely on both the flag and the clearing
    // being complete.
    dropped.store(true);
  });
  rebalance.join();
  for (std::thread& t : consumers) t.join();
  EXPECT_EQ(0, badResults.load()) << "after a drop the cache is empty, so nothing may be committed";
  EXPECT_EQ(0, request.getCacheMsgCount());
}

TEST_F(PullRequestTest, AllConsumedOnlyWithNothingCachedNothingTakenAndTheQueueAssigned) {
  EXPECT_TRUE(request.isAllConsumed()) << "nothing pulled yet";
  std::vector<MQMessageExt> msgs = messagesAt({5, 6});
  request.putMessage(msgs);
  EXPECT_FALSE(request.isAllConsumed()) << "cached";

  std::vector<MQMessageExt> taken;
  // Empties the cache without finishing anything, which shows that a cache count of zero is not
  // enough to call the queue consumed.
  request.takeMessages(taken, 2);
  EXPECT_EQ(0, request.getCacheMsgCount());
  EXPECT_FALSE(request.isAllConsumed()) << "taken out: the orderly listener may still reject them";
  request.makeMessageToCosumeAgain(taken);
  EXPECT_FALSE(request.isAllConsumed()) << "rejected and put back";
  taken.clear();
  request.takeMessages(taken, 2);
  EXPECT_EQ(7, request.commit());
  EXPECT_TRUE(request.isAllConsumed()) << "committed";

  std::vector<MQMessageExt> more = messagesAt({7});
  request.putMessage(more);
  request.removeMessage(more);
  EXPECT_TRUE(request.isAllConsumed()) << "removed after concurrent consumption";
  // Both maps are still empty here, so the changed answer comes from the dropped flag alone.
  request.setDroped(true);
  EXPECT_FALSE(request.isAllConsumed()) << "a dropped queue commits nothing";
}

// An orderly consume thread takes a message and puts it back, over and over (a listener that
// keeps rejecting it), while the pull chain asks whether everything is consumed: the message
// is always in one of the two maps, so the answer must never be yes.
TEST_F(PullRequestTest, AMessageMovingBetweenCacheAndTakenIsNeverMissed) {
  std::vector<MQMessageExt> one = messagesAt({3});
  request.putMessage(one);
  std::atomic<bool> running{true};
  std::atomic<int> missed{0};
  std::thread pullChain([&] {
    while (running.load()) {
      // The check must see both maps in one consistent state. Looked at one after the other
      // without a common lock, the message could slip from the map not yet read into the one
      // already found empty.
      if (request.isAllConsumed()) ++missed;
    }
  });
  // The many rounds give the two threads plenty of chances to overlap in the middle of a move.
  for (int i = 0; i < 20000; ++i) {
    std::vector<MQMessageExt> taken;
    request.takeMessages(taken, 1);
    request.makeMessageToCosumeAgain(taken);
  }
  // Lowered only after the last move, so the checking thread runs alongside the moves; without it
  // that thread would never end and the join would hang.
  running.store(false);
  pullChain.join();
  EXPECT_EQ(0, missed.load());
}


}  // namespace
}  // namespace ostrevia
