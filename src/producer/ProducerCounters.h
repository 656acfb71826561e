// The counters behind ProducerStats (include/ProducerStats.h), one per producer. Counts are
// atomics; the latencies go into per-broker histograms of log-spaced buckets, one per
// WINDOW_SLOT_SECONDS slot of a WINDOW_SLOTS ring, so that the last minute's percentiles come
// from a fixed amount of memory whatever the send rate. m_mutex guards the broker table (a
// leaf, held for one bucket increment or one read).
#ifndef OSTREVIA_PRODUCER_PRODUCERCOUNTERS_H_
#define OSTREVIA_PRODUCER_PRODUCERCOUNTERS_H_

#include <array>
#include <deque>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "ProducerStats.h"

namespace ostrevia {

class ProducerCounters {
 public:
  static constexpr int WINDOW_SLOTS = 12;
  static constexpr int WINDOW_SLOT_SECONDS = 5;  // 12 x 5 s: the last minute
  // Bucket b holds latencies up to 2^(b / 4) microseconds, a quarter octave (19 %) apart;
  // the last one everything longer (beyond about an hour).
  static constexpr int BUCKETS = 128;

  typedef std::chrono::steady_clock Clock;

  void sendBegan() { m_inFlight.fetch_add(1, std::memory_order_relaxed); }
  // A send ended; timedOut only with !succeeded.
  void sendEnded(bool succeeded, bool timedOut);
  void attemptRetried() { m_retried.fetch_add(1, std::memory_order_relaxed); }
  // One attempt the broker answered, `took` after its request went out.
  void answered(const std::string& brokerName, Clock::duration took) { answered(brokerName, took, Clock::now()); }
  void answered(const std::string& brokerName, Clock::duration took, Clock::time_point now);

  // Send tracing: while on, each send that succeeded leaves its broker and attempt count under
  // its message id, for takeSendTrace; at most TRACE_CAPACITY wait (the oldest go first).
  static constexpr size_t TRACE_CAPACITY = 4096;
  void setTracing(bool on);
  bool tracing() const { return m_tracing.load(std::memory_order_relaxed); }
  void traced(const std::string& msgId, const std::string& brokerName, int attempts);
  // The record of msgId, removed; false when there is none.
  bool takeSendTrace(const std::string& msgId, std::string& brokerName, int& attempts);

  ProducerStats snapshot() { return snapshot(Clock::now()); }
  ProducerStats snapshot(Clock::time_point now);

  // The bucket of a latency in microseconds, and the upper bound of a bucket (ms).
  static int bucketOf(int64_t micros);
  static double bucketUpperMillis(int bucket);

 private:
  struct Slot {
    int64_t epoch = -1;  // which WINDOW_SLOT_SECONDS period it counts; -1: empty
    std::array<uint32_t, BUCKETS> counts{};
  };
  struct Broker {
    std::array<Slot, WINDOW_SLOTS> slots;
  };

  std::atomic<int64_t> m_succeeded{0};
  std::atomic<int64_t> m_failed{0};
  std::atomic<int64_t> m_retried{0};
  std::atomic<int64_t> m_timedOut{0};
  std::atomic<int64_t> m_inFlight{0};
  std::mutex m_mutex;
  std::map<std::string, Broker> m_brokers;  // guarded by m_mutex

  struct Trace {
    std::string brokerName;
    int attempts;
  };
  std::atomic<bool> m_tracing{false};
  std::mutex m_traceMutex;  // a leaf: guards the two below
  std::map<std::string, Trace> m_traces;
  std::deque<std::string> m_traceOrder;  // oldest first; may name records already taken
};

}  // namespace ostrevia

#endif  // OSTREVIA_PRODUCER_PRODUCERCOUNTERS_H_
