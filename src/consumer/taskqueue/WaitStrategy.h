// How the dispatcher waits for the ring's cursor to reach a sequence. The task queue uses the
// blocking strategy: a condition variable under a recursive mutex, which producers take only
// to wake the waiter after publishing. The spinning strategies trade CPU for latency and are
// not used by the queue; every strategy checks the barrier's alert on each pass, so none
// keeps running after the queue closes.
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_WAITSTRATEGY_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_WAITSTRATEGY_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "consumer/taskqueue/Sequence.h"

namespace ostrevia {

class SequenceBarrierInterface;

enum WaitStrategyOption {
  kBlockingStrategy = 0,
  kSleepingStrategy = 1,
  kYieldingStrategy = 2,
  kBusySpinStrategy = 3,
};

class WaitStrategyInterface {
 public:
  WaitStrategyInterface() {}
  virtual ~WaitStrategyInterface() {}
  WaitStrategyInterface(const WaitStrategyInterface&) = delete;
  WaitStrategyInterface& operator=(const WaitStrategyInterface&) = delete;

  // The highest available sequence (the cursor, or the smallest dependent when there are
  // dependents); raises AlertException when the barrier is alerted.
  virtual int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                          const SequenceBarrierInterface& barrier, int64_t sequence) = 0;
  // The same, giving up after timeoutMicros; the answer is then below sequence.
  virtual int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                          const SequenceBarrierInterface& barrier, int64_t sequence,
                          int64_t timeoutMicros) = 0;
  virtual void SignalAllWhenBlocking() = 0;
};

class BlockingStrategy : public WaitStrategyInterface {
 public:
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence) override;
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) override;
  void SignalAllWhenBlocking() override;

 private:
  std::recursive_mutex m_mutex;       // guards the wait on m_consumerNotifyCondition
  std::condition_variable_any m_consumerNotifyCondition;
};

// Spins 100 times, yields 100 times, then sleeps 1 ms per check.
class SleepingStrategy : public WaitStrategyInterface {
 public:
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence) override;
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) override;
  void SignalAllWhenBlocking() override {}
};

// Spins 100 times, then yields on every check.
class YieldingStrategy : public WaitStrategyInterface {
 public:
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence) override;
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) override;
  void SignalAllWhenBlocking() override {}
};

// Checks again at once.
class BusySpinStrategy : public WaitStrategyInterface {
 public:
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence) override;
  int64_t WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) override;
  void SignalAllWhenBlocking() override {}
};

// Blocking for 0, sleeping for 1, yielding for 2, busy-spin for 3, null otherwise.
WaitStrategyInterface* CreateWaitStrategy(WaitStrategyOption option);

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_WAITSTRATEGY_H_
