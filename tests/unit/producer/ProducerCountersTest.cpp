/*
 * Drives ProducerCounters directly and reads the results back through snapshots, so no broker or
 * network is involved. Sends feed plain totals, while answers go to per-broker latency buckets in
 * a one-minute window. Times are passed in rather than waited for, which lets the tests jump past
 * the window. Send traces are a separate store: they are kept only while tracing is on, and taking
 * one removes it.
 */
#include "producer/ProducerCounters.h"

#include <chrono>

#include <gtest/gtest.h>

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProducerCountersTest, EndsAreCountedByKindAndInFlightFollowsBeginAndEnd) {
  ProducerCounters counters;
  for (int i = 0; i < 3; ++i) counters.sendBegan();
  // The first flag is success, the second timeout. A timed-out send counts as failed too, so the
  // second call raises both totals. Three begun minus two ended leaves one in flight, and a retry
  // does not change that.
  counters.sendEnded(true, false);
  counters.sendEnded(false, true);
  counters.attemptRetried();
  ProducerStats stats = counters.snapshot();
  EXPECT_EQ(1, stats.succeeded);
  EXPECT_EQ(1, stats.failed);
  EXPECT_EQ(1, stats.timedOut);
  EXPECT_EQ(1, stats.retried);
  EXPECT_EQ(1, stats.inFlight);
}

// Latencies are rounded up to a bucket bound. A quarter octave is a factor of 2^(1/4), about
// 1.189, so 2 ms may read as up to 2.38 and 400 ms as up to 476, but never lower than the real
// value.
TEST(ProducerCountersTest, PercentilesComeFromTheBucketsWithinAQuarterOctave) {
  ProducerCounters counters;
  const auto now = ProducerCounters::Clock::now();
  // 98 answers of 2 ms, 2 of 400 ms: the median is 2 ms, the 99th percentile 400 ms.
  for (int i = 0; i < 98; ++i) counters.answered("broker-a", milliseconds(2), now);
  for (int i = 0; i < 2; ++i) counters.answered("broker-a", milliseconds(400), now);
  counters.answered("broker-b", milliseconds(10), now);
  ProducerStats stats = counters.snapshot(now);
  ASSERT_EQ(2u, stats.brokers.size());
  const BrokerSendLatency& a = stats.brokers[0];
  EXPECT_EQ("broker-a", a.brokerName);
  EXPECT_EQ(100, a.samples);
  EXPECT_GE(a.p50Millis, 2.0);
  EXPECT_LE(a.p50Millis, 2.0 * 1.19);
  EXPECT_GE(a.p99Millis, 400.0);
  EXPECT_LE(a.p99Millis, 400.0 * 1.19);
  EXPECT_EQ("broker-b", stats.brokers[1].brokerName);
  EXPECT_EQ(1, stats.brokers[1].samples);
}

TEST(ProducerCountersTest, AnswersOlderThanAMinuteLeaveTheWindow) {
  ProducerCounters counters;
  const auto start = ProducerCounters::Clock::now();
  counters.answered("old", milliseconds(5), start);
  counters.answered("recent", milliseconds(5), start + seconds(50));
  // At 55 s the answers are 55 s and 5 s old, so both count. At 75 s they are 75 s and 25 s old,
  // and a broker with no answer left in the window disappears from the list instead of staying
  // with zero samples.
  ProducerStats within = counters.snapshot(start + seconds(55));
  EXPECT_EQ(2u, within.brokers.size());
  ProducerStats later = counters.snapshot(start + seconds(75));
  ASSERT_EQ(1u, later.brokers.size());
  EXPECT_EQ("recent", later.brokers[0].brokerName);
  // A slot reused after a full turn of the ring counts only its new period.
  counters.answered("recent", milliseconds(5), start + seconds(50 + 60));
  EXPECT_EQ(1, counters.snapshot(start + seconds(50 + 60)).brokers[0].samples);
}

TEST(ProducerCountersTest, BucketBoundsHoldTheirLatencies) {
  for (int64_t micros : {0LL, 1LL, 2LL, 999LL, 1000LL, 123456LL, 3600LL * 1000 * 1000}) {
    const int bucket = ProducerCounters::bucketOf(micros);
    ASSERT_GE(bucket, 0);
    ASSERT_LT(bucket, ProducerCounters::BUCKETS);
    // The bound is in milliseconds, hence the factor 1000, and 1e-9 absorbs floating-point
    // rounding. Zero is checked as 1 microsecond, the smallest latency a bound has to cover.
    EXPECT_GE(ProducerCounters::bucketUpperMillis(bucket) * 1000.0 + 1e-9, static_cast<double>(std::max<int64_t>(micros, 1)))
        << micros;
  }
}

}  // namespace
}  // namespace ostrevia

namespace ostrevia {
namespace {

TEST(ProducerCountersTest, SendTracesAreKeptOnlyWhileOnTakenOnceAndBounded) {
  ProducerCounters counters;
  std::string broker;
  int attempts = 0;
  counters.traced("off", "b", 1);
  EXPECT_FALSE(counters.takeSendTrace("off", broker, attempts)) << "nothing kept while off";

  counters.setTracing(true);
  counters.traced("id-1", "broker-b", 3);
  ASSERT_TRUE(counters.takeSendTrace("id-1", broker, attempts));
  EXPECT_EQ("broker-b", broker);
  EXPECT_EQ(3, attempts);
  EXPECT_FALSE(counters.takeSendTrace("id-1", broker, attempts)) << "taken once";

  // Never taken: the oldest go once the bound is passed.
  for (size_t i = 0; i < ProducerCounters::TRACE_CAPACITY + 10; ++i) counters.traced("n-" + std::to_string(i), "b", 1);
  // The loop adds ten more traces than fit, so n-0 is among those pushed out while the newest one
  // stays.
  EXPECT_FALSE(counters.takeSendTrace("n-0", broker, attempts));
  EXPECT_TRUE(counters.takeSendTrace("n-" + std::to_string(ProducerCounters::TRACE_CAPACITY + 9), broker, attempts));

  counters.setTracing(false);
  // If one trace goes for each one over the bound, n-20 outlives the loop above, so its absence
  // here comes from switching tracing off.
  EXPECT_FALSE(counters.takeSendTrace("n-20", broker, attempts)) << "switched off: dropped";
}

}  // namespace
}  // namespace ostrevia
