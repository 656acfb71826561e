/*
 * Hands out ring sequences from a plain counter and holds each claim back until its slot is free.
 * Claims compare a wrap point, the sequence minus the buffer size, with a cached minimum of the
 * gating sequences, and reread those only when the cache is too low. Nothing here is synchronised,
 * so callers must take turns.
 */
#include "consumer/taskqueue/ClaimStrategy.h"

#include <thread>

namespace ostrevia {

SingleThreadedStrategy::SingleThreadedStrategy(int bufferSize)
    : m_bufferSize(bufferSize), m_sequence{kInitialCursorValue}, m_minGatingSequence{kInitialCursorValue} {}

bool SingleThreadedStrategy::HasAvalaibleCapacity(const std::vector<Sequence*>& dependents) {
  const int64_t wrapPoint = (m_sequence.value + 1) - m_bufferSize;
  // With 1024 slots and 1023 claimed last, the next claim is 1024 and the wrap point 0, so the
  // minimum must have reached 0. As the dispatcher's sequence only grows, a stale cache costs a
  // reread, not a lapped slot.
  if (wrapPoint > m_minGatingSequence.value) {
    m_minGatingSequence.value = GetMinimumSequence(dependents);
    return wrapPoint <= m_minGatingSequence.value;
  }
  return true;
}

int64_t SingleThreadedStrategy::IncrementAndGet(const std::vector<Sequence*>& dependents) {
  const int64_t next = m_sequence.value + 1;
  m_sequence.value = next;
  WaitForFreeSlotAt(next, dependents);
  return next;
}

int64_t SingleThreadedStrategy::IncrementAndGet(int delta, const std::vector<Sequence*>& dependents) {
  const int64_t next = m_sequence.value + delta;
  m_sequence.value = next;
  WaitForFreeSlotAt(next, dependents);
  return next;
}

void SingleThreadedStrategy::SetSequence(int64_t sequence, const std::vector<Sequence*>& dependents) {
  m_sequence.value = sequence;
  WaitForFreeSlotAt(sequence, dependents);
}

void SingleThreadedStrategy::WaitForFreeSlotAt(int64_t sequence, const std::vector<Sequence*>& dependents) {
  const int64_t wrapPoint = sequence - m_bufferSize;
  // The cached minimum lets claims skip reading the gating sequences until the ring wraps.
  if (wrapPoint > m_minGatingSequence.value) {
    int64_t minSequence;
    // Ends only when the dependents advance; an empty list gives the largest int64, so there is no
    // wait.
    while (wrapPoint > (minSequence = GetMinimumSequence(dependents))) {
      std::this_thread::yield();
    }
    m_minGatingSequence.value = minSequence;
  }
}

ClaimStrategyInterface* CreateClaimStrategy(ClaimStrategyOption option, int bufferSize) {
  switch (option) {
    case kSingleThreadedStrategy:
      return new SingleThreadedStrategy(bufferSize);
    default:
      return nullptr;
  }
}

}  // namespace ostrevia
