// How much memory a push consumer takes with a large backlog of large bodies and a slow
// listener, under its cache bounds. Two steps, each its own process (tools/cache-rss.sh runs
// them against the local broker executable):
//
//   ostrevia-cache-rss --namesrv HOST:PORT --topic T --send N [--body-size B]
//       stores N bodies of B bytes (default 512 KiB, not compressible) and exits;
//   ostrevia-cache-rss --namesrv HOST:PORT --topic T --consume [--seconds S]
//       [--listener-ms MS] [--threads N] [--max-cached-bytes X] [--max-cached-bytes-per-queue Y]
//       consumes the topic from its first offset in a new group with a listener that sleeps MS
//       per message on N consume threads, samples this process's resident set and the
//       consumer's cached bytes every 50 ms for S seconds, and prints "name=value" lines:
//       peak_rss_mib, peak_cached_mib, consumed.
//
// Threads: main (send or sample), the sender threads, and the library's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQProducer.h"
#include "DefaultMQPushConsumer.h"
#include "MQMessage.h"
#include "MQMessageListener.h"
#include "ProcessStats.h"
#include "SendResult.h"

namespace {

using namespace ostrevia;

struct Settings {
  std::string nameServer;
  std::string topic;
  long send = -1;  // messages to store; -1: consume
  std::size_t bodySize = 512 * 1024;
  double seconds = 20;
  int listenerMillis = 100;
  int threads = 2;
  int64_t maxCachedBytes = -1;  // -1: the library's default
  int64_t maxCachedBytesPerQueue = -1;
};

void usage() {
  std::fprintf(stderr,
               "usage: ostrevia-cache-rss --namesrv HOST:PORT --topic T --send N [--body-size B]\n"
               "       ostrevia-cache-rss --namesrv HOST:PORT --topic T --consume [--seconds S] [--listener-ms MS]\n"
               "           [--threads N] [--max-cached-bytes X] [--max-cached-bytes-per-queue Y]\n");
}

bool parse(int argc, char** argv, Settings& s) {
  bool consume = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--consume") {
      consume = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--namesrv") {
      s.nameServer = value;
    } else if (arg == "--topic") {
      s.topic = value;
    } else if (arg == "--send") {
      s.send = std::atol(value.c_str());
    } else if (arg == "--body-size") {
      s.bodySize = static_cast<std::size_t>(std::atol(value.c_str()));
    } else if (arg == "--seconds") {
      s.seconds = std::atof(value.c_str());
    } else if (arg == "--listener-ms") {
      s.listenerMillis = std::atoi(value.c_str());
    } else if (arg == "--threads") {
      s.threads = std::atoi(value.c_str());
    } else if (arg == "--max-cached-bytes") {
      s.maxCachedBytes = std::atoll(value.c_str());
    } else if (arg == "--max-cached-bytes-per-queue") {
      s.maxCachedBytesPerQueue = std::atoll(value.c_str());
    } else {
      return false;
    }
  }
  return !s.nameServer.empty() && !s.topic.empty() && (consume != (s.send >= 0));
}

int sendBacklog(const Settings& s) {
  DefaultMQProducer producer("CacheRssProducer");
  producer.setNamesrvAddr(s.nameServer);
  producer.setInstanceName("cache-rss-send");
  producer.setMaxMessageSize(static_cast<int>(s.bodySize) + 1024);
  producer.start();
  std::atomic<long> next{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t]() {
      // Random bytes: the producer's compression would otherwise shrink them on the way.
      std::mt19937_64 random(static_cast<uint64_t>(t) + 1);
      std::string body(s.bodySize, '\0');
      for (long i; (i = next.fetch_add(1)) < s.send;) {
        for (std::size_t b = 0; b + 8 <= body.size(); b += 8) {
          const uint64_t r = random();
          std::memcpy(&body[b], &r, 8);
        }
        MQMessage msg(s.topic, body);
        try {
          if (producer.send(msg).getSendStatus() != SEND_OK) failed.fetch_add(1);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "send %ld: %s\n", i, e.what());
          failed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  producer.shutdown();
  std::printf("sent=%ld failed=%ld\n", s.send - failed.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}

class SlowListener : public MessageListenerConcurrently {
 public:
  explicit SlowListener(int millis) : m_millis(millis) {}
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    if (!m_hurry.load()) std::this_thread::sleep_for(std::chrono::milliseconds(m_millis * msgs.size()));
    m_consumed.fetch_add(static_cast<long>(msgs.size()));
    return CONSUME_SUCCESS;
  }
  void hurry() { m_hurry = true; }
  long consumed() const { return m_consumed.load(); }

 private:
  const int m_millis;
  std::atomic<bool> m_hurry{false};
  std::atomic<long> m_consumed{0};
};

int consume(const Settings& s) {
  SlowListener listener(s.listenerMillis);
  const std::string group = "CacheRss" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
  DefaultMQPushConsumer consumer(group);
  consumer.setNamesrvAddr(s.nameServer);
  consumer.setInstanceName(group);
  consumer.setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
  consumer.setConsumeThreadCount(s.threads);
  if (s.maxCachedBytes > 0) consumer.setMaxCacheBytes(s.maxCachedBytes);
  if (s.maxCachedBytesPerQueue > 0) consumer.setMaxCacheBytesPerQueue(s.maxCachedBytesPerQueue);
  consumer.subscribe(s.topic, "*");
  consumer.registerMessageListener(&listener);

  const long before = test::rssKiB();
  consumer.start();
  long peakRss = before;
  int64_t peakCached = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s.seconds);
  while (std::chrono::steady_clock::now() < end) {
    peakRss = std::max(peakRss, test::rssKiB());
    peakCached = std::max(peakCached, consumer.getCachedBytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  listener.hurry();
  const long consumed = listener.consumed();
  consumer.shutdown();
  std::printf("rss_before_start_mib=%.1f\npeak_rss_mib=%.1f\npeak_cached_mib=%.1f\nconsumed=%ld\n", before / 1024.0,
              peakRss / 1024.0, peakCached / (1024.0 * 1024.0), consumed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parse(argc, argv, s)) {
    usage();
    return 2;
  }
  try {
    return s.send >= 0 ? sendBacklog(s) : consume(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cache-rss: %s\n", e.what());
    return 1;
  }
}
