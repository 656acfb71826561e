/*
 * Gives each test its own running cluster and topic, and reads back what the brokers stored. The
 * temporary home is shared by a suite through s_home and outlasts its single tests. startCluster()
 * must run before stored() or storedCount(), which use the cluster pointer without checking it.
 */
#include "ClusterTest.h"

#include "UniqueName.h"

namespace ostrevia {
namespace test {

namespace {

// More than any test topic has: a queue that does not exist just holds nothing.
const int MAX_QUEUES = 8;

}  // namespace

localbroker::TopicOptions topicOptions(const std::string& name, int readQueues, int writeQueues) {
  localbroker::TopicOptions options;
  options.name = name;
  options.readQueueNums = readQueues;
  options.writeQueueNums = writeQueues;
  return options;
}

std::unique_ptr<TempHome> ClusterTest::s_home;

void ClusterTest::SetUpTestSuite() { s_home.reset(new TempHome()); }

void ClusterTest::TearDownTestSuite() { s_home.reset(); }

void ClusterTest::startCluster(const std::string& topicBase, int readQueues, int writeQueues) {
  cluster.reset(new localbroker::LocalCluster());
  cluster->start();
  topic = uniqueName(topicBase);
  cluster->createTopic(topicOptions(topic, readQueues, writeQueues));
}

// Collects queues 0 to 7 in order, so messages are sorted by queue and not by time of arrival. A
// topic with more queues would need a larger MAX_QUEUES.
std::vector<localbroker::StoredMessage> ClusterTest::stored(const std::string& broker, const std::string& onTopic) {
  std::vector<localbroker::StoredMessage> all;
  for (int q = 0; q < MAX_QUEUES; ++q) {
    std::vector<localbroker::StoredMessage> some = cluster->broker(broker).messages(onTopic, q);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::size_t ClusterTest::storedCount(const std::string& onTopic) {
  std::size_t count = 0;
  for (const std::string& broker : cluster->brokerNames()) count += stored(broker, onTopic).size();
  return count;
}

}  // namespace test
}  // namespace ostrevia
