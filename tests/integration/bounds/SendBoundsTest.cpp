// Sends end within their deadline (sendMsgTimeout for the whole call, route lookups and retries
// included) whatever the peers do: a name server that accepts connections and never answers, a
// broker that never answers, many sends at once behind one silent lookup. The bounds asserted
// are the documented deadline plus generous slack: they catch a send that waits for a second
// route request, a retry or a lock, not how fast a send is.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTest.h"
#include "DefaultMQProducer.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "RecordingSendCallback.h"
#include "TestSocketServer.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using localbroker::FaultTable;
using std::chrono::milliseconds;
using test::RecordingSendCallback;
using test::uniqueName;

const int GET_ROUTE = 105;
const int SEND_MESSAGE = 10;
// What a bound allows beyond the deadline: thread start-up, log writes and a loaded machine.
const milliseconds SLACK(3000);

milliseconds elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

class SendBoundsTest : public test::ClusterTest {
 protected:
  void SetUp() override { startCluster("BoundsTopic", 4, 4); }
  void TearDown() override {
    // The peers answer again, so that shutting the producers down is not what a test measures.
    cluster->nameServerFaults().clearAll();
    for (const char* broker : {"broker-a", "broker-b"}) cluster->broker(broker).faults().clearAll();
    producers.clear();
    callbacks.clear();
  }

  DefaultMQProducer& newProducer(int sendMsgTimeout) {
    producers.emplace_back(new DefaultMQProducer(uniqueName("BoundsGroup")));
    DefaultMQProducer& producer = *producers.back();
    producer.setNamesrvAddr(cluster->nameServerAddress());
    producer.setInstanceName(uniqueName("bounds"));
    producer.setSendMsgTimeout(sendMsgTimeout);
    producer.start();
    return producer;
  }

  void silenceNameServer() { cluster->nameServerFaults().set(GET_ROUTE, Fault::dropResponse()); }
  void silenceBrokers() {
    for (const char* broker : {"broker-a", "broker-b"}) {
      cluster->broker(broker).faults().set(SEND_MESSAGE, Fault::dropResponse());
    }
  }

  // Declared before the producers: destroyed after them.
  std::vector<std::unique_ptr<RecordingSendCallback>> callbacks;
  std::vector<std::unique_ptr<DefaultMQProducer>> producers;
};

// The failure of a synchronous send, with how long it took.
struct Ended {
  milliseconds took{0};
  std::string text;
  std::string cause;
};

Ended sendAndFail(DefaultMQProducer& producer, const std::string& topic) {
  MQMessage msg(topic, "never answered");
  Ended ended;
  const auto start = std::chrono::steady_clock::now();
  try {
    producer.send(msg);
    ended.text = "sent";
  } catch (const MQException& e) {
    ended.text = messageText(e);
    ended.cause = e.GetCause() != nullptr ? messageText(*e.GetCause()) : "(no cause)";
  }
  ended.took = elapsedSince(start);
  return ended;
}

TEST_F(SendBoundsTest, ASilentNameServerEndsTheSendByItsDeadline) {
  silenceNameServer();
  for (int timeout : {1000, 4000}) {
    SCOPED_TRACE(timeout);
    DefaultMQProducer& producer = newProducer(timeout);
    Ended ended = sendAndFail(producer, topic);
    EXPECT_EQ("No route info of this topic, " + topic, ended.text);
    EXPECT_NE(std::string::npos, ended.cause.find("no response from the name server")) << ended.cause;
    EXPECT_LT(ended.took.count(), (milliseconds(timeout) + SLACK).count());
    // It used its time: the deadline, not an early give-up, ended it.
    EXPECT_GE(ended.took.count(), (milliseconds(timeout) - milliseconds(100)).count());
  }
}

TEST_F(SendBoundsTest, ASilentBrokerEndsTheSendByItsDeadline) {
  DefaultMQProducer& producer = newProducer(2000);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  silenceBrokers();
  Ended ended = sendAndFail(producer, topic);
  EXPECT_EQ("No route info of this topic, " + topic, ended.text);
  EXPECT_NE(std::string::npos, ended.cause.find("no response from 127.0.0.1:")) << ended.cause;
  EXPECT_LT(ended.took.count(), (milliseconds(2000) + SLACK).count());
}

TEST_F(SendBoundsTest, ParallelSendsBehindOneSilentLookupAllEndNearTheDeadline) {
  silenceNameServer();
  const int timeout = 2000;
  DefaultMQProducer& producer = newProducer(timeout);
  const size_t routeRequestsBefore = cluster->nameServerFaults().hits(GET_ROUTE);
  const int senders = 8;
  std::vector<Ended> ended(senders);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&, i]() { ended[i] = sendAndFail(producer, topic); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < senders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("No route info of this topic, " + topic, ended[i].text);
    // Not at a multiple of the deadline: nobody waited for another's lookup to end first.
    EXPECT_LT(ended[i].took.count(), (milliseconds(timeout) + SLACK).count());
  }
  // The senders shared a lookup rather than each asking its own (a sender that started a few
  // milliseconds after the others may try once more with what it has left).
  EXPECT_LT(cluster->nameServerFaults().hits(GET_ROUTE) - routeRequestsBefore, static_cast<size_t>(senders));
}

TEST_F(SendBoundsTest, AsyncAndOnewayCallsReturnByTheDeadlineAndTheCallbackEndsByIt) {
  silenceBrokers();
  const int timeout = 1500;
  DefaultMQProducer& producer = newProducer(timeout);
  callbacks.emplace_back(new RecordingSendCallback());
  RecordingSendCallback& callback = *callbacks.back();
  MQMessage msg(topic, "asynchronous, never answered");
  const auto start = std::chrono::steady_clock::now();
  producer.send(msg, &callback);
  ASSERT_TRUE(callback.outcomes().waitFor(1, milliseconds(timeout) + SLACK));
  EXPECT_EQ(1, callback.outcomes().failures());
  EXPECT_LT(elapsedSince(start).count(), (milliseconds(timeout) + SLACK).count());

  silenceNameServer();
  const std::string unknown = uniqueName("NoSuchTopic");
  const auto onewayStart = std::chrono::steady_clock::now();
  MQMessage oneway(unknown, "one-way, no route");
  EXPECT_THROW(producer.sendOneway(oneway), MQException);
  EXPECT_LT(elapsedSince(onewayStart).count(), (milliseconds(timeout) + SLACK).count());
}

TEST_F(SendBoundsTest, TheCauseSaysWhyTheLastAttemptFailed) {
  struct Case {
    const char* name;
    Fault fault;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"broker error", Fault::errorCode(14, "disk full"), "disk full"},
      {"connection closed", Fault::closeConnection(), "lost before the response came"},
  };
  DefaultMQProducer& producer = newProducer(3000);
  producer.setRetryTimes(2);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* broker : {"broker-a", "broker-b"}) cluster->broker(broker).faults().set(SEND_MESSAGE, c.fault);
    Ended ended = sendAndFail(producer, topic);
    EXPECT_EQ("No route info of this topic, " + topic, ended.text);
    EXPECT_NE(std::string::npos, ended.cause.find(c.cause)) << ended.cause;
  }
}

TEST_F(SendBoundsTest, NoNameServerReachableIsTheCause) {
  DefaultMQProducer producer(uniqueName("BoundsGroup"));
  producer.setNamesrvAddr(test::refusedAddress());
  producer.setInstanceName(uniqueName("bounds"));
  producer.setSendMsgTimeout(2000);
  producer.start();
  Ended ended = sendAndFail(producer, topic);
  EXPECT_EQ("No route info of this topic, " + topic, ended.text);
  EXPECT_NE(std::string::npos, ended.cause.find("can not connect to server:127.0.0.1:")) << ended.cause;
  EXPECT_LT(ended.took.count(), (milliseconds(2000) + SLACK).count());
}

}  // namespace
}  // namespace ostrevia
