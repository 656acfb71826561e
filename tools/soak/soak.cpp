// A long run of one producer and one push consumer in this process against a running local
// broker: sends at a steady rate, consumes everything, and samples this process's resident
// set, open descriptors and threads from /proc at a fixed interval. Fails (exit status 1)
// when, after the warm-up, the resident set grows by more than the allowed share or the
// descriptor or thread count grows, or when a message the broker acknowledged was never
// consumed. tools/soak.sh builds it, starts the broker and runs it.
//
// Threads: main (start, sampling, drain, verdict), the sender threads (paced synchronous
// sends), and the library's own threads (the listener runs on the consume threads). The
// per-message tables are fixed-size arrays of atomics sized at start, so the bookkeeping
// itself does not grow the resident set while the run goes on.
//
// usage: ostrevia-soak --namesrv HOST:PORT --topic TOPIC [--seconds S] [--rate N]
//                      [--body-size B] [--senders N] [--sample-seconds S] [--warmup-seconds S]
//                      [--rss-growth-percent P] [--drain-seconds S]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQProducer.h"
#include "DefaultMQPushConsumer.h"
#include "MQMessage.h"
#include "MQMessageExt.h"
#include "MQMessageListener.h"
#include "ProcessStats.h"
#include "SendResult.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace ostrevia;

const char* BODY_PREFIX = "soak:";

struct Settings {
  std::string nameServer;
  std::string topic;
  double seconds = 600;
  int rate = 2000;
  std::size_t bodySize = 256;
  int senders = 2;
  double sampleSeconds = 10;
  double warmupSeconds = -1;  // below 0: the first minute, or 30 % of a shorter run
  double rssGrowthPercent = 10;
  double drainSeconds = 60;
};

void usage() {
  std::fprintf(stderr,
               "usage: ostrevia-soak --namesrv HOST:PORT --topic TOPIC [--seconds S] [--rate N]\n"
               "         [--body-size B] [--senders N] [--sample-seconds S] [--warmup-seconds S]\n"
               "         [--rss-growth-percent P] [--drain-seconds S]\n");
}

bool parse(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (arg == "--namesrv") {
      s.nameServer = value;
    } else if (arg == "--topic") {
      s.topic = value;
    } else if (arg == "--seconds") {
      s.seconds = std::atof(value.c_str());
    } else if (arg == "--rate") {
      s.rate = std::atoi(value.c_str());
    } else if (arg == "--body-size") {
      s.bodySize = static_cast<std::size_t>(std::atol(value.c_str()));
    } else if (arg == "--senders") {
      s.senders = std::atoi(value.c_str());
    } else if (arg == "--sample-seconds") {
      s.sampleSeconds = std::atof(value.c_str());
    } else if (arg == "--warmup-seconds") {
      s.warmupSeconds = std::atof(value.c_str());
    } else if (arg == "--rss-growth-percent") {
      s.rssGrowthPercent = std::atof(value.c_str());
    } else if (arg == "--drain-seconds") {
      s.drainSeconds = std::atof(value.c_str());
    } else {
      return false;
    }
  }
  if (s.nameServer.empty() || s.topic.empty() || s.seconds <= 0 || s.rate <= 0 || s.senders <= 0 ||
      s.sampleSeconds <= 0 || s.bodySize < 32) {
    return false;
  }
  if (s.warmupSeconds < 0) s.warmupSeconds = std::min(60.0, 0.3 * s.seconds);
  return true;
}

struct Sample {
  double at = 0;  // seconds since the clients started
  long rssKiB = 0;
  long fds = 0;
  long threads = 0;
  long sent = 0;
  long consumed = 0;
};

using test::rssKiB;
using test::countEntries;

// What happened to each message, by its sequence number.
class Ledger {
 public:
  explicit Ledger(std::size_t capacity)
      : m_capacity(capacity), m_acked(new std::atomic<std::uint8_t>[capacity]),
        m_consumed(new std::atomic<std::uint8_t>[capacity]) {
    // Touch every page now, so that filling the tables later does not count as growth.
    for (std::size_t i = 0; i < capacity; ++i) {
      m_acked[i].store(0, std::memory_order_relaxed);
      m_consumed[i].store(0, std::memory_order_relaxed);
    }
  }

  std::size_t capacity() const { return m_capacity; }
  // The next sequence number to send, or -1 when the tables are full.
  long claim() {
    long seq = m_next.fetch_add(1);
    return seq < static_cast<long>(m_capacity) ? seq : -1;
  }
  long claimed() const { return std::min<long>(m_next.load(), static_cast<long>(m_capacity)); }

  void acked(long seq) {
    m_acked[seq].store(1);
    m_ackedCount.fetch_add(1);
  }
  void consumed(long seq) {
    std::uint8_t before = m_consumed[seq].load();
    // Saturates at 255 deliveries; duplicates beyond that are still counted as duplicates.
    while (before < 255 && !m_consumed[seq].compare_exchange_weak(before, before + 1)) {
    }
    if (before == 0) m_uniqueConsumed.fetch_add(1);
    m_deliveries.fetch_add(1);
  }
  void foreign() { m_foreign.fetch_add(1); }

  long ackedCount() const { return m_ackedCount.load(); }
  long uniqueConsumed() const { return m_uniqueConsumed.load(); }
  long deliveries() const { return m_deliveries.load(); }
  long foreignCount() const { return m_foreign.load(); }

  // Acknowledged by the broker and never handed to the listener.
  long missing() const {
    long n = 0;
    long end = claimed();
    for (long i = 0; i < end; ++i) {
      if (m_acked[i].load() != 0 && m_consumed[i].load() == 0) ++n;
    }
    return n;
  }

 private:
  std::size_t m_capacity;
  std::unique_ptr<std::atomic<std::uint8_t>[]> m_acked;
  std::unique_ptr<std::atomic<std::uint8_t>[]> m_consumed;
  std::atomic<long> m_next{0};
  std::atomic<long> m_ackedCount{0};
  std::atomic<long> m_uniqueConsumed{0};
  std::atomic<long> m_deliveries{0};
  std::atomic<long> m_foreign{0};
};

class CountingListener : public MessageListenerConcurrently {
 public:
  explicit CountingListener(Ledger& ledger) : m_ledger(ledger) {}

  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    for (const MQMessageExt& msg : msgs) {
      const std::string& body = msg.getBody();
      std::size_t prefix = std::strlen(BODY_PREFIX);
      char* end = nullptr;
      long seq = -1;
      if (body.compare(0, prefix, BODY_PREFIX) == 0) seq = std::strtol(body.c_str() + prefix, &end, 10);
      if (seq < 0 || seq >= static_cast<long>(m_ledger.capacity()) || end == nullptr || *end != ':') {
        m_ledger.foreign();
      } else {
        m_ledger.consumed(seq);
      }
    }
    return CONSUME_SUCCESS;
  }

 private:
  Ledger& m_ledger;
};

struct SendCounters {
  std::atomic<long> failed{0};
  std::atomic<long> notOk{0};
  std::atomic<long> lateResets{0};
};

// One sender's share of the rate, on an absolute schedule; after falling more than a second
// behind it starts a new schedule rather than sending a burst.
void sendLoop(DefaultMQProducer& producer, const Settings& s, Ledger& ledger, SendCounters& counters,
              const std::atomic<bool>& stop, const std::string& padding) {
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(s.senders) / s.rate));
  Clock::time_point next = Clock::now();
  while (!stop.load()) {
    Clock::time_point now = Clock::now();
    if (now < next) {
      std::this_thread::sleep_for(next - now);
      continue;
    }
    if (now - next > std::chrono::seconds(1)) {
      counters.lateResets.fetch_add(1);
      next = now;
    }
    next += period;
    long seq = ledger.claim();
    if (seq < 0) break;
    std::string body = BODY_PREFIX + std::to_string(seq) + ":";
    body += padding.substr(0, s.bodySize > body.size() ? s.bodySize - body.size() : 0);
    MQMessage msg(s.topic, "soak", body);
    try {
      SendResult result = producer.send(msg);
      if (result.getSendStatus() == SEND_OK) {
        ledger.acked(seq);
      } else {
        counters.notOk.fetch_add(1);
      }
    } catch (const std::exception& e) {
      if (counters.failed.fetch_add(1) < 5) std::fprintf(stderr, "soak: send %ld failed: %s\n", seq, e.what());
    }
  }
}

Sample takeSample(Clock::time_point start, const Ledger& ledger) {
  Sample sample;
  sample.at = std::chrono::duration<double>(Clock::now() - start).count();
  sample.rssKiB = rssKiB();
  sample.fds = countEntries("/proc/self/fd");
  sample.threads = countEntries("/proc/self/task");
  sample.sent = ledger.ackedCount();
  sample.consumed = ledger.uniqueConsumed();
  std::printf("sample t=%.0fs rss_kib=%ld fds=%ld threads=%ld acked=%ld consumed=%ld\n", sample.at, sample.rssKiB,
              sample.fds, sample.threads, sample.sent, sample.consumed);
  std::fflush(stdout);
  return sample;
}

int run(const Settings& s) {
  // Room for the whole run at the set rate, and a margin.
  Ledger ledger(static_cast<std::size_t>(s.rate * (s.seconds + 5) * 1.1) + 1000);
  CountingListener listener(ledger);
  const std::string padding(s.bodySize, 'x');
  const std::string tag = std::to_string(getpid());

  DefaultMQPushConsumer consumer("soak_consumer_" + tag);
  consumer.setNamesrvAddr(s.nameServer);
  consumer.setInstanceName("soak_consumer_" + tag);
  // A fresh topic and group: start from the first message, so nothing sent before the first
  // rebalance is skipped.
  consumer.setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
  consumer.subscribe(s.topic, "*");
  consumer.registerMessageListener(&listener);
  consumer.setLogLevel(3);  // warnings and worse: the log is for when the run fails

  DefaultMQProducer producer("soak_producer_" + tag);
  producer.setNamesrvAddr(s.nameServer);
  producer.setInstanceName("soak_producer_" + tag);

  consumer.start();
  producer.start();
  std::printf("soak: rate=%d/s body=%zu B senders=%d seconds=%.0f warmup=%.0f s sample=%.0f s\n", s.rate, s.bodySize,
              s.senders, s.seconds, s.warmupSeconds, s.sampleSeconds);
  std::fflush(stdout);

  const Clock::time_point start = Clock::now();
  SendCounters counters;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < s.senders; ++i) {
    senders.emplace_back([&] { sendLoop(producer, s, ledger, counters, stop, padding); });
  }

  std::vector<Sample> samples;
  const auto interval = std::chrono::duration<double>(s.sampleSeconds);
  const auto total = std::chrono::duration<double>(s.seconds);
  for (int k = 0;; ++k) {
    Clock::time_point due = start + std::chrono::duration_cast<Clock::duration>(interval * k);
    if (due > start + std::chrono::duration_cast<Clock::duration>(total)) break;
    std::this_thread::sleep_until(due);
    samples.push_back(takeSample(start, ledger));
  }
  stop = true;
  for (auto& t : senders) t.join();

  // Everything the broker took must arrive; the consumer is a few pulls behind at most.
  const Clock::time_point drainEnd =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.drainSeconds));
  long missing = ledger.missing();
  while (missing > 0 && Clock::now() < drainEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    missing = ledger.missing();
  }

  std::vector<std::string> failures;
  try {
    producer.shutdown();
    consumer.shutdown();
  } catch (const std::exception& e) {
    failures.push_back(std::string("shutdown threw: ") + e.what());
  }

  // The first sample at or after the warm-up is the baseline; the last sample is the end.
  const Sample* baseline = nullptr;
  for (const Sample& sample : samples) {
    if (sample.at + 0.5 >= s.warmupSeconds) {
      baseline = &sample;
      break;
    }
  }
  const Sample& last = samples.back();
  if (baseline == nullptr || baseline == &last) {
    failures.push_back("the run is too short for a sample after the warm-up and a later one");
  } else {
    double growth = 100.0 * static_cast<double>(last.rssKiB - baseline->rssKiB) / static_cast<double>(baseline->rssKiB);
    std::printf("soak: start rss_kib=%ld fds=%ld threads=%ld; after warm-up (t=%.0fs) rss_kib=%ld fds=%ld threads=%ld;"
                " end (t=%.0fs) rss_kib=%ld (%+.1f %%) fds=%ld threads=%ld\n",
                samples.front().rssKiB, samples.front().fds, samples.front().threads, baseline->at, baseline->rssKiB,
                baseline->fds, baseline->threads, last.at, last.rssKiB, growth, last.fds, last.threads);
    if (growth > s.rssGrowthPercent) {
      failures.push_back("resident set grew by " + std::to_string(growth) + " % after the warm-up");
    }
    if (last.fds > baseline->fds) {
      failures.push_back("open descriptors grew from " + std::to_string(baseline->fds) + " to " +
                         std::to_string(last.fds));
    }
    if (last.threads > baseline->threads) {
      failures.push_back("threads grew from " + std::to_string(baseline->threads) + " to " +
                         std::to_string(last.threads));
    }
  }

  long acked = ledger.ackedCount();
  long elapsed = std::max(1L, static_cast<long>(last.at));
  std::printf("soak: acked=%ld (%.0f/s) consumed=%ld missing=%ld duplicates=%ld foreign=%ld send_failures=%ld"
              " send_not_ok=%ld schedule_resets=%ld\n",
              acked, static_cast<double>(last.sent) / static_cast<double>(elapsed), ledger.uniqueConsumed(), missing,
              ledger.deliveries() - ledger.uniqueConsumed(), ledger.foreignCount(), counters.failed.load(),
              counters.notOk.load(), counters.lateResets.load());
  if (missing > 0) failures.push_back(std::to_string(missing) + " acknowledged messages were never consumed");
  if (acked == 0) failures.push_back("no send was acknowledged");

  if (failures.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  for (const std::string& failure : failures) std::printf("soak: FAIL: %s\n", failure.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse(argc, argv, settings)) {
    usage();
    return 2;
  }
  try {
    int status = run(settings);
    std::fflush(stdout);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
