// shutdown() of a producer and of a push consumer returns within its documented bound while
// the name server and the brokers accept connections and never answer, and what was still
// pending ends with an error instead of never. Bounds carry generous slack: they catch a
// shutdown that waits for each silent peer in turn, or for ever, not how fast it is.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../consumer/ConsumerFixture.h"
#include "DefaultMQProducer.h"
#include "DefaultMQPushConsumer.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "RecordingSendCallback.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using localbroker::FaultTable;
using std::chrono::milliseconds;
using test::RecordingSendCallback;
using test::uniqueName;

// The unregister budget of one client's shutdown (all brokers together), then stopping.
const milliseconds UNREGISTER_BUDGET(3000);
const milliseconds SLACK(3000);

milliseconds elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

class ShutdownBoundsTest : public test::ConsumerFixture {
 protected:
  // Every peer keeps its connections open and answers nothing.
  void silenceEveryone() {
    cluster->nameServerFaults().set(FaultTable::ANY_CODE, Fault::dropResponse());
    for (const char* broker : {"broker-a", "broker-b"}) {
      cluster->broker(broker).faults().set(FaultTable::ANY_CODE, Fault::dropResponse());
    }
  }

  // Declared before the fixture's clients are cleared in TearDown: outlives the producers.
  std::vector<std::unique_ptr<RecordingSendCallback>> callbacks;
};

TEST_F(ShutdownBoundsTest, ProducerShutdownFailsAPendingAsyncSendAndEndsInTime) {
  DefaultMQProducer* producer = newProducer(uniqueName("instance"));
  producer->setSendMsgTimeout(60000);  // the send would wait a minute on its own
  producer->start();
  sendBodies(producer, "learns the route", 1);
  silenceEveryone();
  callbacks.emplace_back(new RecordingSendCallback());
  RecordingSendCallback& callback = *callbacks.back();
  MQMessage msg(topic, "pending at shutdown");
  producer->send(msg, &callback);
  EXPECT_EQ(0, callback.outcomes().outcomes());

  const auto start = std::chrono::steady_clock::now();
  producer->shutdown();
  EXPECT_LT(elapsedSince(start).count(), (UNREGISTER_BUDGET + SLACK).count());
  // Failed by the shutdown itself, long before its own time-out.
  EXPECT_EQ(1, callback.outcomes().failures());
  EXPECT_EQ(0, callback.outcomes().successes());
}

TEST_F(ShutdownBoundsTest, ProducerShutdownWaitsForASyncSendNoLongerThanItsDeadline) {
  DefaultMQProducer* producer = newProducer(uniqueName("instance"));
  const milliseconds sendTimeout(2000);
  producer->setSendMsgTimeout(static_cast<int>(sendTimeout.count()));
  producer->start();
  sendBodies(producer, "learns the route", 1);
  silenceEveryone();
  std::string sendEnd;
  std::thread sender([&]() {
    MQMessage msg(topic, "in flight at shutdown");
    try {
      producer->send(msg);
      sendEnd = "sent";
    } catch (const MQException& e) {
      sendEnd = messageText(e);
    }
  });
  std::this_thread::sleep_for(milliseconds(200));  // the send is waiting for its answer
  const auto start = std::chrono::steady_clock::now();
  producer->shutdown();
  EXPECT_LT(elapsedSince(start).count(), (sendTimeout + UNREGISTER_BUDGET + SLACK).count());
  sender.join();
  EXPECT_EQ("No route info of this topic, " + topic, sendEnd);
  // A send after shutdown is refused at once.
  MQMessage late(topic, "after shutdown");
  EXPECT_THROW(producer->send(late), MQException);
}

TEST_F(ShutdownBoundsTest, PushConsumerShutdownEndsInTimeWithSilentPeers) {
  test::RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("instance"));
  consumer->start();
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> bodies = sendBodies(producer, "before silence", 4);
  ASSERT_TRUE(test::eventually([&]() { return listener.acked() == bodies; }, milliseconds(20000)));
  producer->shutdown();
  silenceEveryone();
  // Let pulls, offset commits and a rebalance get stuck on the silent peers.
  std::this_thread::sleep_for(milliseconds(500));

  const auto start = std::chrono::steady_clock::now();
  consumer->shutdown();
  // Offsets go out one-way, unregistering shares one budget, the rebalance or route refresh
  // under way ends with the connections.
  EXPECT_LT(elapsedSince(start).count(), (UNREGISTER_BUDGET + milliseconds(5000) + SLACK).count());
}

TEST_F(ShutdownBoundsTest, PushConsumerShutdownDuringARebalanceOnSilentPeersEndsInTime) {
  test::RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("instance"));
  consumer->start();
  ASSERT_TRUE(test::eventually([&]() { return !owned(consumer).empty(); }, milliseconds(20000)));
  MQClientFactory* factory = consumer->getFactory();
  ASSERT_NE(nullptr, factory);
  silenceEveryone();
  // A rebalance pass stuck on the silent brokers, as the 10 s timer would run one.
  std::thread rebalancing([factory]() { factory->doRebalance(); });
  std::this_thread::sleep_for(milliseconds(300));

  const auto start = std::chrono::steady_clock::now();
  consumer->shutdown();
  const milliseconds took = elapsedSince(start);
  rebalancing.join();
  RecordProperty("shutdown_ms", static_cast<int>(took.count()));
  EXPECT_LT(took.count(), (UNREGISTER_BUDGET + milliseconds(5000) + SLACK).count());
}

}  // namespace
}  // namespace ostrevia
