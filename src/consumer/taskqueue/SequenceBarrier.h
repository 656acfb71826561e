// What the dispatcher waits on: the ring's cursor through a wait strategy, plus an alert
// flag that ends its waits when the queue closes. Alert() sets the flag and wakes blocked
// waiters at once, so a closing queue never waits out a dispatcher's time-out.
// Called from the dispatcher thread (waits) and the closing thread (Alert); the flag is atomic.
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_SEQUENCEBARRIER_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_SEQUENCEBARRIER_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include "consumer/taskqueue/Sequence.h"

namespace ostrevia {

class WaitStrategyInterface;

// Raised by CheckAlert() while the barrier is alerted.
class AlertException : public std::exception {
 public:
  const char* what() const noexcept override { return "sequence barrier alerted"; }
};

class SequenceBarrierInterface {
 public:
  virtual ~SequenceBarrierInterface() {}
  // The highest available sequence; below sequence only after a time-out (microseconds).
  virtual int64_t WaitFor(int64_t sequence) = 0;
  virtual int64_t WaitFor(int64_t sequence, int64_t timeoutMicros) = 0;
  virtual int64_t GetCursor() const = 0;
  virtual bool IsAlerted() const = 0;
  virtual void Alert() = 0;
  virtual void ClearAlert() = 0;
  virtual void CheckAlert() const = 0;
};

class ProcessingSequenceBarrier : public SequenceBarrierInterface {
 public:
  // Neither the wait strategy nor the cursor is owned; dependents are copied.
  ProcessingSequenceBarrier(WaitStrategyInterface* waitStrategy, Sequence* cursor,
                            const std::vector<Sequence*>& dependents);

  int64_t WaitFor(int64_t sequence) override;
  int64_t WaitFor(int64_t sequence, int64_t timeoutMicros) override;
  int64_t GetCursor() const override { return m_cursor->sequence(); }
  bool IsAlerted() const override { return m_alerted.load(std::memory_order_acquire); }
  void Alert() override;
  void ClearAlert() override { m_alerted.store(false, std::memory_order_release); }
  void CheckAlert() const override;

 private:
  WaitStrategyInterface* m_waitStrategy;  // not owned
  Sequence* m_cursor;                     // not owned
  std::vector<Sequence*> m_dependents;
  std::atomic<bool> m_alerted;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_SEQUENCEBARRIER_H_
