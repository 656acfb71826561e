/*
 * Builds and owns the two strategies behind a ring and ties its cursor to them: barriers wait on
 * that cursor, and publishing moves it.
 */
#include "consumer/taskqueue/RingBuffer.h"

namespace ostrevia {

Sequencer::Sequencer(int bufferSize, ClaimStrategyOption claimOption, WaitStrategyOption waitOption)
    : m_bufferSize(bufferSize),
      m_claimStrategy(CreateClaimStrategy(claimOption, bufferSize)),
      m_waitStrategy(CreateWaitStrategy(waitOption)) {
  if (m_claimStrategy == nullptr || m_waitStrategy == nullptr) {
    // A constructor that throws gets no destructor call, so whichever strategy was made is freed
    // here.
    delete m_claimStrategy;
    delete m_waitStrategy;
    throw std::invalid_argument("unknown claim or wait strategy");
  }
}

Sequencer::~Sequencer() {
  delete m_claimStrategy;
  delete m_waitStrategy;
}

ProcessingSequenceBarrier* Sequencer::NewBarrier(const std::vector<Sequence*>& dependents) {
  return new ProcessingSequenceBarrier(m_waitStrategy, &m_cursor, dependents);
}

void Sequencer::Publish(int64_t sequence) {
  m_claimStrategy->SerialisePublishing(sequence, m_cursor, 1);
  m_cursor.set_sequence(sequence);
  // Signalled after the cursor store, so a woken waiter can see the new sequence.
  m_waitStrategy->SignalAllWhenBlocking();
}

}  // namespace ostrevia
