// Statistics of a push consumer (DefaultMQPushConsumer::getStats): per owned queue where it
// stands and what it consumed, and totals. A snapshot read from the queues' own counters and
// atomics without stopping anything: fields of one queue may be a moment apart.
#ifndef OSTREVIA_CONSUMERSTATS_H_
#define OSTREVIA_CONSUMERSTATS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "MQMessageQueue.h"

namespace ostrevia {

// Why a queue does not move ("" when it does).
// "UNDECODABLE_RECORD": a stored record at `offset` cannot be decoded; the queue stops there.
// "OFFSET_QUERY_FAILED": the group's consume offset (or the start offset) cannot be read from
//   the broker, so the queue is not started; it is tried again with every rebalance.
// "LOCK_NOT_GRANTED": an orderly consumer holds no broker lock for the queue (not yet granted,
//   or held by another consumer of the group): nothing is consumed from it meanwhile.
struct QueueStatsBlocked {
  std::string reason;
  int64_t offset = -1;   // the offset the queue is held at, -1 when none is known
  std::string detail;    // the last failure's words ("" when none)
};

struct QueueStatsEntry {
  MQMessageQueue queue;
  int64_t committedOffset = -1;  // the consume offset as this consumer holds it; -1: none yet
  int64_t pulledOffset = -1;     // where the next pull begins: all below it was pulled; -1: not started
  int64_t maxOffset = -1;        // the broker's max offset as told by the last pull answer; -1: none yet
  int64_t lag = -1;              // maxOffset - committedOffset (at least 0); -1 while either is unknown
  int32_t cachedMessages = 0;
  int64_t cachedBytes = 0;
  int64_t delivered = 0;   // messages handed to the listener (again after a redelivery)
  int64_t consumed = 0;    // of them, consumed
  int64_t reconsumed = 0;  // of them, not consumed: to be delivered again
  int64_t sentBack = 0;    // of those, handed back to the broker for a later delivery
  int64_t lastPullMillis = 0;     // ms since the epoch; 0: never
  int64_t lastConsumeMillis = 0;  // ms since the epoch; 0: never
  QueueStatsBlocked blocked;      // reason "" when the queue moves
};

struct ConsumerStats {
  std::vector<QueueStatsEntry> queues;  // in queue order (topic, broker name, queue id)
  // Over the queues above: cached messages and bytes, lag (the queues whose lag is known).
  int64_t cachedMessages = 0;
  int64_t cachedBytes = 0;
  int64_t lag = 0;
  // Since the start, over every queue ever owned.
  int64_t delivered = 0;
  int64_t consumed = 0;
  int64_t reconsumed = 0;
  int64_t sentBack = 0;
  int32_t blockedQueues = 0;
  bool paused = false;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMERSTATS_H_
