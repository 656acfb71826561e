// Synchronous sends of small messages through the C interface from 1, 4 and 16 threads sharing
// one producer, the path the Node.js addon's work-pool threads take. Prints one line per thread
// count (messages per second, p50 and p99 latency), in the same form as
// bench/js/producer-bench.js, so that tools/bench.sh can set the two side by side.
//
// Against NAMESRV_ADDR when it is set (tools/bench.sh starts one broker process for both
// benches); otherwise against a local broker started in this process.
//
// usage: c_producer_bench [--count N] [--seconds S] [--threads 1,4,16] [--body-size B]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "c/CMessage.h"
#include "c/CProducer.h"
#include "c/CSendResult.h"
#include "BenchSupport.h"
#include "LocalCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* TOPIC = "BenchTopic";
const int WARMUP_SENDS = 500;

struct Settings {
  long count = 50000;      // sends per thread count, at most
  double seconds = 10.0;   // and at most this long
  std::vector<int> threads{1, 4, 16};
  std::size_t bodySize = 64;
};

Settings parse(int argc, char** argv) {
  Settings s;
  ostrevia::bench::parseOptions(argc, argv, [&s](const std::string& arg, const std::string& value) {
    if (arg == "--seconds") {
      s.seconds = std::max(0.1, std::atof(value.c_str()));
      return true;
    }
    return ostrevia::bench::commonOption(arg, value, s);
  });
  return s;
}

// One send as the binding makes it: build a message, send synchronously, destroy it.
// Returns false when the library refused the send.
bool sendOne(CProducer* producer, const std::string& body) {
  CMessage* msg = CreateMessage(TOPIC);
  SetByteMessageBody(msg, body.data(), static_cast<int>(body.size()));
  CSendResult result;
  bool ok = true;
  try {
    SendMessageSync(producer, msg, &result);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "send failed: %s\n", e.what());
    ok = false;
  }
  DestroyMessage(msg);
  return ok;
}

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

void run(CProducer* producer, const Settings& s, int threadCount, const std::string& body) {
  std::atomic<long> claimed{0};
  std::atomic<long> failed{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threadCount));
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(s.seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threadCount; ++t) {
    workers.emplace_back([&, t] {
      std::vector<double>& mine = latencies[static_cast<std::size_t>(t)];
      while (claimed.fetch_add(1) < s.count && Clock::now() < deadline) {
        Clock::time_point begin = Clock::now();
        if (!sendOne(producer, body)) {
          failed.fetch_add(1);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::printf("path=c concurrency=%d sent=%zu failed=%ld seconds=%.2f msgs_per_sec=%.0f p50_us=%.0f p99_us=%.0f\n",
              threadCount, all.size(), failed.load(), elapsed, static_cast<double>(all.size()) / elapsed,
              percentile(all, 0.50), percentile(all, 0.99));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse(argc, argv);

  // The library logs under $HOME/logs: keep the bench's log out of the caller's home.
  char home[] = "/tmp/ostrevia-c-bench-XXXXXX";
  if (!ostrevia::bench::useTempHome(home)) return 1;

  // Without NAMESRV_ADDR the bench starts its own local broker.
  ostrevia::localbroker::LocalClusterOptions options;
  ostrevia::localbroker::TopicOptions topic;
  topic.name = TOPIC;
  options.topics.push_back(topic);
  std::unique_ptr<ostrevia::localbroker::LocalCluster> cluster;
  const std::string nameServer = ostrevia::bench::nameServerFor(cluster, options);

  CProducer* producer = CreateProducer("c_bench_producer");
  SetProducerNameServerAddress(producer, nameServer.c_str());
  SetProducerLogLevel(producer, E_LOG_LEVEL_WARN);
  int status = 1;
  try {
    StartProducer(producer);
    const std::string body(settings.bodySize, 'x');
    for (int i = 0; i < WARMUP_SENDS; ++i) sendOne(producer, body);
    for (int threads : settings.threads) run(producer, settings, threads, body);
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "c_producer_bench: %s\n", e.what());
  }
  try {
    ShutdownProducer(producer);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "c_producer_bench: shutdown: %s\n", e.what());
  }
  DestroyProducer(producer);
  if (cluster) cluster->stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
