// One counter of the task queue's ring: the producers' cursor, a claim counter or the
// dispatcher's progress. Each sits alone in a 64-byte cache line so that the producer's and
// the dispatcher's writes never share one. The writer stores with release ordering and
// readers load with acquire ordering, so whatever the writer wrote before a store (a slot's
// task) is visible to a reader that sees the new value.
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_SEQUENCE_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_SEQUENCE_H_

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

namespace ostrevia {

// Nothing claimed, published or handed on yet.
const int64_t kInitialCursorValue = -1;

class alignas(64) Sequence {
 public:
  explicit Sequence(int64_t initial = kInitialCursorValue) : m_value(initial) {}
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  int64_t sequence() const { return m_value.load(std::memory_order_acquire); }
  void set_sequence(int64_t value) { m_value.store(value, std::memory_order_release); }
  int64_t IncrementAndGet(int64_t delta) { return m_value.fetch_add(delta, std::memory_order_acq_rel) + delta; }

 private:
  // Alone on its cache line, so that cursors of different threads do not share one.
  alignas(64) std::atomic<int64_t> m_value;
};

// The smallest of the sequences; the largest int64 for an empty list.
inline int64_t GetMinimumSequence(const std::vector<Sequence*>& sequences) {
  int64_t minimum = std::numeric_limits<int64_t>::max();
  for (const Sequence* s : sequences) {
    const int64_t value = s->sequence();
    if (value < minimum) minimum = value;
  }
  return minimum;
}

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_SEQUENCE_H_
