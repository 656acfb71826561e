// End-to-end consume rate through the C push consumer functions into a C listener that
// acknowledges at once, with 1, 4 and 20 consume threads: the path the Node.js addon's
// consume threads take, without the hop to the event loop. Each run preloads the broker with
// small messages for a group whose offsets stand at the end of the topic, then starts a
// consumer of that group and times the first to the last delivery. Prints one line per thread
// count with the median of the runs, in the same form as bench/js/consumer-bench.js, so that
// tools/bench.sh can set the two side by side; then a soak run (sending and consuming at once)
// with the process's resident set size at its start and end.
//
// Against NAMESRV_ADDR when it is set (tools/bench.sh starts one broker process for both
// benches); otherwise against a local broker started in this process.
//
// usage: c_consumer_bench [--count N] [--threads 1,4,20] [--runs R] [--soak-seconds S] [--body-size B]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "c/CMessage.h"
#include "c/CProducer.h"
#include "c/CPushConsumer.h"
#include "c/CSendResult.h"
#include "BenchSupport.h"
#include "LocalCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* TOPIC = "ConsumeBenchTopic";
const int QUEUES = 8;
// Two per queue (sends take the queues in turn): once all are consumed, every queue has an offset.
const int PROBES = 2 * QUEUES;
const int PRELOAD_THREADS = 8;
const std::chrono::seconds DELIVERY_TIMEOUT(120);

struct Settings {
  // Messages per run. Keep the backlog per queue below the consumer's per-queue cache limit
  // (1000): past it pulls pause for a second, and the run would time the pause.
  long count = 6000;
  std::vector<int> threads{1, 4, 20};
  int runs = 3;
  double soakSeconds = 5.0;
  std::size_t bodySize = 64;
};

Settings parse(int argc, char** argv) {
  Settings s;
  ostrevia::bench::parseOptions(argc, argv, [&s](const std::string& arg, const std::string& value) {
    if (arg == "--runs") {
      s.runs = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--soak-seconds") {
      s.soakSeconds = std::max(0.0, std::atof(value.c_str()));
    } else {
      return ostrevia::bench::commonOption(arg, value, s);
    }
    return true;
  });
  return s;
}

// Deliveries of the current run: the listener counts and stamps them.
std::atomic<long> g_delivered{0};
std::atomic<int64_t> g_firstNs{0};
std::atomic<int64_t> g_lastNs{0};

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int acknowledge(CPushConsumer*, CMessageExt*) {
  int64_t now = nowNs();
  int64_t unset = 0;
  g_firstNs.compare_exchange_strong(unset, now);
  g_lastNs.store(now);
  g_delivered.fetch_add(1);
  return E_CONSUME_SUCCESS;
}

void resetDeliveries() {
  g_delivered = 0;
  g_firstNs = 0;
  g_lastNs = 0;
}

bool awaitDeliveries(long count) {
  const Clock::time_point deadline = Clock::now() + DELIVERY_TIMEOUT;
  while (g_delivered.load() < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class Bench {
 public:
  Bench(std::string nameServer, const Settings& settings)
      : m_nameServer(std::move(nameServer)), m_settings(settings), m_body(settings.bodySize, 'x') {
    m_producer = CreateProducer("c_consume_bench_producer");
    SetProducerNameServerAddress(m_producer, m_nameServer.c_str());
    SetProducerLogLevel(m_producer, E_LOG_LEVEL_WARN);
    if (StartProducer(m_producer) != OK) {
      std::string why = GetLatestErrorMessage();
      DestroyProducer(m_producer);
      throw std::runtime_error(why);
    }
  }
  ~Bench() {
    if (ShutdownProducer(m_producer) != OK) {
      std::fprintf(stderr, "c_consumer_bench: producer shutdown: %s\n", GetLatestErrorMessage());
    }
    DestroyProducer(m_producer);
  }

  // A consumer of `group` with a client factory of its own, so its first rebalance runs as it starts.
  CPushConsumer* consumer(const std::string& group, int threads) {
    CPushConsumer* c = CreatePushConsumer(group.c_str());
    SetPushConsumerNameServerAddress(c, m_nameServer.c_str());
    SetPushConsumerInstanceName(c, (group + "_" + std::to_string(++m_instances)).c_str());
    SetPushConsumerThreadCount(c, threads);
    SetPushConsumerLogLevel(c, E_LOG_LEVEL_WARN);
    Subscribe(c, TOPIC, "*");
    RegisterMessageCallback(c, acknowledge);
    if (StartPushConsumer(c) != OK) {
      std::string why = GetLatestErrorMessage();
      DestroyPushConsumer(c);
      throw std::runtime_error(why);
    }
    return c;
  }

  static void dispose(CPushConsumer* c) {
    ShutdownPushConsumer(c);
    DestroyPushConsumer(c);
  }

  void send(long count) {
    std::atomic<long> claimed{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < PRELOAD_THREADS; ++t) {
      senders.emplace_back([&] {
        while (claimed.fetch_add(1) < count) {
          CMessage* msg = CreateMessage(TOPIC);
          SetByteMessageBody(msg, m_body.data(), static_cast<int>(m_body.size()));
          CSendResult result;
          if (SendMessageSync(m_producer, msg, &result) != OK) {
            std::fprintf(stderr, "send failed: %s\n", GetLatestErrorMessage());
          }
          DestroyMessage(msg);
        }
      });
    }
    for (auto& s : senders) s.join();
  }

  // A new group whose offsets stand at the current end of every queue: its first consumer
  // takes the queues at their last offset and consumes the probes, and its shutdown stores that.
  std::string warmGroup() {
    std::string group = "c_consume_bench_" + std::to_string(getpid()) + "_" + std::to_string(++m_groups);
    resetDeliveries();
    CPushConsumer* warm = consumer(group, 1);
    send(PROBES);
    bool ok = awaitDeliveries(PROBES);
    dispose(warm);
    if (!ok) throw std::runtime_error("the probes of " + group + " did not arrive");
    return group;
  }

  // Messages per second from the first to the last delivery of `count` preloaded messages.
  double run(int threads) {
    std::string group = warmGroup();
    send(m_settings.count);
    resetDeliveries();
    CPushConsumer* c = consumer(group, threads);
    bool ok = awaitDeliveries(m_settings.count);
    double seconds = static_cast<double>(g_lastNs.load() - g_firstNs.load()) / 1e9;
    dispose(c);
    if (!ok) throw std::runtime_error("a run did not receive its messages");
    return seconds > 0 ? static_cast<double>(m_settings.count) / seconds : 0;
  }

  void soak(int threads) {
    std::string group = warmGroup();
    resetDeliveries();
    CPushConsumer* c = consumer(group, threads);
    long startRss = rssKiB();
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_settings.soakSeconds));
    long sent = 0;
    while (Clock::now() < end) {
      send(1000);
      sent += 1000;
    }
    awaitDeliveries(sent);
    long endRss = rssKiB();
    dispose(c);
    std::printf("soak path=c threads=%d seconds=%.0f sent=%ld delivered=%ld rss_start_kib=%ld rss_end_kib=%ld\n", threads,
                m_settings.soakSeconds, sent, g_delivered.load(), startRss, endRss);
    std::fflush(stdout);
  }

 private:
  std::string m_nameServer;
  const Settings& m_settings;
  std::string m_body;
  CProducer* m_producer;
  int m_groups = 0;
  int m_instances = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse(argc, argv);

  // The library logs under $HOME/logs: keep the bench's log out of the caller's home.
  char home[] = "/tmp/ostrevia-c-consume-bench-XXXXXX";
  if (!ostrevia::bench::useTempHome(home)) return 1;

  // Without NAMESRV_ADDR the bench starts its own local broker.
  ostrevia::localbroker::LocalClusterOptions options;
  ostrevia::localbroker::BrokerOptions broker;
  broker.name = "broker-a";
  options.brokers.push_back(broker);
  ostrevia::localbroker::TopicOptions topic;
  topic.name = TOPIC;
  topic.readQueueNums = QUEUES;
  topic.writeQueueNums = QUEUES;
  options.topics.push_back(topic);
  std::unique_ptr<ostrevia::localbroker::LocalCluster> cluster;
  const std::string nameServer = ostrevia::bench::nameServerFor(cluster, options);

  int status = 1;
  try {
    Bench bench(nameServer, settings);
    for (int threads : settings.threads) {
      std::vector<double> rates;
      for (int r = 0; r < settings.runs; ++r) rates.push_back(bench.run(threads));
      std::sort(rates.begin(), rates.end());
      std::printf("path=c threads=%d runs=%d count=%ld msgs_per_sec=%.0f min=%.0f max=%.0f\n", threads, settings.runs,
                  settings.count, rates[rates.size() / 2], rates.front(), rates.back());
      std::fflush(stdout);
    }
    if (settings.soakSeconds > 0) bench.soak(settings.threads.back());
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "c_consumer_bench: %s\n", e.what());
  }
  if (cluster) cluster->stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
