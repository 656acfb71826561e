// A push consumer whose long-polling pulls were held by a broker that stopped pulls from it
// again as soon as it is back: the pulls fail with the connection, not 30 s later.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "../consumer/ConsumerFixture.h"

namespace ostrevia {
namespace test {
namespace {

class PushConsumerRecoveryTest : public ConsumerFixture {};

TEST_F(PushConsumerRecoveryTest, ConsumptionFromARestartedBrokerResumesWithinSeconds) {
  LocalClusterOptions options;
  options.dataDir = s_home->file(uniqueName("broker-data"));  // the broker keeps its offsets
  startCluster(options);
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  const std::set<std::string> before = sendBodies(producer, "before", 16);
  ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), before); }));
  // Every queue's pull is now held by its broker, waiting for news.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  cluster->stopBroker("broker-a");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  cluster->restartBroker("broker-a");
  const auto restarted = std::chrono::steady_clock::now();
  std::set<std::string> after;
  for (int q = 0; q < 4; ++q) {
    // Straight into broker-a's queues, whatever the producer would choose.
    std::string body = "after" + std::to_string(q);
    cluster->broker("broker-a").putMessage(topic, q, body);
    after.insert(body);
  }
  // Held pulls that were not failed with the connection would wait out their 30 s time-out.
  EXPECT_TRUE(eventually([&]() { return containsAll(listener.bodies(), after); }, std::chrono::milliseconds(8000)));
  std::cout << "consumed from the restarted broker after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count()
            << " ms\n";
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
