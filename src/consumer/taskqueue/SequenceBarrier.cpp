/*
 * Forwards waits to the wait strategy with the ring's cursor, the dependents and the barrier
 * itself, through which the strategy can see an alert. An alert stays set until ClearAlert, so
 * repeated checks keep throwing.
 */
#include "consumer/taskqueue/SequenceBarrier.h"

#include "consumer/taskqueue/WaitStrategy.h"

namespace ostrevia {

ProcessingSequenceBarrier::ProcessingSequenceBarrier(WaitStrategyInterface* waitStrategy, Sequence* cursor,
                                                     const std::vector<Sequence*>& dependents)
    : m_waitStrategy(waitStrategy), m_cursor(cursor), m_dependents(dependents), m_alerted(false) {}

int64_t ProcessingSequenceBarrier::WaitFor(int64_t sequence) {
  return m_waitStrategy->WaitFor(m_dependents, *m_cursor, *this, sequence);
}

int64_t ProcessingSequenceBarrier::WaitFor(int64_t sequence, int64_t timeoutMicros) {
  return m_waitStrategy->WaitFor(m_dependents, *m_cursor, *this, sequence, timeoutMicros);
}

void ProcessingSequenceBarrier::Alert() {
  // Set before the signal, so a waiter woken by it can find the alert already raised.
  m_alerted.store(true, std::memory_order_release);
  // Wake a blocked waiter now rather than at the end of its time-out.
  m_waitStrategy->SignalAllWhenBlocking();
}

void ProcessingSequenceBarrier::CheckAlert() const {
  if (IsAlerted()) {
    throw AlertException();
  }
}

}  // namespace ostrevia
