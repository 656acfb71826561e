/*
 * Waits until a sequence becomes available, either asleep on a condition variable or by polling
 * with a back-off. Progress is read from the cursor, or from the slowest dependent when there are
 * dependents, and the answer may lie beyond the requested sequence. The polling strategies differ
 * only in the back-off they hand to spinFor; the blocking one first waits for the cursor, then
 * polls the dependents. A publisher must advance the cursor before calling SignalAllWhenBlocking,
 * or the woken waiter sees the old value and sleeps again.
 */
#include "consumer/taskqueue/WaitStrategy.h"

#include <chrono>
#include <thread>

#include "consumer/taskqueue/SequenceBarrier.h"

namespace ostrevia {

namespace {

typedef std::chrono::steady_clock Clock;

// With dependents at 7 and 4 and the cursor at 9 the answer is 4; the cursor counts only when the
// list is empty.
int64_t observed(const std::vector<Sequence*>& dependents, const Sequence& cursor) {
  return dependents.empty() ? cursor.sequence() : GetMinimumSequence(dependents);
}

// The spinning strategies share this loop: check, then back off as the strategy says.
// A negative timeout waits without limit.
template <typename BackOff>
int64_t spinFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros,
                BackOff backOff) {
  const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeoutMicros < 0 ? 0 : timeoutMicros);
  int64_t available;
  // The sequence is read before the alert and the deadline, so a sequence already reached is
  // returned even under an alert, and a timeout of 0 still gets one look.
  while ((available = observed(dependents, cursor)) < sequence) {
    barrier.CheckAlert();
    if (timeoutMicros >= 0 && Clock::now() >= deadline) {
      break;
    }
    backOff();
  }
  return available;
}

}  // namespace

int64_t BlockingStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence) {
  int64_t available = cursor.sequence();
  if (available < sequence) {
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    // Read again under the mutex: a publish and its notify between the unlocked check and the lock
    // would otherwise be missed, leaving this thread asleep.
    while ((available = cursor.sequence()) < sequence) {
      barrier.CheckAlert();
      // An alert is noticed only after a wake-up, so raising one must be followed by
      // SignalAllWhenBlocking.
      m_consumerNotifyCondition.wait(lock);
    }
  }
  if (!dependents.empty()) {
    while ((available = GetMinimumSequence(dependents)) < sequence) {
      barrier.CheckAlert();
      std::this_thread::yield();
    }
  }
  return available;
}

int64_t BlockingStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) {
  int64_t available = cursor.sequence();
  if (available < sequence) {
    // One deadline for the whole wait, so spurious wake-ups do not extend it.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(timeoutMicros);
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    while ((available = cursor.sequence()) < sequence) {
      barrier.CheckAlert();
      if (m_consumerNotifyCondition.wait_until(lock, deadline) == std::cv_status::timeout) {
        // The cursor may have advanced just as the wait timed out, so this last read decides the
        // answer.
        available = cursor.sequence();
        break;
      }
    }
  }
  if (available >= sequence && !dependents.empty()) {
    return spinFor(dependents, cursor, barrier, sequence, timeoutMicros, [] { std::this_thread::yield(); });
  }
  return available;
}

void BlockingStrategy::SignalAllWhenBlocking() {
  // Holding the mutex keeps the notify from falling between a waiter's check of the cursor and its
  // wait.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_consumerNotifyCondition.notify_all();
}

namespace {

// From 200, the first 100 calls only count down, the next 100 also yield, and later ones sleep.
// spinFor takes the object by value, so each wait starts spinning afresh.
class SleepingBackOff {
 public:
  void operator()() {
    if (m_counter > 100) {
      --m_counter;
    } else if (m_counter > 0) {
      --m_counter;
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  int m_counter = 200;
};

class YieldingBackOff {
 public:
  void operator()() {
    if (m_counter > 0) {
      --m_counter;
    } else {
      std::this_thread::yield();
    }
  }

 private:
  int m_counter = 100;
};

}  // namespace

int64_t SleepingStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence) {
  // The -1 switches the deadline off: only reaching the sequence or an exception from CheckAlert
  // ends the wait.
  return spinFor(dependents, cursor, barrier, sequence, -1, SleepingBackOff());
}

int64_t SleepingStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) {
  return spinFor(dependents, cursor, barrier, sequence, timeoutMicros, SleepingBackOff());
}

int64_t YieldingStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence) {
  return spinFor(dependents, cursor, barrier, sequence, -1, YieldingBackOff());
}

int64_t YieldingStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) {
  return spinFor(dependents, cursor, barrier, sequence, timeoutMicros, YieldingBackOff());
}

int64_t BusySpinStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence) {
  return spinFor(dependents, cursor, barrier, sequence, -1, [] {});
}

int64_t BusySpinStrategy::WaitFor(const std::vector<Sequence*>& dependents, const Sequence& cursor,
                                  const SequenceBarrierInterface& barrier, int64_t sequence, int64_t timeoutMicros) {
  return spinFor(dependents, cursor, barrier, sequence, timeoutMicros, [] {});
}

// The caller owns the returned object and must be ready for null.
WaitStrategyInterface* CreateWaitStrategy(WaitStrategyOption option) {
  switch (option) {
    case kBlockingStrategy:
      return new BlockingStrategy();
    case kSleepingStrategy:
      return new SleepingStrategy();
    case kYieldingStrategy:
      return new YieldingStrategy();
    case kBusySpinStrategy:
      return new BusySpinStrategy();
    default:
      return nullptr;
  }
}

}  // namespace ostrevia
