// A synchronous request that times out on a connection that other requests still use, and that
// goes on answering them, leaves the connection open: a deadline send whose answer is merely
// late is not failed as "connection lost" and sent again (which would store it twice), and it
// ends by its own deadline. A connection that answers nothing while the request waits is still
// closed, so a dead peer is left as before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTest.h"
#include "DefaultMQProducer.h"
#include "Eventually.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "SendCompletion.h"
#include "UniqueName.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using std::chrono::milliseconds;
using test::uniqueName;

const int SEND_MESSAGE = 10;
const int SYNC_TIMEOUT_MILLIS = 400;  // the synchronous send's, which times out
const int DEADLINE_MILLIS = 2500;     // the deadline sends'

// The end of one deadline send.
struct Ended {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool ok = false;
  SendFailureKind kind = SEND_FAILURE_NONE;
  std::string text;

  SendCompletion completion() {
    return [this](SendResult* result, MQException* failure, SendFailureKind why) {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      ok = result != nullptr;
      kind = why;
      if (failure != nullptr) text = failure->what();
      changed.notify_all();
    };
  }
  bool wait(milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [this] { return done; });
  }
};

class LateAnswerTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    startCluster("LateBothTopic", 2, 2);
    topic = uniqueName("LateTopic");
    // On one broker only: a retry goes back to the same broker, where it can be counted.
    localbroker::TopicOptions options = test::topicOptions(topic, 2, 2);
    options.brokers.push_back("broker-a");
    cluster->createTopic(options);
    producer.reset(new DefaultMQProducer(uniqueName("LateGroup")));
    producer->setNamesrvAddr(cluster->nameServerAddress());
    producer->setInstanceName(uniqueName("late"));
    producer->setSendMsgTimeout(SYNC_TIMEOUT_MILLIS);
    producer->start();
    MQMessage first(topic, "learns the route");
    ASSERT_EQ(SEND_OK, producer->send(first).getSendStatus());
    // The first heartbeat answered before the scenario: its answer coming while a request
    // waits would show the connection alive. It is sent shortly after the start, to broker-a
    // only when the route above came first; the next one is 30 s away.
    const int HEART_BEAT = 34;
    if (test::eventually([&] { return cluster->broker("broker-a").requestCount(HEART_BEAT) > 0; },
                         milliseconds(1000))) {
      std::this_thread::sleep_for(milliseconds(100));
    }
  }
  void TearDown() override {
    cluster->broker("broker-a").faults().clearAll();
    producer->shutdown();
    producer.reset();
  }

  size_t storedWithBody(const std::string& body) {
    size_t n = 0;
    for (int q = 0; q < 2; ++q) {
      for (const localbroker::StoredMessage& m : cluster->broker("broker-a").messages(topic, q)) {
        if (m.body == body) ++n;
      }
    }
    return n;
  }

  // The deadline send `late` is stored but never answered; then a synchronous send is stored
  // and never answered either, and times out. With answered is true, other sends on the same
  // connection are answered meanwhile.
  void lateSendThenSyncTimeout(Ended& late, bool answered) {
    localbroker::LocalBroker& broker = cluster->broker("broker-a");
    const size_t before = broker.requestCount(SEND_MESSAGE);
    broker.faults().set(SEND_MESSAGE, Fault::dropResponse().times(2));
    MQMessage lateMsg(topic, "late answer");
    producer->sendWithTimeout(lateMsg, late.completion(), DEADLINE_MILLIS);
    ASSERT_TRUE(test::eventually([&] { return broker.requestCount(SEND_MESSAGE) == before + 1; }));

    std::atomic<bool> syncDone{false};
    std::thread sync([&] {
      MQMessage syncMsg(topic, "sync times out");
      EXPECT_THROW(producer->send(syncMsg), MQException);
      syncDone = true;
    });
    ASSERT_TRUE(test::eventually([&] { return broker.requestCount(SEND_MESSAGE) == before + 2; }));
    // Sends answered while the synchronous one waits: the connection is alive.
    std::vector<std::unique_ptr<Ended>> others;
    while (answered && !syncDone.load()) {
      others.emplace_back(new Ended());
      MQMessage other(topic, "answered");
      producer->sendWithTimeout(other, others.back()->completion(), DEADLINE_MILLIS);
      std::this_thread::sleep_for(milliseconds(20));
    }
    sync.join();
    for (auto& other : others) {
      ASSERT_TRUE(other->wait(milliseconds(DEADLINE_MILLIS + 2000)));
      EXPECT_TRUE(other->ok) << other->text;
    }
  }

  std::unique_ptr<DefaultMQProducer> producer;
};

TEST_F(LateAnswerTest, ASyncTimeOutOnAConnectionStillAnsweringLeavesALateSendToItsDeadline) {
  Ended late;
  const auto start = std::chrono::steady_clock::now();
  lateSendThenSyncTimeout(late, true);
  ASSERT_TRUE(late.wait(milliseconds(DEADLINE_MILLIS + 2000)));
  const auto took = std::chrono::steady_clock::now() - start;
  // Not failed at once as a lost connection and sent again: it waited out its deadline.
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(SEND_FAILURE_TIMEOUT, late.kind) << late.text;
  EXPECT_GE(took, milliseconds(DEADLINE_MILLIS - 100));
  EXPECT_EQ(1u, storedWithBody("late answer"));
}

TEST_F(LateAnswerTest, ASyncTimeOutOnAConnectionThatAnswersNothingStillClosesIt) {
  Ended late;
  lateSendThenSyncTimeout(late, false);
  // The connection went with the time-out: the late send hears of it at once, well before its
  // deadline, and goes again on a new connection.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(late.wait(milliseconds(DEADLINE_MILLIS)));
  EXPECT_TRUE(late.ok) << late.text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(DEADLINE_MILLIS - 500));
}

}  // namespace
}  // namespace ostrevia
