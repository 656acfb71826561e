// A fixture for tests that drive the remoting client by hand: an in-process local cluster with
// one topic of 4 + 4 queues on two I/O threads, and a remoting client pointed at its name server.
// brokerName and brokerAddress name the first broker. The client stops before the cluster.
#ifndef OSTREVIA_TESTS_SUPPORT_REMOTINGCLUSTERTEST_H_
#define OSTREVIA_TESTS_SUPPORT_REMOTINGCLUSTERTEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LocalCluster.h"
#include "transport/TcpRemotingClient.h"

namespace ostrevia {
namespace test {

// The cluster such tests start: `topic` with 4 read and 4 write queues, two I/O threads.
localbroker::LocalClusterOptions remotingClusterOptions(const std::string& topic);

class RemotingClusterTest : public ::testing::Test {
 public:
  explicit RemotingClusterTest(std::string topic) : m_topic(std::move(topic)) {}

  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<localbroker::LocalCluster> cluster;
  std::unique_ptr<TcpRemotingClient> client;
  std::string brokerName;
  std::string brokerAddress;

 private:
  std::string m_topic;
};

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_REMOTINGCLUSTERTEST_H_
