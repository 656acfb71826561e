// The push consumer's statistics: counting (the hooks of the pull and consume paths) and the
// snapshot of DefaultMQPushConsumer::getStats.
#include "consumer/QueueStats.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "DefaultMQPushConsumer.h"
#include "consumer/ConsumeMsgService.h"
#include "consumer/OffsetStore.h"
#include "consumer/PullRequest.h"
#include "consumer/QueueStall.h"
#include "consumer/Rebalance.h"

namespace ostrevia {

namespace {

std::atomic<int64_t>& counterOf(ConsumeCounters& counters, ConsumeCount what) {
  switch (what) {
    case ConsumeCount::DELIVERED: return counters.delivered;
    case ConsumeCount::CONSUMED: return counters.consumed;
    case ConsumeCount::RECONSUMED: return counters.reconsumed;
    case ConsumeCount::SENT_BACK:
    default: return counters.sentBack;
  }
}

const char* const UNDECODABLE = "UNDECODABLE_RECORD";
const char* const OFFSET_QUERY_FAILED = "OFFSET_QUERY_FAILED";
const char* const LOCK_NOT_GRANTED = "LOCK_NOT_GRANTED";

void fromStall(const QueueStall& stall, QueueStatsBlocked& blocked) {
  blocked.reason = stall.reason == QueueStallReason::UNDECODABLE_RECORD ? UNDECODABLE : OFFSET_QUERY_FAILED;
  blocked.offset = stall.offset;
  blocked.detail = stall.detail;
}

}  // namespace

void countConsume(PullRequest* request, DefaultMQPushConsumer* consumer, ConsumeCount what, int64_t n) {
  if (n <= 0) return;
  if (request != nullptr) counterOf(request->stats().counts, what).fetch_add(n, std::memory_order_relaxed);
  if (consumer != nullptr) counterOf(consumer->consumeCounters(), what).fetch_add(n, std::memory_order_relaxed);
}

void notePullMaxOffset(PullRequest* request, int64_t maxOffset) {
  if (request == nullptr || maxOffset < 0) return;
  request->stats().maxOffset.store(maxOffset, std::memory_order_relaxed);
}

ConsumerStats DefaultMQPushConsumer::getStats() {
  ConsumerStats stats;
  stats.paused = isPaused();
  const ConsumeCounters& totals = *m_consumeCounters;
  stats.delivered = totals.delivered.load(std::memory_order_relaxed);
  stats.consumed = totals.consumed.load(std::memory_order_relaxed);
  stats.reconsumed = totals.reconsumed.load(std::memory_order_relaxed);
  stats.sentBack = totals.sentBack.load(std::memory_order_relaxed);
  // start() builds the components this reads: while it (or shutdown) is under way, and when
  // the consumer does not run (it owns no queue then), the totals only.
  std::unique_lock<std::mutex> lifecycle(m_shutdownMutex, std::try_to_lock);
  if (!lifecycle.owns_lock() || m_rebalance == nullptr || !isServiceStateOk()) {
    return stats;
  }
  const bool orderly = m_consumeService != nullptr &&
                       m_consumeService->getConsumeMsgSerivceListenerType() == LISTENER_ORDERLY &&
                       getMessageModel() == CLUSTERING;
  std::map<MQMessageQueue, QueueStall> stalls = m_queueStalls->snapshot();
  for (const auto& entry : m_rebalance->getPullRequestTable()) {
    PullRequest* request = entry.second;
    if (request == nullptr || request->isDroped()) continue;
    QueueStatsEntry queue;
    queue.queue = entry.first;
    if (m_offsetStore != nullptr) {
      // Memory only: statistics never ask a broker.
      const int64_t committed = m_offsetStore->readOffset(entry.first, READ_MEMORY, getSessionCredentials());
      queue.committedOffset = committed >= 0 ? committed : -1;
    }
    queue.pulledOffset = request->getNextOffset();
    queue.maxOffset = request->stats().maxOffset.load(std::memory_order_relaxed);
    if (queue.maxOffset >= 0 && queue.committedOffset >= 0) {
      queue.lag = std::max<int64_t>(0, queue.maxOffset - queue.committedOffset);
    }
    queue.cachedMessages = request->getCacheMsgCount();
    queue.cachedBytes = request->getCachedBytes();
    const ConsumeCounters& counts = request->stats().counts;
    queue.delivered = counts.delivered.load(std::memory_order_relaxed);
    queue.consumed = counts.consumed.load(std::memory_order_relaxed);
    queue.reconsumed = counts.reconsumed.load(std::memory_order_relaxed);
    queue.sentBack = counts.sentBack.load(std::memory_order_relaxed);
    queue.lastPullMillis = static_cast<int64_t>(request->getLastPullTimestamp());
    queue.lastConsumeMillis = static_cast<int64_t>(request->getLastConsumeTimestamp());
    auto stall = stalls.find(entry.first);
    if (stall != stalls.end()) {
      fromStall(stall->second, queue.blocked);
      stalls.erase(stall);
    } else {
      PullStall pullStall = request->getStall();
      if (pullStall.reason == PullStall::UNDECODABLE_RECORD) {
        queue.blocked.reason = UNDECODABLE;
        queue.blocked.offset = pullStall.offset;
        queue.blocked.detail = pullStall.detail;
      } else if (orderly && (!request->isLocked() || request->isLockExpired())) {
        queue.blocked.reason = LOCK_NOT_GRANTED;
        queue.blocked.offset = queue.pulledOffset;
      }
    }
    stats.queues.push_back(queue);
  }
  // Owned queues that never started (their offset could not be read) have no process queue.
  for (const auto& stall : stalls) {
    QueueStatsEntry queue;
    queue.queue = stall.first;
    fromStall(stall.second, queue.blocked);
    stats.queues.push_back(queue);
  }
  std::sort(stats.queues.begin(), stats.queues.end(),
            [](const QueueStatsEntry& a, const QueueStatsEntry& b) { return a.queue < b.queue; });
  for (const QueueStatsEntry& queue : stats.queues) {
    stats.cachedMessages += queue.cachedMessages;
    stats.cachedBytes += queue.cachedBytes;
    if (queue.lag > 0) stats.lag += queue.lag;
    if (!queue.blocked.reason.empty()) ++stats.blockedQueues;
  }
  return stats;
}

}  // namespace ostrevia
