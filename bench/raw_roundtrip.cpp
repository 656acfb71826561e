// A raw socket's send round trip against the local broker: one send request (code 10) shaped as
// the client sends it, encoded once before the timed loop, written on a blocking socket; the
// answer is read by its length prefix, one request at a time. No client code runs in the loop,
// so the figure is the broker's answer time plus loopback, to be read as a ratio to
// bench/pingpong. Prints one "path=raw ..." line with the medians of the runs; with
// --broker-pid, peer_cpu_us_per_msg is the broker process's CPU per request.
//
// Against --broker ADDR (a broker's master address) when given; otherwise against a local
// broker started in this process with --io-threads threads (then cpu_us_per_msg holds both ends).
//
// usage: raw_roundtrip [--broker 127.0.0.1:PORT] [--broker-pid PID] [--topic BenchTopic]
//                      [--runs 3] [--seconds 2] [--count N] [--body-size 64] [--io-threads 4]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LocalCluster.h"
#include "RawSocket.h"

namespace {

struct Settings {
  std::string broker;
  long brokerPid = 0;
  std::string topic = "BenchTopic";
  int runs = 3;
  double seconds = 2.0;
  long count = 10000000;
  std::size_t bodySize = 64;
  int ioThreads = 4;
};

void putBigEndian32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A send request as the client's synchronous send writes it (members in name order, extension
// values as strings, a unique key property), to queue 0 of the topic.
std::string sendRequest(const std::string& topic, std::size_t bodySize) {
  const std::string properties = std::string("UNIQ_KEY\x01" "7F00000100002A9F0000000000000001\x02WAIT\x01true\x02");
  std::string header = "{\"code\":10,\"extFields\":{\"batch\":\"false\",\"bornTimestamp\":\"1700000000000\","
                       "\"defaultTopic\":\"TBW102\",\"defaultTopicQueueNums\":\"4\",\"flag\":\"0\","
                       "\"producerGroup\":\"raw_bench_producer\",\"properties\":\"";
  for (char c : properties) {
    // The property separators are control characters: JSON escapes them.
    char escaped[8];
    if (static_cast<unsigned char>(c) < 0x20) {
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      header += escaped;
    } else {
      header += c;
    }
  }
  header += "\",\"queueId\":\"0\",\"reconsumeTimes\":\"0\",\"sysFlag\":\"0\",\"topic\":\"" + topic +
            "\",\"unitMode\":\"false\"},\"flag\":0,\"language\":\"CPP\",\"opaque\":1,\"version\":401}";
  const std::string body(bodySize, 'x');
  std::string frame;
  putBigEndian32(frame, static_cast<std::uint32_t>(4 + header.size() + body.size()));
  putBigEndian32(frame, static_cast<std::uint32_t>(header.size()));
  return frame + header + body;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  ostrevia::bench::parseOptions(argc, argv, [&s](const std::string& arg, const std::string& value) {
    if (arg == "--broker") {
      s.broker = value;
    } else if (arg == "--broker-pid") {
      s.brokerPid = std::atol(value.c_str());
    } else if (arg == "--topic") {
      s.topic = value;
    } else if (arg == "--runs") {
      s.runs = std::max(1, std::atoi(value.c_str()));
    } else if (arg == "--seconds") {
      s.seconds = std::max(0.1, std::atof(value.c_str()));
    } else if (arg == "--count") {
      s.count = std::max(1L, std::atol(value.c_str()));
    } else if (arg == "--body-size") {
      s.bodySize = static_cast<std::size_t>(std::max(1L, std::atol(value.c_str())));
    } else if (arg == "--io-threads") {
      s.ioThreads = std::max(1, std::atoi(value.c_str()));
    } else {
      return false;
    }
    return true;
  });
  try {
    std::unique_ptr<ostrevia::localbroker::LocalCluster> cluster;
    if (s.broker.empty()) {
      ostrevia::localbroker::LocalClusterOptions options;
      options.brokers = {ostrevia::localbroker::BrokerOptions{"broker-a", 0, false, 0}};
      options.topics.push_back(ostrevia::localbroker::TopicOptions{s.topic, 4, 4, ostrevia::localbroker::PERM_READ | ostrevia::localbroker::PERM_WRITE, {}});
      options.ioThreads = s.ioThreads;
      cluster = std::make_unique<ostrevia::localbroker::LocalCluster>(options);
      cluster->start();
      s.broker = cluster->brokerAddress("broker-a");
    }
    const std::string request = sendRequest(s.topic, s.bodySize);
    const int fd = ostrevia::bench::connectTo(s.broker);
    std::string answer(4096, '\0');
    int failures = 0;
    auto roundTrip = [&] {
      ostrevia::bench::writeAll(fd, request.data(), request.size());
      char prefix[4];
      ostrevia::bench::readExact(fd, prefix, 4);
      const std::uint32_t length = ostrevia::bench::bigEndian32(prefix);
      if (answer.size() < length) answer.resize(length);
      ostrevia::bench::readExact(fd, &answer[0], length);
      // A refused send (say, an unknown topic) would time the error path: counted and reported.
      if (answer.compare(4, 9, "{\"code\":0") != 0) ++failures;
    };
    for (int i = 0; i < 1000; ++i) roundTrip();  // warm-up
    if (failures > 0) {
      std::fprintf(stderr, "raw_roundtrip: the broker refused the send: %s\n", answer.substr(4, 200).c_str());
      return 1;
    }
    std::vector<ostrevia::bench::RoundTripRun> runs;
    for (int r = 0; r < s.runs; ++r) {
      runs.push_back(ostrevia::bench::timeRoundTrips(s.count, s.seconds, s.brokerPid, roundTrip));
    }
    ::close(fd);
    ostrevia::bench::printRuns("raw", runs,
                               "request_bytes=" + std::to_string(request.size()) + " failed=" + std::to_string(failures));
    if (cluster) cluster->stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "raw_roundtrip: %s\n", e.what());
    return 1;
  }
  return 0;
}
