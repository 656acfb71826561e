// Threads and descriptors of a producer process against the number of topics it sent to: one
// synchronous send to each of N fresh topics (the broker creates each on its first message,
// through the default topic), with this process's /proc/self/task and /proc/self/fd counted at
// a few points on the way. What a topic costs should be memory only: past the connections to
// the name server and to each broker (the first topics may reach a broker not yet connected),
// the two counts should not move.
//
// Against NAMESRV_ADDR when it is set (then the counts are the client's alone); otherwise
// against a local broker started in this process, whose own threads and descriptors are in the
// counts as a constant.
//
// usage: topic_resources_bench [--topics N]      (default 500)
// Prints one "topics=... threads=... descriptors=..." line per point, then the growth per topic
// between the first topic and the last.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DefaultMQProducer.h"
#include "LocalCluster.h"
#include "MQMessage.h"
#include "ProcessStats.h"
#include "SendResult.h"

namespace {

using namespace ostrevia;

struct Point {
  int topics;
  long threads;
  long descriptors;
};

Point sample(int topics) {
  Point p{topics, test::countEntries("/proc/self/task"), test::countEntries("/proc/self/fd")};
  std::printf("topics=%d threads=%ld descriptors=%ld\n", p.topics, p.threads, p.descriptors);
  std::fflush(stdout);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int topicCount = 500;
  bench::parseOptions(argc, argv, [&](const std::string& arg, const std::string& value) {
    if (arg != "--topics") return false;
    topicCount = std::max(1, std::atoi(value.c_str()));
    return true;
  });
  char home[] = "/tmp/ostrevia-topic-bench-XXXXXX";
  if (!bench::useTempHome(home)) return 1;

  std::unique_ptr<localbroker::LocalCluster> cluster;
  const std::string nameServer = bench::nameServerFor(cluster, localbroker::LocalClusterOptions());
  const std::string run = std::to_string(static_cast<long>(::getpid()));

  std::vector<Point> points;
  try {
    DefaultMQProducer producer("TopicBenchGroup" + run);
    producer.setNamesrvAddr(nameServer);
    producer.setInstanceName("topic-bench-" + run);
    producer.start();
    points.push_back(sample(0));
    const std::vector<int> marks = {1, 10, 50, 100, 200, 300, 400, 500, 1000, 2000};
    size_t nextMark = 0;
    for (int i = 1; i <= topicCount; ++i) {
      MQMessage msg("TopicBench" + run + "_" + std::to_string(i), "one message per topic");
      SendResult result = producer.send(msg);
      if (result.getSendStatus() != SEND_OK) {
        std::fprintf(stderr, "send to topic %d: status %d\n", i, static_cast<int>(result.getSendStatus()));
        return 1;
      }
      while (nextMark < marks.size() && marks[nextMark] < i) ++nextMark;
      if ((nextMark < marks.size() && marks[nextMark] == i) || i == topicCount) points.push_back(sample(i));
    }
    producer.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  const Point& first = points[1];
  const Point& last = points.back();
  if (last.topics > first.topics) {
    const double span = last.topics - first.topics;
    std::printf("per_topic_threads=%.3f per_topic_descriptors=%.3f (from %d to %d topics)\n",
                (last.threads - first.threads) / span, (last.descriptors - first.descriptors) / span, first.topics,
                last.topics);
  }
  return 0;
}
