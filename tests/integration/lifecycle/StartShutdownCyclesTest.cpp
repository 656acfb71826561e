// Many start/shutdown cycles of a producer, of push consumers (concurrent, orderly,
// broadcasting) and of a producer and a consumer on one client id, in one process against
// the in-process local cluster: every cycle makes a client factory, its timer and network
// threads and its connections, and must give all of them back. The
// descriptors (/proc/self/fd) and threads (/proc/self/task) counted after the cycles, once
// the brokers have closed their side, must be where they were after a few warm-up cycles.
//
// 1000 cycles in an optimised build; sanitizer builds run many times slower, so they run
// fewer (OSTREVIA_LIFECYCLE_CYCLES overrides both).
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTest.h"
#include "DefaultMQProducer.h"
#include "DefaultMQPushConsumer.h"
#include "Eventually.h"
#include "MQMessage.h"
#include "MQMessageListener.h"
#include "ProcessStats.h"
#include "SendResult.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using test::eventually;
using test::uniqueName;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int DEFAULT_CYCLES = 100;
#else
const int DEFAULT_CYCLES = 1000;
#endif

// Enough for the lazily made parts of the process (the logger and its file, the first
// factory's pools) to exist before the counts are taken.
const int WARM_UP_CYCLES = 3;

const int PULL_MESSAGE = 11;

int cycles() {
  const char* value = std::getenv("OSTREVIA_LIFECYCLE_CYCLES");
  if (value != nullptr && std::atoi(value) > 0) return std::atoi(value);
  return DEFAULT_CYCLES;
}

using test::countEntries;

struct Counts {
  long fds;
  long threads;
};

Counts counts() { return Counts{countEntries("/proc/self/fd"), countEntries("/proc/self/task")}; }

class AcceptAll : public MessageListenerConcurrently {
 public:
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>&) override { return CONSUME_SUCCESS; }
};

class AcceptAllInOrder : public MessageListenerOrderly {
 public:
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>&) override { return CONSUME_SUCCESS; }
};

class StartShutdownCyclesTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    startCluster("CycleTopic", 4, 4);
    group = uniqueName("CycleGroup");
    instance = uniqueName("cycle");
  }

  // A producer that sends one message, so every cycle opens the name server and broker
  // connections, then shuts down.
  void producerCycle() {
    DefaultMQProducer producer(group + "_producer");
    producer.setNamesrvAddr(cluster->nameServerAddress());
    producer.setInstanceName(instance);
    producer.start();
    MQMessage msg(topic, "cycle", "body");
    EXPECT_EQ(SEND_OK, producer.send(msg).getSendStatus());
    producer.shutdown();
  }

  void configure(DefaultMQPushConsumer& consumer, MQMessageListener* withListener) {
    consumer.setNamesrvAddr(cluster->nameServerAddress());
    consumer.setInstanceName(instance);
    consumer.setConsumeThreadCount(2);
    consumer.setPullMsgThreadPoolCount(2);
    consumer.subscribe(topic, "*");
    consumer.registerMessageListener(withListener);
  }

  // A consumer that shuts down with its pulls in flight (held by the broker's long polling).
  // Orderly consumers add the broker locks and their renewal timer; broadcasting ones keep
  // their offsets in a local file, written at shutdown.
  void consumerCycle(MQMessageListener* withListener, MessageModel model) {
    DefaultMQPushConsumer consumer(group);
    configure(consumer, withListener);
    consumer.setMessageModel(model);
    const std::size_t pullsBefore = pulls();
    consumer.start();
    awaitPullsAfter(pullsBefore);
    consumer.shutdown();
  }

  std::size_t pulls() {
    return cluster->broker("broker-a").requestCount(PULL_MESSAGE) +
           cluster->broker("broker-b").requestCount(PULL_MESSAGE);
  }

  // Until the broker holds a pull of this cycle, polled finely: a cycle lasts milliseconds.
  void awaitPullsAfter(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + test::EVENTUALLY_BOUND;
    while (pulls() <= before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(pulls(), before) << "the consumer sent no pull";
  }

  // A producer whose sends fail because its name server refuses every connection.
  void refusedProducerCycle() {
    DefaultMQProducer producer(group + "_producer");
    producer.setNamesrvAddr(refusingAddress);
    producer.setInstanceName(instance);
    producer.setSendMsgTimeout(300);
    producer.start();
    MQMessage msg(topic, "cycle", "body");
    EXPECT_ANY_THROW(producer.send(msg));
    producer.shutdown();
  }

  // A consumer whose brokers refuse connections: its heartbeats, rebalance queries, offset
  // writes and unregistering all fail (the name server still answers its routes).
  void refusedConsumerCycle() {
    DefaultMQPushConsumer consumer(group);
    configure(consumer, &listener);
    consumer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    consumer.shutdown();
  }

  // A producer and a consumer of one client id, sharing one factory; the last to shut down
  // takes the factory down.
  void sharedFactoryCycle() {
    DefaultMQPushConsumer consumer(group);
    configure(consumer, &listener);
    DefaultMQProducer producer(group + "_producer");
    producer.setNamesrvAddr(cluster->nameServerAddress());
    producer.setInstanceName(instance);
    const std::size_t pullsBefore = pulls();
    consumer.start();
    producer.start();
    MQMessage msg(topic, "cycle", "body");
    EXPECT_EQ(SEND_OK, producer.send(msg).getSendStatus());
    awaitPullsAfter(pullsBefore);
    producer.shutdown();
    consumer.shutdown();
  }

  void expectCyclesLeaveNothing(const std::function<void()>& cycle) {
    for (int i = 0; i < WARM_UP_CYCLES; ++i) cycle();
    // The brokers close their end of the last cycle's connections on their own threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Counts before = counts();

    const int n = cycles();
    for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i));
      cycle();
    }

    Counts after = counts();
    eventually(
        [&]() {
          after = counts();
          return after.fds <= before.fds && after.threads <= before.threads;
        },
        std::chrono::milliseconds(5000));
    std::printf("%d cycles: descriptors %ld -> %ld, threads %ld -> %ld\n", n, before.fds, after.fds, before.threads,
                after.threads);
    EXPECT_LE(after.fds, before.fds) << "open descriptors grew over " << n << " cycles";
    EXPECT_LE(after.threads, before.threads) << "threads grew over " << n << " cycles";
  }

  AcceptAll listener;
  std::string refusingAddress;  // where nothing accepts connections
  AcceptAllInOrder orderlyListener;
  std::string group;
  std::string instance;
};

TEST_F(StartShutdownCyclesTest, ProducerCyclesLeaveDescriptorsAndThreadsWhereTheyWere) {
  expectCyclesLeaveNothing([this]() { producerCycle(); });
}

TEST_F(StartShutdownCyclesTest, ConsumerCyclesLeaveDescriptorsAndThreadsWhereTheyWere) {
  expectCyclesLeaveNothing([this]() { consumerCycle(&listener, CLUSTERING); });
}

TEST_F(StartShutdownCyclesTest, OrderlyConsumerCyclesLeaveDescriptorsAndThreadsWhereTheyWere) {
  expectCyclesLeaveNothing([this]() { consumerCycle(&orderlyListener, CLUSTERING); });
}

TEST_F(StartShutdownCyclesTest, BroadcastingConsumerCyclesLeaveDescriptorsAndThreadsWhereTheyWere) {
  expectCyclesLeaveNothing([this]() { consumerCycle(&listener, BROADCASTING); });
}

TEST_F(StartShutdownCyclesTest, SharedFactoryCyclesLeaveDescriptorsAndThreadsWhereTheyWere) {
  expectCyclesLeaveNothing([this]() { sharedFactoryCycle(); });
}

// Refused connections are made and thrown away on every attempt: none may stay open.
TEST_F(StartShutdownCyclesTest, ProducerCyclesWithARefusingNameServerLeaveDescriptorsAndThreadsWhereTheyWere) {
  // A stopped broker keeps its port bound and refuses connections on it.
  refusingAddress = cluster->brokerAddress("broker-b");
  cluster->stopBroker("broker-b");
  expectCyclesLeaveNothing([this]() { refusedProducerCycle(); });
}

TEST_F(StartShutdownCyclesTest, ConsumerCyclesWithRefusingBrokersLeaveDescriptorsAndThreadsWhereTheyWere) {
  for (const std::string& name : cluster->brokerNames()) cluster->stopBroker(name);
  expectCyclesLeaveNothing([this]() { refusedConsumerCycle(); });
}

}  // namespace
}  // namespace ostrevia
