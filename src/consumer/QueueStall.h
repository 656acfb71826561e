// Why a queue that a push consumer owns is not being consumed: one record per stalled queue,
// kept by the consumer so that a queue held back on purpose (its start offset cannot be read,
// a stored record cannot be decoded) is visible in its running information and to the
// application instead of being silent.
// QueueStalls owns the records; m_mutex guards them (docs/THREADS.md, "Push consumer").
// Called from: the rebalancing thread (offset reasons), pull threads and network
// pool threads (the pull side's reasons), the thread that answers a broker's running
// information request and any application thread (snapshot).
#ifndef OSTREVIA_CONSUMER_QUEUESTALL_H_
#define OSTREVIA_CONSUMER_QUEUESTALL_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "MQMessageQueue.h"

namespace ostrevia {

enum class QueueStallReason : int32_t {
  // The broker refused the query of the group's consume offset (or did not answer): the
  // queue is not started, since starting it elsewhere could skip or repeat messages.
  CONSUME_OFFSET_UNREADABLE = 1,
  // No offset is stored, and neither the offset at the consumer's start time nor the queue's
  // max offset could be read.
  START_OFFSET_UNREADABLE = 2,
  // The pull loop holds the queue at a stored record it cannot decode (offset: that record).
  UNDECODABLE_RECORD = 3,
};

// "CONSUME_OFFSET_UNREADABLE" and so on.
const char* queueStallReasonName(QueueStallReason reason);

struct QueueStall {
  QueueStallReason reason = QueueStallReason::CONSUME_OFFSET_UNREADABLE;
  int64_t offset = -1;   // the queue offset the queue is held at; -1 when none is known
  int32_t code = -1;     // the peer's response code; -1 for a client-side failure or no answer
  std::string detail;    // the last failure's text
  int32_t failures = 0;  // consecutive failures of this reason
  int64_t firstFailureMillis = 0;
  int64_t lastFailureMillis = 0;
};

class QueueStalls {
 public:
  QueueStalls() = default;
  QueueStalls(const QueueStalls&) = delete;
  QueueStalls& operator=(const QueueStalls&) = delete;

  // One more failure of mq: a stall of another reason is replaced. Returns the number of
  // consecutive failures of this reason, this one included.
  int record(const MQMessageQueue& mq, QueueStallReason reason, int64_t offset, int32_t code,
             const std::string& detail);
  // Ends mq's stall when it has this reason; returns how many failures it had (0: none).
  int clear(const MQMessageQueue& mq, QueueStallReason reason);
  // Ends the stall of every queue of topic that is not in kept (queues no longer owned).
  void retainOwned(const std::string& topic, const std::set<MQMessageQueue>& kept);
  std::map<MQMessageQueue, QueueStall> snapshot() const;
  bool empty() const;

  // One compact JSON array, an object per stalled queue in queue order, with the members
  // "brokerName", "code", "detail", "failures", "offset", "queueId", "reason", "since" and
  // "topic" (offsets and times as decimal texts); no line break at the end.
  static std::string toJson(const std::map<MQMessageQueue, QueueStall>& stalls);

 private:
  mutable std::mutex m_mutex;
  std::map<MQMessageQueue, QueueStall> m_stalls;  // guarded by m_mutex
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_QUEUESTALL_H_
