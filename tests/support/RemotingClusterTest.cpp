/*
 * Starts a small cluster and a client for each test, and takes them down in reverse order.
 */
#include "RemotingClusterTest.h"

#include "ClusterTest.h"

namespace ostrevia {
namespace test {

localbroker::LocalClusterOptions remotingClusterOptions(const std::string& topic) {
  localbroker::LocalClusterOptions options;
  options.topics.push_back(topicOptions(topic, 4, 4));
  options.ioThreads = 2;
  return options;
}

void RemotingClusterTest::SetUp() {
  cluster.reset(new localbroker::LocalCluster(remotingClusterOptions(m_topic)));
  cluster->start();
  // front() needs at least one broker name in the list.
  brokerName = cluster->brokerNames().front();
  brokerAddress = cluster->brokerAddress(brokerName);
  client.reset(new TcpRemotingClient(4, 3000, 3));
  client->updateNameServerAddressList(cluster->nameServerAddress());
}

void RemotingClusterTest::TearDown() {
  // The transport threads are stopped while both the client and the cluster still exist.
  client->stopAllTcpTransportThread();
  client.reset();
  cluster.reset();
}

}  // namespace test
}  // namespace ostrevia
