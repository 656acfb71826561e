// How producers claim ring sequences. The task queue serialises its producers with its own
// mutex, so the only strategy is single-threaded: plain counters, touched by one producer at
// a time, never by the dispatcher. A claim never laps the slowest gating sequence (the
// dispatcher's progress): it yields until that slot has been handed on.
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_CLAIMSTRATEGY_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_CLAIMSTRATEGY_H_

#include <cstdint>
#include <vector>

#include "consumer/taskqueue/Sequence.h"

namespace ostrevia {

enum ClaimStrategyOption {
  kSingleThreadedStrategy = 0,
};

class ClaimStrategyInterface {
 public:
  virtual ~ClaimStrategyInterface() {}
  // Whether the next claim would find its slot handed on already.
  virtual bool HasAvalaibleCapacity(const std::vector<Sequence*>& dependents) = 0;
  virtual int64_t IncrementAndGet(const std::vector<Sequence*>& dependents) = 0;
  virtual int64_t IncrementAndGet(int delta, const std::vector<Sequence*>& dependents) = 0;
  virtual void SetSequence(int64_t sequence, const std::vector<Sequence*>& dependents) = 0;
  virtual void SerialisePublishing(int64_t sequence, const Sequence& cursor, int64_t batchSize) = 0;
};

class SingleThreadedStrategy : public ClaimStrategyInterface {
 public:
  explicit SingleThreadedStrategy(int bufferSize);
  SingleThreadedStrategy(const SingleThreadedStrategy&) = delete;
  SingleThreadedStrategy& operator=(const SingleThreadedStrategy&) = delete;

  bool HasAvalaibleCapacity(const std::vector<Sequence*>& dependents) override;
  int64_t IncrementAndGet(const std::vector<Sequence*>& dependents) override;
  int64_t IncrementAndGet(int delta, const std::vector<Sequence*>& dependents) override;
  void SetSequence(int64_t sequence, const std::vector<Sequence*>& dependents) override;
  // Nothing to serialise with one producer at a time.
  void SerialisePublishing(int64_t, const Sequence&, int64_t) override {}

 private:
  struct alignas(64) PaddedLong {
    int64_t value;
  };

  // Yields until the slot of sequence has been handed on by every dependent.
  void WaitForFreeSlotAt(int64_t sequence, const std::vector<Sequence*>& dependents);

  int m_bufferSize;
  PaddedLong m_sequence;                // the last claimed sequence
  PaddedLong m_minGatingSequence;       // cached minimum of the gating sequences
};

// A SingleThreadedStrategy for option 0, null for any other value.
ClaimStrategyInterface* CreateClaimStrategy(ClaimStrategyOption option, int bufferSize);

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_CLAIMSTRATEGY_H_
