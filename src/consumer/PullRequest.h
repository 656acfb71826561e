// The process queue of one message queue of a push consumer: where the next pull starts, the
// messages pulled and not yet consumed (sorted by queue offset), the messages taken out by
// orderly consumption, the dropped / locked / pull-in-flight flags, the last pull, lock and
// consume times, and the lock that serialises orderly consumption of the queue.
// Owns: copies of every cached message. Created by the rebalance, one per queue ever assigned.
// Called from: pull task threads and network pool threads (pulls put messages, set the next
// offset), consume threads (remove, take, commit), the rebalancing thread (drops and resumes,
// locks) and the network pool thread that builds running information.
// m_lock guards m_nextOffset, both maps, the writes of the cached byte count, the stall record
// and putMessage's raise of m_queueOffsetMax; it is taken only inside this class.
// m_criticalSection is taken by callers (orderly consumption, the drop of an orderly queue).
// Flags, times and the cached byte count (for reading) are atomics.
// Locks: docs/THREADS.md, "Push consumer" and "Orderly consume service".
#ifndef OSTREVIA_CONSUMER_PULLREQUEST_H_
#define OSTREVIA_CONSUMER_PULLREQUEST_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MQMessageExt.h"
#include "MQMessageQueue.h"
#include "consumer/PullStall.h"
#include "consumer/QueueStats.h"

namespace ostrevia {

class PullRequest {
 public:
  // A broker lock older than this counts as lost and must be obtained again.
  static const uint64_t RebalanceLockMaxLiveTime = 30000;
  // Period of the orderly service's renewal of all its locks.
  static const uint64_t RebalanceLockInterval = 20000;

  explicit PullRequest(const std::string& groupName);
  virtual ~PullRequest();

  PullRequest(const PullRequest&) = delete;
  PullRequest& operator=(const PullRequest&) = delete;

  std::string getGroupName() const;

  int64_t getNextOffset();
  void setNextOffset(int64_t nextOffset);
  // Highest queue offset ever cached, or the value last set by updateQueueMaxOffset.
  int64_t getCacheMaxOffset() const;
  void updateQueueMaxOffset(int64_t queueOffset);
  // Lowest cached queue offset, 0 when nothing is cached.
  int64_t getCacheMinOffset();
  // Flow control compares this with the consumer's per-queue cache limit. Messages taken out
  // for orderly consumption are not counted.
  int getCacheMsgCount();
  // Body bytes of every message held, cached or taken out for orderly consumption; flow
  // control compares it with the consumer's byte bounds. Read without the lock.
  int64_t getCachedBytes() const;

  // True when the queue is assigned and holds no message, neither cached nor taken out for
  // orderly consumption: everything pulled so far has been consumed, so an empty pull may
  // commit its next begin offset. Decided under one lock: a message moves between the two
  // maps (taken, put back) atomically, so it is always seen in one of them.
  bool isAllConsumed();

  // Caches copies under their queue offsets (replacing one already there). Does not look at
  // the dropped flag: callers do.
  void putMessage(std::vector<MQMessageExt>& msgs);
  // Appends copies of all cached messages, lowest offset first; the cache is unchanged.
  void getMessage(std::vector<MQMessageExt>& msgs);
  // Removes consumed messages and returns the offset that may be committed: the lowest one
  // still cached, or one past the highest ever cached when none is left; -1 when the cache was
  // already empty (nothing to commit).
  int64_t removeMessage(std::vector<MQMessageExt>& msgs);
  // Held by a consume thread from its removeMessage to the store of the offset it returned, so
  // that two threads finishing batches of this queue store their offsets in the order they
  // computed them: a lower offset stored last would move the commit back.
  std::mutex& commitLock() { return m_commitLock; }
  // Moves up to batchSize messages, lowest offsets first, to the taken map, appending copies.
  void takeMessages(std::vector<MQMessageExt>& msgs, int batchSize);
  // One past the highest taken offset, emptying the taken map; -1 when nothing was taken.
  int64_t commit();
  // Puts taken messages back into the cache.
  void makeMessageToCosumeAgain(std::vector<MQMessageExt>& msgs);
  // Empties both maps, but only once the queue is dropped.
  void clearAllMsgs();

  void setDroped(bool droped);
  bool isDroped() const;
  void setLocked(bool locked);
  bool isLocked() const;
  bool isLockExpired() const;
  // As isLockExpired, against the given clock reading (milliseconds).
  bool isLockExpired(int64_t nowMillis) const;

  void setLastLockTimestamp(int64_t time);
  int64_t getLastLockTimestamp() const;
  void setLastPullTimestamp(uint64_t time);
  uint64_t getLastPullTimestamp() const;
  void setLastConsumeTimestamp(uint64_t time);
  uint64_t getLastConsumeTimestamp() const;

  std::timed_mutex& getPullRequestCriticalSection();

  // True when it set the pull-in-flight flag, false when it was set already.
  bool addPullMsgEvent();
  void removePullMsgEvent();
  bool hasPullMsgEvent() const;

  // A stall starts with the first pull that stops at an offset; each later one at the same
  // offset for the same reason is one more attempt. Returns the stall as it now stands;
  // *logDue is set when its error line is due (at the start, then once a minute).
  PullStall noteStall(PullStall::Reason reason, int64_t offset, const std::string& detail, int64_t nowMillis,
                      bool* logDue);
  // Ends the stall, if any; returns the one that ended (reason NONE when there was none).
  PullStall clearStall();
  // A copy of the current stall (reason NONE when the queue moves).
  PullStall getStall();
  // A stall's error line is repeated this often while it lasts.
  static const int64_t StallLogInterval = 60000;

 public:
  // Set by the rebalance right after construction, before any other thread sees the object.
  MQMessageQueue m_messageQueue;

  // Counted by the pull and consume threads, read by statistics (atomics only).
  QueueStats& stats() { return m_stats; }

 private:
  const std::string m_groupName;
  int64_t m_nextOffset;  // guarded by m_lock
  std::atomic<int64_t> m_queueOffsetMax;
  std::atomic<bool> m_dropped;
  std::atomic<bool> m_locked;
  std::map<int64_t, MQMessageExt> m_msgTreeMap;       // guarded by m_lock
  std::map<int64_t, MQMessageExt> m_takenMsgTreeMap;  // guarded by m_lock
  std::mutex m_lock;
  std::mutex m_commitLock;  // taken before m_lock, never inside it
  std::atomic<int64_t> m_lastLockTimestamp;
  std::atomic<uint64_t> m_lastPullTimestamp;
  std::atomic<uint64_t> m_lastConsumeTimestamp;
  std::timed_mutex m_criticalSection;
  std::atomic<bool> m_pullMsgEventInProgress;
  std::atomic<int64_t> m_cachedBytes;
  PullStall m_stall;
  int64_t m_stallLoggedAt;
  // Set while m_stall holds one, so that the pulls of a moving queue clear nothing under the lock.
  std::atomic<bool> m_stalled;
  QueueStats m_stats;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_PULLREQUEST_H_
