// End-to-end latency: from the send call of a message to the call of a C listener for it,
// through the C producer and push consumer functions and the broker, beside a raw socket's
// pre-encoded send round trip at the same pacing. One sender thread sends synchronously,
// either paced (--rates 100: a send every 10 ms, on a fixed schedule) or as fast as it goes
// (rate 0, "max"); the body carries the monotonic time taken just before the send call, and the
// listener (one consume thread by default) takes its own time at entry. Each run prints, for
// each rate, a "path=raw_paced" line and a "path=e2e_c" line with the percentiles of that run;
// tools/bench.sh takes the medians of the runs.
//
// The raw round trip is the floor a send pays: the same pacing, no client code. A message's
// end-to-end time holds a send's way to the broker, the broker's answer to the pull it holds
// and the consumer's way from the socket to the listener.
//
// Against NAMESRV_ADDR and --broker ADDR (the broker's master address, for the raw sends) when
// NAMESRV_ADDR is set; otherwise against a local broker started in this process.
//
// usage: e2e_latency [--rates 100,0] [--count N] [--fast-count N] [--runs R] [--threads T]
//                    [--broker 127.0.0.1:PORT] [--body-size B]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchCounters.h"
#include "BenchSupport.h"
#include "LocalCluster.h"
#include "RawSocket.h"
#include "c/CMessage.h"
#include "c/CMessageExt.h"
#include "c/CProducer.h"
#include "c/CPushConsumer.h"
#include "c/CSendResult.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* TOPIC = "E2eBenchTopic";
const char* RAW_TOPIC = "BenchTopic";
const int QUEUES = 8;
const std::chrono::seconds DELIVERY_TIMEOUT(60);

struct Settings {
  std::vector<int> rates{100, 0};
  long count = 1000;       // messages per paced run (10 s at 100 msg/s; p99 is the 10th worst)
  long fastCount = 10000;  // messages per run as fast as the sender goes
  int runs = 1;
  std::vector<int> threads{1};
  std::string broker;
  std::size_t bodySize = 64;
};

std::vector<int> parseRates(const std::string& value) {
  std::vector<int> rates;
  std::stringstream list(value);
  std::string item;
  while (std::getline(list, item, ',')) rates.push_back(std::max(0, std::atoi(item.c_str())));
  return rates;
}

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The messages of the current level: the listener records each one's latency.
std::atomic<int> g_level{0};
std::atomic<long> g_received{0};
std::atomic<long> g_warm{0};
std::vector<int64_t> g_latencies;

// Body: "e2e <level> <send time ns> " padded with 'x'.
std::string body(int level, int64_t stamp, std::size_t size) {
  std::string text = "e2e " + std::to_string(level) + " " + std::to_string(stamp) + " ";
  if (text.size() < size) text.append(size - text.size(), 'x');
  return text;
}

int listen(CPushConsumer*, CMessageExt* msg) {
  const int64_t now = nowNs();
  int length = 0;
  const char* bytes = GetMessageBodyBytes(msg, &length);
  int level = -1;
  long long stamp = 0;
  if (bytes != nullptr && length > 4 && std::strncmp(bytes, "e2e ", 4) == 0) {
    std::string text(bytes, static_cast<std::size_t>(std::min(length, 64)));
    std::sscanf(text.c_str(), "e2e %d %lld", &level, &stamp);
  }
  if (level == 0) {
    g_warm.fetch_add(1);
  } else if (level == g_level.load()) {
    const long i = g_received.fetch_add(1);
    if (i < static_cast<long>(g_latencies.size())) g_latencies[static_cast<std::size_t>(i)] = now - stamp;
  }
  return E_CONSUME_SUCCESS;
}

struct Percentiles {
  double p50 = 0, p99 = 0, mean = 0;
};

Percentiles percentiles(std::vector<int64_t> ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  auto at = [&ns](double q) {
    std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1e3;
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  double sum = 0;
  for (int64_t v : ns) sum += static_cast<double>(v);
  p.mean = sum / static_cast<double>(ns.size()) / 1e3;
  return p;
}

// Calls send(i) for i in [0, count): every 1e6 / rate microseconds on a fixed schedule, or back to back for rate 0.
template <typename Send>
void paced(int rate, long count, Send send) {
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < count; ++i) {
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
    send(i);
  }
}

void putBigEndian32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A send request as the client's synchronous send writes it, to queue 0 of the topic.
std::string rawSendRequest(const std::string& topic, std::size_t bodySize) {
  std::string header = "{\"code\":10,\"extFields\":{\"batch\":\"false\",\"bornTimestamp\":\"1700000000000\","
                       "\"defaultTopic\":\"TBW102\",\"defaultTopicQueueNums\":\"4\",\"flag\":\"0\","
                       "\"producerGroup\":\"e2e_raw_producer\",\"properties\":\"UNIQ_KEY\\u0001"
                       "7F00000100002A9F0000000000000001\\u0002WAIT\\u0001true\\u0002\",\"queueId\":\"0\","
                       "\"reconsumeTimes\":\"0\",\"sysFlag\":\"0\",\"topic\":\"" +
                       topic + "\",\"unitMode\":\"false\"},\"flag\":0,\"language\":\"CPP\",\"opaque\":1,\"version\":401}";
  std::string frame;
  putBigEndian32(frame, static_cast<std::uint32_t>(4 + header.size() + bodySize));
  putBigEndian32(frame, static_cast<std::uint32_t>(header.size()));
  return frame + header + std::string(bodySize, 'x');
}

class Bench {
 public:
  Bench(std::string nameServer, const Settings& settings) : m_nameServer(std::move(nameServer)), m_settings(settings) {
    m_producer = CreateProducer("e2e_bench_producer");
    SetProducerNameServerAddress(m_producer, m_nameServer.c_str());
    SetProducerLogLevel(m_producer, E_LOG_LEVEL_WARN);
    if (StartProducer(m_producer) != OK) {
      std::string why = GetLatestErrorMessage();
      DestroyProducer(m_producer);
      throw std::runtime_error(why);
    }
  }
  ~Bench() {
    stopConsumer();
    ShutdownProducer(m_producer);
    DestroyProducer(m_producer);
  }

  bool sendOne(int level) {
    const int64_t stamp = nowNs();
    const std::string text = body(level, stamp, m_settings.bodySize);
    CMessage* msg = CreateMessage(TOPIC);
    SetByteMessageBody(msg, text.data(), static_cast<int>(text.size()));
    CSendResult result;
    const bool ok = SendMessageSync(m_producer, msg, &result) == OK;
    DestroyMessage(msg);
    return ok;
  }

  // A consumer of a new group; ready once warm-up messages sent after its start reach it from
  // every queue (sends take the queues in turn).
  void startConsumer(int threads) {
    stopConsumer();
    const std::string group = "e2e_bench_" + std::to_string(getpid()) + "_" + std::to_string(++m_groups);
    m_consumer = CreatePushConsumer(group.c_str());
    SetPushConsumerNameServerAddress(m_consumer, m_nameServer.c_str());
    SetPushConsumerInstanceName(m_consumer, group.c_str());
    SetPushConsumerThreadCount(m_consumer, threads);
    SetPushConsumerLogLevel(m_consumer, E_LOG_LEVEL_WARN);
    Subscribe(m_consumer, TOPIC, "*");
    RegisterMessageCallback(m_consumer, listen);
    if (StartPushConsumer(m_consumer) != OK) {
      std::string why = GetLatestErrorMessage();
      DestroyPushConsumer(m_consumer);
      m_consumer = nullptr;
      throw std::runtime_error(why);
    }
    g_warm = 0;
    const Clock::time_point deadline = Clock::now() + DELIVERY_TIMEOUT;
    long sent = 0;
    while (g_warm.load() < 4 * QUEUES || sent < 8 * QUEUES) {
      if (Clock::now() > deadline) throw std::runtime_error("the warm-up messages did not arrive");
      sendOne(0);
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void stopConsumer() {
    if (m_consumer == nullptr) return;
    ShutdownPushConsumer(m_consumer);
    DestroyPushConsumer(m_consumer);
    m_consumer = nullptr;
  }

  void e2e(int run, int rate, int threads) {
    const long count = rate > 0 ? m_settings.count : m_settings.fastCount;
    const int level = ++m_level;
    g_latencies.assign(static_cast<std::size_t>(count), 0);
    g_received = 0;
    g_level = level;
    long failed = 0;
    // The send call's own time too: the part of the way that a synchronous send waits for.
    std::vector<int64_t> sends(static_cast<std::size_t>(count));
    ostrevia::bench::CostMeter meter;
    paced(rate, count, [&](long i) {
      const int64_t start = nowNs();
      if (!sendOne(level)) ++failed;
      sends[static_cast<std::size_t>(i)] = nowNs() - start;
    });
    const Clock::time_point deadline = Clock::now() + DELIVERY_TIMEOUT;
    while (g_received.load() < count - failed && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const long received = std::min(g_received.load(), count);
    const double allocations = meter.allocationsPer(static_cast<double>(received));
    const double cpu = meter.cpuMicrosPer(static_cast<double>(received));
    g_level = -1;
    const Percentiles p = percentiles(
        std::vector<int64_t>(g_latencies.begin(), g_latencies.begin() + static_cast<std::ptrdiff_t>(received)));
    const Percentiles send = percentiles(sends);
    std::printf(
        "path=e2e_c rate=%s threads=%d run=%d count=%ld received=%ld failed=%ld p50_us=%.1f p99_us=%.1f mean_us=%.1f "
        "send_p50_us=%.1f send_p99_us=%.1f allocs_per_msg=%.1f cpu_us_per_msg=%.1f\n",
        rate > 0 ? std::to_string(rate).c_str() : "max", threads, run, count, received, failed, p.p50, p.p99, p.mean,
        send.p50, send.p99, allocations, cpu);
    std::fflush(stdout);
  }

  void raw(int run, int rate) {
    if (m_settings.broker.empty()) return;
    const long count = rate > 0 ? m_settings.count : m_settings.fastCount;
    const std::string request = rawSendRequest(RAW_TOPIC, m_settings.bodySize);
    const int fd = ostrevia::bench::connectTo(m_settings.broker);
    std::string answer(4096, '\0');
    long failures = 0;
    auto roundTrip = [&] {
      ostrevia::bench::writeAll(fd, request.data(), request.size());
      char prefix[4];
      ostrevia::bench::readExact(fd, prefix, 4);
      const std::uint32_t length = ostrevia::bench::bigEndian32(prefix);
      if (answer.size() < length) answer.resize(length);
      ostrevia::bench::readExact(fd, &answer[0], length);
      if (answer.compare(4, 9, "{\"code\":0") != 0) ++failures;
    };
    for (int i = 0; i < 100; ++i) roundTrip();  // warm-up
    std::vector<int64_t> times(static_cast<std::size_t>(count));
    paced(rate, count, [&](long i) {
      const int64_t start = nowNs();
      roundTrip();
      times[static_cast<std::size_t>(i)] = nowNs() - start;
    });
    ::close(fd);
    const Percentiles p = percentiles(times);
    std::printf("path=raw_paced rate=%s run=%d count=%ld failed=%ld p50_us=%.1f p99_us=%.1f mean_us=%.1f\n",
                rate > 0 ? std::to_string(rate).c_str() : "max", run, count, failures, p.p50, p.p99, p.mean);
    std::fflush(stdout);
  }

 private:
  std::string m_nameServer;
  const Settings& m_settings;
  CProducer* m_producer = nullptr;
  CPushConsumer* m_consumer = nullptr;
  int m_groups = 0;
  int m_level = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  ostrevia::bench::parseOptions(argc, argv, [&s](const std::string& arg, const std::string& value) {
    if (arg == "--rates") {
      s.rates = parseRates(value);
    } else if (arg == "--fast-count") {
      s.fastCount = std::max(1L, std::atol(value.c_str()));
    } else if (arg == "--runs") {
      s.runs = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--broker") {
      s.broker = value;
    } else {
      return ostrevia::bench::commonOption(arg, value, s);
    }
    return true;
  });

  char home[] = "/tmp/ostrevia-e2e-bench-XXXXXX";
  if (!ostrevia::bench::useTempHome(home)) return 1;

  ostrevia::localbroker::LocalClusterOptions options;
  ostrevia::localbroker::BrokerOptions broker;
  broker.name = "broker-a";
  options.brokers.push_back(broker);
  for (const char* name : {TOPIC, RAW_TOPIC}) {
    ostrevia::localbroker::TopicOptions topic;
    topic.name = name;
    topic.readQueueNums = QUEUES;
    topic.writeQueueNums = QUEUES;
    options.topics.push_back(topic);
  }
  std::unique_ptr<ostrevia::localbroker::LocalCluster> cluster;
  const std::string nameServer = ostrevia::bench::nameServerFor(cluster, options);
  if (cluster && s.broker.empty()) s.broker = cluster->brokerAddress("broker-a");

  int status = 1;
  try {
    Bench bench(nameServer, s);
    for (int threads : s.threads) {
      bench.startConsumer(threads);
      for (int run = 1; run <= s.runs; ++run) {
        for (int rate : s.rates) {
          bench.raw(run, rate);
          bench.e2e(run, rate, threads);
        }
      }
    }
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "e2e_latency: %s\n", e.what());
  }
  if (cluster) cluster->stop();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
