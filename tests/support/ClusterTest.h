// A fixture over an in-process local cluster (a name server, "broker-a" and "broker-b") with a
// fresh topic per test, for tests of clients that find their brokers through the name server.
// HOME points at one temporary directory for the whole suite: logs and snapshots stay out of
// the real home, and the logger, which reads HOME once, keeps one file.
// Derived fixtures declare their clients as their own members: those are destroyed before the
// cluster, so no client outlives the brokers it talks to.
#ifndef OSTREVIA_TESTS_SUPPORT_CLUSTERTEST_H_
#define OSTREVIA_TESTS_SUPPORT_CLUSTERTEST_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "LocalCluster.h"
#include "TempHome.h"

namespace ostrevia {
namespace test {

// A topic with these queue counts on every broker of a cluster.
localbroker::TopicOptions topicOptions(const std::string& name, int readQueues, int writeQueues);

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Starts the cluster and creates `topic`, a name made unique from topicBase, on both brokers.
  void startCluster(const std::string& topicBase, int readQueues, int writeQueues);

  // Every stored message of a topic on one broker, queue by queue.
  std::vector<localbroker::StoredMessage> stored(const std::string& broker, const std::string& onTopic);
  // Stored messages of a topic over every broker.
  std::size_t storedCount(const std::string& onTopic);

  static std::unique_ptr<TempHome> s_home;
  std::unique_ptr<localbroker::LocalCluster> cluster;
  std::string topic;
};

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_CLUSTERTEST_H_
