// What a topic costs a producer process against the local brokers: each new topic gets its
// own publish information, and that must add no thread and no descriptor. (bench/
// topic_resources_bench.cpp prints the same counts for hundreds of topics.)
#include "DefaultMQProducer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ClusterTest.h"
#include "Eventually.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "ProcessStats.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using test::countEntries;
using test::eventually;
using test::uniqueName;

class TopicResourcesTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    startCluster("ResourcesTopic", 4, 4);
    producer.reset(new DefaultMQProducer(uniqueName("ResourcesGroup")));
    producer->setNamesrvAddr(cluster->nameServerAddress());
    producer->setInstanceName(uniqueName("instance"));
  }

  void TearDown() override { producer.reset(); }

  // One message to a topic the brokers do not know yet: created through the default topic.
  void sendToFreshTopic(int i) {
    MQMessage msg(topic + "_fresh" + std::to_string(i), "first message of its topic");
    ASSERT_EQ(producer->send(msg).getSendStatus(), SEND_OK);
  }

  std::unique_ptr<DefaultMQProducer> producer;
};

TEST_F(TopicResourcesTest, ThreadsAndDescriptorsDoNotGrowWithTheNumberOfTopics) {
  producer->start();
  // Connections to the name server and both brokers first: they are the per-peer cost.
  for (const char* broker : {"broker-a", "broker-b"}) {
    ASSERT_TRUE(eventually([&]() {
      try {
        MQMessage msg(topic, "warm-up");
        return producer->send(msg, MQMessageQueue(topic, broker, 0)).getSendStatus() == SEND_OK;
      } catch (const MQException&) {
        return false;
      }
    })) << "no connection to " << broker;
  }
  sendToFreshTopic(0);
  const long threadsAfterOne = countEntries("/proc/self/task");
  const long descriptorsAfterOne = countEntries("/proc/self/fd");
  for (int i = 1; i < 50; ++i) {
    sendToFreshTopic(i);
  }
  EXPECT_TRUE(eventually([&]() { return countEntries("/proc/self/task") == threadsAfterOne; }))
      << "threads after 1 topic: " << threadsAfterOne << ", after 50: " << countEntries("/proc/self/task");
  EXPECT_TRUE(eventually([&]() { return countEntries("/proc/self/fd") == descriptorsAfterOne; }))
      << "descriptors after 1 topic: " << descriptorsAfterOne << ", after 50: " << countEntries("/proc/self/fd");
}

}  // namespace
}  // namespace ostrevia
