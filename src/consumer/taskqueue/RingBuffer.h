// The task queue's ring: a fixed array of preallocated slots numbered by ever-growing
// sequences (slot of s = s & mask), the published cursor, and the claim and wait strategies
// (owned). A producer claims a sequence, fills its slot, then publishes it by storing the
// cursor (release) and waking the dispatcher; the dispatcher reads the cursor (acquire)
// before the slot. Producers must be serialised by the caller (single-threaded claims).
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_RINGBUFFER_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_RINGBUFFER_H_

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "consumer/taskqueue/ClaimStrategy.h"
#include "consumer/taskqueue/Sequence.h"
#include "consumer/taskqueue/SequenceBarrier.h"
#include "consumer/taskqueue/WaitStrategy.h"

namespace ostrevia {

template <typename T>
class EventFactoryInterface {
 public:
  virtual ~EventFactoryInterface() {}
  // An array of size slots (new[]); the ring owns it.
  virtual T* NewInstance(const int& size) const = 0;
};

template <typename T>
class EventTranslatorInterface {
 public:
  virtual ~EventTranslatorInterface() {}
  // Fills the slot of sequence; returns it.
  virtual T* TranslateTo(const int64_t& sequence, T* event) = 0;
};

class Sequencer {
 public:
  Sequencer(int bufferSize, ClaimStrategyOption claimOption, WaitStrategyOption waitOption);
  virtual ~Sequencer();
  Sequencer(const Sequencer&) = delete;
  Sequencer& operator=(const Sequencer&) = delete;

  // The sequences a claim must not lap (not owned); set once before the first claim.
  void set_gating_sequences(const std::vector<Sequence*>& sequences) { m_gatingSequences = sequences; }
  // A barrier over this ring's cursor and wait strategy; the caller owns it.
  ProcessingSequenceBarrier* NewBarrier(const std::vector<Sequence*>& dependents);

  int GetBufferSize() const { return m_bufferSize; }
  int64_t GetCursor() const { return m_cursor.sequence(); }
  Sequence* cursor() { return &m_cursor; }
  WaitStrategyInterface* wait_strategy() { return m_waitStrategy; }

  bool HasAvalaibleCapacity() { return m_claimStrategy->HasAvalaibleCapacity(m_gatingSequences); }
  // Claims the next sequence, waiting (yielding) until its slot has been handed on.
  int64_t Next() { return m_claimStrategy->IncrementAndGet(m_gatingSequences); }
  // Makes sequence visible to the dispatcher and wakes it.
  void Publish(int64_t sequence);

 protected:
  int m_bufferSize;
  Sequence m_cursor;  // the highest published sequence
  std::vector<Sequence*> m_gatingSequences;
  ClaimStrategyInterface* m_claimStrategy;  // owned
  WaitStrategyInterface* m_waitStrategy;    // owned
};

template <typename T>
class RingBuffer : public Sequencer {
 public:
  // bufferSize must be a power of two.
  RingBuffer(const EventFactoryInterface<T>& factory, int bufferSize, ClaimStrategyOption claimOption,
             WaitStrategyOption waitOption)
      : Sequencer(bufferSize, claimOption, waitOption),
        m_mask(bufferSize - 1),
        m_events(factory.NewInstance(bufferSize)) {
    if (bufferSize <= 0 || (bufferSize & (bufferSize - 1)) != 0) {
      delete[] m_events;
      throw std::invalid_argument("ring buffer size must be a power of two");
    }
  }
  ~RingBuffer() override { delete[] m_events; }

  T* Get(int64_t sequence) { return &m_events[sequence & m_mask]; }

 private:
  int m_mask;
  T* m_events;  // owned, m_bufferSize slots
};

// Claims, fills through a translator and publishes one slot.
template <typename T>
class EventPublisher {
 public:
  explicit EventPublisher(RingBuffer<T>* ringBuffer) : m_ringBuffer(ringBuffer) {}

  void PublishEvent(EventTranslatorInterface<T>* translator) {
    const int64_t sequence = m_ringBuffer->Next();
    translator->TranslateTo(sequence, m_ringBuffer->Get(sequence));
    m_ringBuffer->Publish(sequence);
  }

 private:
  RingBuffer<T>* m_ringBuffer;  // not owned
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_RINGBUFFER_H_
