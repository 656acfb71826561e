// The rebalance of a push consumer: newly owned queues start at the offset the store and the
// consumer's ConsumeFromWhere give, lost queues have their offset persisted and dropped, and
// regained queues resume their old process queue once its last pull has ended. With an
// orderly listener in clustering a queue is taken only once its broker lock is granted, and a
// dropped one is unlocked after its running batch has committed.
// Threads and locks as in Rebalance; the resume path sleeps on the rebalancing thread.
#ifndef OSTREVIA_CONSUMER_REBALANCEPUSH_H_
#define OSTREVIA_CONSUMER_REBALANCEPUSH_H_

#include <string>
#include <vector>

#include "consumer/QueueStall.h"
#include "consumer/Rebalance.h"

namespace ostrevia {

class RebalancePush : public Rebalance {
 public:
  // Sleep between checks whether a dropped queue's last pull has ended.
  static constexpr int RESUME_WAIT_STEP_MS = 50;
  // Wait for a dropped orderly queue's running batch before its lock is handed over.
  static constexpr int DROP_CONSUME_WAIT_MS = 1000;

  RebalancePush(MQConsumer* consumer, MQClientFactory* factory);
  ~RebalancePush() override;

  void messageQueueChanged(const std::string& topic, std::vector<MQMessageQueue>& mqAll,
                           std::vector<MQMessageQueue>& allocated) override;
  void removeUnnecessaryMessageQueue(const MQMessageQueue& mq) override;
  int64_t computePullFromWhere(const MQMessageQueue& mq) override;
  bool updateRequestTableInRebalance(const std::string& topic, std::vector<MQMessageQueue>& mqs) override;

 protected:
  // The broker queries behind the start offsets (MQClient's, with the consumer's credentials);
  // each raises MQException when the broker cannot tell.
  virtual int64_t queryMaxOffset(const MQMessageQueue& mq);
  virtual int64_t querySearchOffset(const MQMessageQueue& mq, int64_t timestampMillis);

 private:
  // Stores where a newly started queue begins, unless an offset is in memory already.
  void recordStartOffset(const MQMessageQueue& mq, int64_t offset);
  // The broker's max offset of mq, or -1 when it cannot be read.
  int64_t readMaxOffset(const MQMessageQueue& mq);
  // Where a queue without a stored offset begins: the first message stored at or after the
  // consumer's start, or the max offset when that search fails; -1 when neither is known.
  int64_t readStartOffset(const MQMessageQueue& mq);
  // Where a queue of an ordinary topic without a stored offset begins under
  // CONSUME_FROM_TIMESTAMP: the first message stored at or after the consume timestamp; -1
  // (the queue waits for the next pass, held back visibly) when the broker cannot tell.
  int64_t readTimestampOffset(const MQMessageQueue& mq);
  // The consumer's record of held-back queues; null for a consumer of another kind.
  QueueStalls* queueStalls();
  // Records (failed) or ends mq's stall of this reason, with a warning per failure.
  void noteStartOutcome(const MQMessageQueue& mq, QueueStallReason reason, bool failed, int32_t code,
                        const std::string& detail);
  // Queues are consumed under broker locks: an orderly listener in the clustering model.
  bool isOrderlyClustering();
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_REBALANCEPUSH_H_
