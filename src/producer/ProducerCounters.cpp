/*
 * Keeps a producer's send counts, recent answer latencies per broker and optional per-message
 * traces, and turns them into the statistics DefaultMQProducer returns. Outcomes go into relaxed
 * atomics, while answered() files each latency under its broker, time slot and bucket. snapshot()
 * merges the slots still inside the window and reads percentiles off the merged histogram. Traces
 * have their own mutex and wait until they are taken, pushed out by newer ones or cleared when
 * tracing is switched off.
 */
#include "producer/ProducerCounters.h"

#include <cmath>

#include "DefaultMQProducer.h"

namespace ostrevia {

namespace {

// Integer division numbers the five-second periods of the steady clock: 62 s gives epoch 12, which
// answered() puts in ring position 12 % 12 = 0.
int64_t epochOf(ProducerCounters::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() /
         ProducerCounters::WINDOW_SLOT_SECONDS;
}

}  // namespace

// For 1000 µs, 4 * log2 is about 39.9, so the bucket is 40, whose bound is 2^10 µs or 1.024 ms.
// Values of 1 or less, zero and negatives included, return early and never reach the logarithm.
int ProducerCounters::bucketOf(int64_t micros) {
  if (micros <= 1) return 0;
  // 4 * log2(micros), rounded up: the first bucket whose bound holds it.
  const int bucket = static_cast<int>(std::ceil(4.0 * std::log2(static_cast<double>(micros))));
  return bucket >= BUCKETS ? BUCKETS - 1 : bucket;
}

double ProducerCounters::bucketUpperMillis(int bucket) { return std::exp2(bucket / 4.0) / 1000.0; }

// Balances one sendBegan(). A timeout is counted in both m_failed and m_timedOut, so the two must
// not be added together.
void ProducerCounters::sendEnded(bool succeeded, bool timedOut) {
  m_inFlight.fetch_sub(1, std::memory_order_relaxed);
  if (succeeded) {
    m_succeeded.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  m_failed.fetch_add(1, std::memory_order_relaxed);
  if (timedOut) m_timedOut.fetch_add(1, std::memory_order_relaxed);
}

void ProducerCounters::answered(const std::string& brokerName, Clock::duration took, Clock::time_point now) {
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  const int bucket = bucketOf(micros);
  const int64_t epoch = epochOf(now);
  std::lock_guard<std::mutex> lock(m_mutex);
  Slot& slot = m_brokers[brokerName].slots[static_cast<size_t>(epoch % WINDOW_SLOTS)];
  // Epochs 0 and 12 share a position, so a differing epoch means the counts belong to another
  // period and must be cleared before this one is added.
  if (slot.epoch != epoch) {
    slot.epoch = epoch;
    slot.counts.fill(0);
  }
  ++slot.counts[static_cast<size_t>(bucket)];
}

ProducerStats ProducerCounters::snapshot(Clock::time_point now) {
  ProducerStats stats;
  // Each counter is loaded on its own, so under concurrent sends the totals need not describe one
  // single instant.
  stats.succeeded = m_succeeded.load(std::memory_order_relaxed);
  stats.failed = m_failed.load(std::memory_order_relaxed);
  stats.retried = m_retried.load(std::memory_order_relaxed);
  stats.timedOut = m_timedOut.load(std::memory_order_relaxed);
  stats.inFlight = m_inFlight.load(std::memory_order_relaxed);
  const int64_t epoch = epochOf(now);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_brokers.begin(); it != m_brokers.end();) {
    std::array<uint64_t, BUCKETS> merged{};
    uint64_t total = 0;
    for (const Slot& slot : it->second.slots) {
      // Slots are cleared only when written again, so an idle broker keeps old counts; the epoch
      // check leaves them out. At epoch 20, slots 9 to 20 count.
      if (slot.epoch < 0 || slot.epoch > epoch || epoch - slot.epoch >= WINDOW_SLOTS) continue;
      for (int b = 0; b < BUCKETS; ++b) {
        merged[static_cast<size_t>(b)] += slot.counts[static_cast<size_t>(b)];
        total += slot.counts[static_cast<size_t>(b)];
      }
    }
    if (total == 0) {
      it = m_brokers.erase(it);  // nothing within the window: the broker leaves the table
      continue;
    }
    BrokerSendLatency latency;
    latency.brokerName = it->first;
    latency.samples = static_cast<int64_t>(total);
    // The bound of the bucket holding the sample of that rank (at most 19 % above the true value).
    const uint64_t rank50 = (total + 1) / 2;
    // With 200 samples the ranks are 100 and 198; below 100 samples rank99 is the total, so p99
    // comes from the slowest sample's bucket. rank50 never exceeds rank99, so the break below
    // cannot skip p50.
    const uint64_t rank99 = total - total / 100;
    uint64_t seen = 0;
    bool have50 = false;
    for (int b = 0; b < BUCKETS; ++b) {
      seen += merged[static_cast<size_t>(b)];
      if (!have50 && seen >= rank50) {
        latency.p50Millis = bucketUpperMillis(b);
        have50 = true;
      }
      if (seen >= rank99) {
        latency.p99Millis = bucketUpperMillis(b);
        break;
      }
    }
    stats.brokers.push_back(latency);
    ++it;
  }
  return stats;
}

void ProducerCounters::setTracing(bool on) {
  m_tracing.store(on, std::memory_order_relaxed);
  if (on) return;
  std::lock_guard<std::mutex> lock(m_traceMutex);
  m_traces.clear();
  m_traceOrder.clear();
}

void ProducerCounters::traced(const std::string& msgId, const std::string& brokerName, int attempts) {
  if (!tracing() || msgId.empty()) return;
  std::lock_guard<std::mutex> lock(m_traceMutex);
  m_traces[msgId] = Trace{brokerName, attempts};
  m_traceOrder.push_back(msgId);
  while (m_traceOrder.size() > TRACE_CAPACITY) {
    // The id may already have been taken, in which case this erase does nothing.
    m_traces.erase(m_traceOrder.front());
    m_traceOrder.pop_front();
  }
}

bool ProducerCounters::takeSendTrace(const std::string& msgId, std::string& brokerName, int& attempts) {
  std::lock_guard<std::mutex> lock(m_traceMutex);
  auto it = m_traces.find(msgId);
  if (it == m_traces.end()) return false;
  brokerName = it->second.brokerName;
  attempts = it->second.attempts;
  m_traces.erase(it);
  // Its place in m_traceOrder goes when the order reaches it; bounded by the capacity anyway.
  if (m_traceOrder.size() > 2 * m_traces.size() + 64) {
    // With 10 records left, this runs once the order holds more than 84 ids, and keeps the
    // survivors oldest first.
    std::deque<std::string> kept;
    for (const std::string& id : m_traceOrder) {
      if (m_traces.count(id) != 0) kept.push_back(id);
    }
    m_traceOrder.swap(kept);
  }
  return true;
}

ProducerStats DefaultMQProducer::getStats() { return m_counters->snapshot(); }

void DefaultMQProducer::setSendTracing(bool on) { m_counters->setTracing(on); }

bool DefaultMQProducer::takeSendTrace(const std::string& msgId, std::string& brokerName, int& attempts) {
  return m_counters->takeSendTrace(msgId, brokerName, attempts);
}

}  // namespace ostrevia
