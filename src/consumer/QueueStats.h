// The counters behind ConsumerStats (include/ConsumerStats.h): per process queue (a member of
// PullRequest) and per consumer. Plain atomics: the pull and consume threads count without a
// lock, statistics read whenever asked.
#ifndef OSTREVIA_CONSUMER_QUEUESTATS_H_
#define OSTREVIA_CONSUMER_QUEUESTATS_H_

#include <atomic>
#include <cstdint>

namespace ostrevia {

class DefaultMQPushConsumer;
class PullRequest;

struct ConsumeCounters {
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> consumed{0};
  std::atomic<int64_t> reconsumed{0};
  std::atomic<int64_t> sentBack{0};
};

struct QueueStats {
  // The broker's max offset as the last pull answer told it; -1 until one came.
  std::atomic<int64_t> maxOffset{-1};
  ConsumeCounters counts;
};

enum class ConsumeCount { DELIVERED, CONSUMED, RECONSUMED, SENT_BACK };

// Counts n messages of request's queue, and of the consumer's totals when it is one (either
// may be null: the consume services also run under test consumers).
void countConsume(PullRequest* request, DefaultMQPushConsumer* consumer, ConsumeCount what, int64_t n);
// A pull answer's max offset (any status): kept for the queue's lag.
void notePullMaxOffset(PullRequest* request, int64_t maxOffset);

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_QUEUESTATS_H_
