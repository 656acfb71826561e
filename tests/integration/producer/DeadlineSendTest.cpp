// sendWithDeadline against the local cluster with faults: many sends to a broker that never
// answers each end by their own deadline without the process growing threads, a producer of
// another factory is not held up meanwhile, a refusal is retried on the other broker, a topic
// without a route, a connect that gets no answer, a name server that never answers, and
// shutdown with sends pending. The bounds are the deadline plus a margin that catches a send
// ending late or hanging, not a slow one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTest.h"
#include "DefaultMQProducer.h"
#include "Eventually.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "ProcessStats.h"
#include "SendCompletion.h"
#include "TestSocketServer.h"
#include "UniqueName.h"
#include "producer/DeadlineSend.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::uniqueName;

const int GET_ROUTE = 105;
const int SEND_MESSAGE = 10;

// How late past its deadline a send may end. Sanitizer builds run the 1000 completions many
// times slower, so they get more.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const milliseconds MARGIN(2500);
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
const milliseconds MARGIN(2500);
#else
const milliseconds MARGIN(500);
#endif
#else
const milliseconds MARGIN(500);
#endif

long millisBetween(steady_clock::time_point from, steady_clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// What one send's completion told, and when, against when the send was called.
struct Outcome {
  steady_clock::time_point called;
  steady_clock::time_point ended;
  int calls = 0;
  bool ok = false;
  std::string brokerName;
  std::string msgId;
  std::string text;
  std::string cause;
  int code = 0;
  std::string type;
  SendFailureKind kind = SEND_FAILURE_NONE;
  std::thread::id thread;
};

// Outcomes of many sends, recorded from the library's threads.
class Outcomes {
 public:
  explicit Outcomes(size_t count) : m_outcomes(count) {}

  SendCompletion completionFor(size_t i) {
    return [this, i](SendResult* result, MQException* failure, SendFailureKind kind) {
      std::lock_guard<std::mutex> lock(m_mutex);
      Outcome& o = m_outcomes[i];
      ++o.calls;
      o.ended = steady_clock::now();
      o.thread = std::this_thread::get_id();
      o.kind = kind;
      if (result != nullptr) {
        o.ok = true;
        o.brokerName = result->getMessageQueue().getBrokerName();
        o.msgId = result->getMsgId();
      } else {
        o.text = messageText(*failure);
        o.code = failure->GetError();
        o.type = failure->GetType();
        o.cause = failure->GetCause() != nullptr ? messageText(*failure->GetCause()) : "(no cause)";
      }
      if (o.calls == 1) ++m_ended;
      m_changed.notify_all();
    };
  }
  void called(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outcomes[i].called = steady_clock::now();
  }
  bool waitAll(milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_ended == m_outcomes.size(); });
  }
  size_t ended() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
  }
  Outcome at(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_outcomes[i];
  }
  size_t size() const { return m_outcomes.size(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Outcome> m_outcomes;
  size_t m_ended = 0;
};

class DeadlineSendTest : public test::ClusterTest {
 protected:
  void SetUp() override { startCluster("DeadlineTopic", 4, 4); }
  void TearDown() override {
    cluster->nameServerFaults().clearAll();
    for (const char* broker : {"broker-a", "broker-b"}) cluster->broker(broker).faults().clearAll();
    producers.clear();
  }

  DefaultMQProducer& newProducer(int sendMsgTimeout, const std::string& nameServer = std::string()) {
    producers.emplace_back(new DefaultMQProducer(uniqueName("DeadlineGroup")));
    DefaultMQProducer& producer = *producers.back();
    producer.setNamesrvAddr(nameServer.empty() ? cluster->nameServerAddress() : nameServer);
    producer.setInstanceName(uniqueName("deadline"));
    producer.setSendMsgTimeout(sendMsgTimeout);
    producer.start();
    return producer;
  }

  // Sends count messages of topic at once from this thread, each recorded in outcomes.
  void sendAll(DefaultMQProducer& producer, Outcomes& outcomes, const std::string& onTopic) {
    for (size_t i = 0; i < outcomes.size(); ++i) {
      MQMessage msg(onTopic, "deadline " + std::to_string(i));
      outcomes.called(i);
      producer.sendWithDeadline(msg, outcomes.completionFor(i));
    }
  }

  void dropSendAnswers() {
    for (const char* broker : {"broker-a", "broker-b"}) {
      cluster->broker(broker).faults().set(SEND_MESSAGE, Fault::dropResponse());
    }
  }

  std::vector<std::unique_ptr<DefaultMQProducer>> producers;
};

TEST_F(DeadlineSendTest, SendsAndReportsTheResultOffTheCallingThread) {
  DefaultMQProducer& producer = newProducer(3000);
  Outcomes outcomes(20);
  sendAll(producer, outcomes, topic);
  ASSERT_TRUE(outcomes.waitAll(milliseconds(3000) + MARGIN));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_TRUE(o.ok) << o.text << ": " << o.cause;
    EXPECT_EQ(SEND_FAILURE_NONE, o.kind);
    EXPECT_EQ(32u, o.msgId.size());
    EXPECT_NE(std::this_thread::get_id(), o.thread);
  }
  EXPECT_EQ(20u, storedCount(topic));
}

TEST_F(DeadlineSendTest, AThousandSendsToASilentBrokerEachEndByTheirDeadlineWithoutMoreThreads) {
  const int timeout = 2000;
  DefaultMQProducer& producer = newProducer(timeout);
  // Route and connections in place first, so the count below sees what the sends add.
  for (int i = 0; i < 8; ++i) {
    MQMessage first(topic, "learns the route");
    ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  }
  // A producer of another factory, to a healthy cluster: not held up by the silent one.
  localbroker::LocalCluster healthy;
  healthy.start();
  const std::string healthyTopic = uniqueName("HealthyTopic");
  healthy.createTopic(test::topicOptions(healthyTopic, 4, 4));
  DefaultMQProducer& other = newProducer(3000, healthy.nameServerAddress());
  MQMessage warm(healthyTopic, "learns the route");
  ASSERT_EQ(SEND_OK, other.send(warm).getSendStatus());

  dropSendAnswers();
  const long threadsBefore = test::countEntries("/proc/self/task");
  Outcomes outcomes(1000);
  sendAll(producer, outcomes, topic);
  const long threadsInFlight = test::countEntries("/proc/self/task");

  const auto otherStart = steady_clock::now();
  MQMessage meanwhile(healthyTopic, "meanwhile");
  EXPECT_EQ(SEND_OK, other.send(meanwhile).getSendStatus());
  EXPECT_LT(millisBetween(otherStart, steady_clock::now()), timeout / 2)
      << "the other producer waited for the silent broker's sends";
  EXPECT_LT(outcomes.ended(), 100u) << "the sends ended before their deadline";

  ASSERT_TRUE(outcomes.waitAll(milliseconds(timeout) * 2 + MARGIN * 4));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    Outcome o = outcomes.at(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(1, o.calls);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(SEND_FAILURE_TIMEOUT, o.kind);
    EXPECT_EQ("No route info of this topic, " + topic, o.text);
    // The silent broker, or, on a loaded machine, the connection table held by the other
    // senders past the lock's wait: either way the deadline ended it.
    const bool silent = o.cause.find("no response from 127.0.0.1:") != std::string::npos;
    const bool busy = o.cause.find("busy, gave up waiting") != std::string::npos;
    EXPECT_TRUE(silent || busy) << o.cause;
    const long took = millisBetween(o.called, o.ended);
    EXPECT_LE(took, timeout + MARGIN.count());
    EXPECT_GE(took, timeout - 50) << "ended before its deadline";
    if (::testing::Test::HasFailure()) break;  // one send's story is enough
  }
  EXPECT_LE(threadsInFlight, threadsBefore + 4) << "threads grew with the sends in flight";
}

TEST_F(DeadlineSendTest, ARefusedAttemptIsRetriedOnTheOtherBroker) {
  DefaultMQProducer& producer = newProducer(3000);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  const size_t storedOnA = stored("broker-a", topic).size();
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::errorCode(2, "too busy"));
  const size_t refusedBefore = cluster->broker("broker-a").requestCount(SEND_MESSAGE);
  Outcomes outcomes(8);
  sendAll(producer, outcomes, topic);
  ASSERT_TRUE(outcomes.waitAll(milliseconds(3000) + MARGIN));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_TRUE(o.ok) << o.text << ": " << o.cause;
    EXPECT_EQ("broker-b", o.brokerName);
  }
  // The queue rotation sent some first attempts to broker-a, which refused them.
  EXPECT_GT(cluster->broker("broker-a").requestCount(SEND_MESSAGE), refusedBefore);
  EXPECT_EQ(storedOnA, stored("broker-a", topic).size());
  EXPECT_EQ(outcomes.size() + 1, storedCount(topic)) << "each send stored once";
}

TEST_F(DeadlineSendTest, RefusalsOnEveryBrokerEndWithTheBrokersRemarkAfterTheRetries) {
  DefaultMQProducer& producer = newProducer(3000);
  producer.setRetryTimes(3);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).faults().set(SEND_MESSAGE, Fault::errorCode(16, "no permission"));
  }
  const size_t before = cluster->broker("broker-a").requestCount(SEND_MESSAGE) +
                        cluster->broker("broker-b").requestCount(SEND_MESSAGE);
  Outcomes outcomes(1);
  sendAll(producer, outcomes, topic);
  ASSERT_TRUE(outcomes.waitAll(milliseconds(3000) + MARGIN));
  Outcome o = outcomes.at(0);
  EXPECT_EQ(SEND_FAILURE_BROKER_REFUSED, o.kind);
  EXPECT_EQ("No route info of this topic, " + topic, o.text);
  EXPECT_EQ(-1, o.code);
  EXPECT_EQ("MQClientException", o.type) << "the synchronous send's type";
  EXPECT_EQ("no permission", o.cause);
  EXPECT_EQ(3u, cluster->broker("broker-a").requestCount(SEND_MESSAGE) +
                    cluster->broker("broker-b").requestCount(SEND_MESSAGE) - before)
      << "one request per attempt";
  EXPECT_FALSE(isRetriableSendFailure(o.kind, 16));
}

TEST_F(DeadlineSendTest, ATopicWithoutARouteEndsWithTheNoRouteFailure) {
  cluster->nameServerFaults().set(GET_ROUTE, Fault::errorCode(17, "no route"));
  DefaultMQProducer& producer = newProducer(3000);
  Outcomes outcomes(3);
  sendAll(producer, outcomes, uniqueName("NoSuchTopic"));
  ASSERT_TRUE(outcomes.waitAll(milliseconds(3000) + MARGIN));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_EQ(1, o.calls);
    EXPECT_EQ(SEND_FAILURE_NO_ROUTE, o.kind);
    EXPECT_EQ(0u, o.text.find("No route info of this topic, NoSuchTopic")) << o.text;
    EXPECT_NE(std::string::npos, o.cause.find("has no route of topic")) << o.cause;
    EXPECT_LT(millisBetween(o.called, o.ended), 3000) << "every attempt failed at once, no deadline needed";
  }
}

// The deadline ends the send whatever is still under way: an answer, a connect, a route lookup.
TEST_F(DeadlineSendTest, TheDeadlineEndsWhatIsStillUnderWay) {
  test::FullBacklogListener blackhole;
  ASSERT_TRUE(blackhole.ready());
  struct Case {
    const char* name;
    std::function<void(DefaultMQProducer&)> fault;
    // What was under way, told by the deadline or by the request's own time-out, whichever came first.
    std::vector<std::string> causes;
  };
  const int timeout = 1200;
  const std::vector<Case> cases = {
      {"silent broker", [this](DefaultMQProducer&) { dropSendAnswers(); }, {"no response from 127.0.0.1:"}},
      {"connect without answer",
       [&blackhole](DefaultMQProducer& producer) {
         for (const char* broker : {"broker-a", "broker-b"}) {
           producer.getFactory()->addBrokerToAddrMap(broker, {{0, blackhole.address()}});
         }
       },
       {"connect to " + blackhole.address() + " still under way at the call's deadline"}},
      {"silent name server",
       [this](DefaultMQProducer&) { cluster->nameServerFaults().set(GET_ROUTE, Fault::dropResponse()); },
       {"not answered within the send's deadline", "no response from the name server within",
        "no time left for the route lookup", "the send's deadline passed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultMQProducer& producer = newProducer(timeout);
    std::string onTopic = topic;
    if (std::string(c.name) != "silent name server") {
      MQMessage first(topic, "learns the route");
      ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
    } else {
      onTopic = uniqueName("UnknownTopic");
    }
    c.fault(producer);
    Outcomes outcomes(5);
    sendAll(producer, outcomes, onTopic);
    ASSERT_TRUE(outcomes.waitAll(milliseconds(timeout) + MARGIN * 2));
    for (size_t i = 0; i < outcomes.size(); ++i) {
      Outcome o = outcomes.at(i);
      EXPECT_EQ(SEND_FAILURE_TIMEOUT, o.kind) << o.text << ": " << o.cause;
      EXPECT_EQ(0u, o.text.find("No route info of this topic, ")) << o.text;
      bool told = false;
      for (const std::string& cause : c.causes) told = told || o.cause.find(cause) != std::string::npos;
      EXPECT_TRUE(told) << o.cause;
      const long took = millisBetween(o.called, o.ended);
      EXPECT_LE(took, timeout + MARGIN.count());
      EXPECT_GE(took, timeout - 50);
    }
    cluster->nameServerFaults().clearAll();
    for (const char* broker : {"broker-a", "broker-b"}) cluster->broker(broker).faults().clearAll();
  }
}

TEST_F(DeadlineSendTest, AConnectRefusedIsRetriedAndReportedAsAConnectFailure) {
  DefaultMQProducer& producer = newProducer(3000);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  const std::string refused = test::refusedAddress();
  for (const char* broker : {"broker-a", "broker-b"}) {
    producer.getFactory()->addBrokerToAddrMap(broker, {{0, refused}});
  }
  Outcomes outcomes(1);
  sendAll(producer, outcomes, topic);
  ASSERT_TRUE(outcomes.waitAll(milliseconds(3000) + MARGIN));
  Outcome o = outcomes.at(0);
  EXPECT_EQ(SEND_FAILURE_CONNECT_FAILED, o.kind);
  EXPECT_EQ("can not connect to server:" + refused, o.cause);
  EXPECT_TRUE(isRetriableSendFailure(o.kind, -1));
}

TEST_F(DeadlineSendTest, ShutdownEndsEachPendingSendOnceAndRefusesLaterOnes) {
  const int timeout = 20000;
  DefaultMQProducer& producer = newProducer(timeout);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  dropSendAnswers();
  const size_t before = cluster->broker("broker-a").requestCount(SEND_MESSAGE) +
                        cluster->broker("broker-b").requestCount(SEND_MESSAGE);
  Outcomes outcomes(200);
  sendAll(producer, outcomes, topic);
  // Pending at the brokers, so shutdown meets them waiting for their answers.
  ASSERT_TRUE(test::eventually([&] {
    return cluster->broker("broker-a").requestCount(SEND_MESSAGE) +
               cluster->broker("broker-b").requestCount(SEND_MESSAGE) - before >=
           outcomes.size();
  }));
  const auto start = steady_clock::now();
  producer.shutdown();
  EXPECT_LT(millisBetween(start, steady_clock::now()), timeout / 4) << "shutdown waited for the deadlines";
  EXPECT_EQ(outcomes.size(), outcomes.ended()) << "every completion ran before shutdown returned";
  std::this_thread::sleep_for(milliseconds(300));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_EQ(1, o.calls);
    EXPECT_EQ(SEND_FAILURE_SHUT_DOWN, o.kind);
    EXPECT_FALSE(isRetriableSendFailure(o.kind, o.code));
    if (::testing::Test::HasFailure()) break;
  }

  Outcomes late(1);
  sendAll(producer, late, topic);
  Outcome refused = late.at(0);
  EXPECT_EQ(1, refused.calls) << "refused at once, on the calling thread";
  EXPECT_EQ(std::this_thread::get_id(), refused.thread);
  EXPECT_EQ(SEND_FAILURE_SHUT_DOWN, refused.kind);
  EXPECT_NE(std::string::npos, refused.text.find("has been shut down")) << refused.text;
}

// Beyond a few sends under way, their first steps run on "networkTP" rather than the caller's
// thread: each still ends exactly once, with its result.
TEST_F(DeadlineSendTest, ManySendsMadeAtOnceAllEndOnceWithTheirResults) {
  DefaultMQProducer& producer = newProducer(5000);
  Outcomes outcomes(500);
  sendAll(producer, outcomes, topic);
  ASSERT_TRUE(outcomes.waitAll(milliseconds(5000) + MARGIN));
  size_t ok = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    Outcome o = outcomes.at(i);
    EXPECT_EQ(1, o.calls) << i;
    if (o.ok) ++ok;
  }
  EXPECT_EQ(outcomes.size(), ok);
  EXPECT_EQ(outcomes.size(), storedCount(topic));
}

// A shutdown right behind many sends meets some whose first step is still waiting for a
// "networkTP" thread: it ends those too, and they make no request afterwards.
TEST_F(DeadlineSendTest, AShutdownRightBehindManySendsEndsEachOnceAndNoneSendsAfterIt) {
  DefaultMQProducer& producer = newProducer(20000);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  dropSendAnswers();
  Outcomes outcomes(500);
  sendAll(producer, outcomes, topic);
  producer.shutdown();
  EXPECT_EQ(outcomes.size(), outcomes.ended()) << "every completion ran before shutdown returned";
  const auto requests = [&] {
    return cluster->broker("broker-a").requestCount(SEND_MESSAGE) +
           cluster->broker("broker-b").requestCount(SEND_MESSAGE);
  };
  const size_t atShutdown = requests();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(atShutdown, requests()) << "a send ended by the shutdown made a request after it";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_EQ(1, o.calls);
    EXPECT_EQ(SEND_FAILURE_SHUT_DOWN, o.kind);
    if (::testing::Test::HasFailure()) break;
  }
}

// More sends at once than the producer lets under way: the rest wait with no request made and
// are started as those under way end, each ending once with its result.
TEST_F(DeadlineSendTest, SendsBeyondThoseLetUnderWayWaitAndAllEndWithTheirResults) {
  DefaultMQProducer& producer = newProducer(20000);
  Outcomes outcomes(3 * DeadlineSends::MAX_STARTED);
  sendAll(producer, outcomes, topic);
  ASSERT_TRUE(outcomes.waitAll(milliseconds(20000)));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_EQ(1, o.calls);
    EXPECT_TRUE(o.ok) << o.text << ": " << o.cause;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(outcomes.size(), storedCount(topic));
}

// A send waiting for room under way still ends by its own deadline from its call, even one
// earlier than those of the sends under way, and makes no request.
TEST_F(DeadlineSendTest, ASendStillWaitingAtItsDeadlineEndsThenWithoutARequest) {
  const int longTimeout = 4000;
  const int shortTimeout = 1000;
  DefaultMQProducer& producer = newProducer(longTimeout);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  dropSendAnswers();
  const auto requests = [&] {
    return cluster->broker("broker-a").requestCount(SEND_MESSAGE) +
           cluster->broker("broker-b").requestCount(SEND_MESSAGE);
  };
  const size_t before = requests();
  // Enough to fill what may be under way (the few started on this thread included), then as
  // many again with a shorter deadline, which wait.
  const size_t filling = DeadlineSends::MAX_STARTED + 16;
  Outcomes outcomes(2 * filling);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    MQMessage msg(topic, "waits " + std::to_string(i));
    outcomes.called(i);
    if (i < filling) {
      producer.sendWithDeadline(msg, outcomes.completionFor(i));
    } else {
      producer.sendWithTimeout(msg, outcomes.completionFor(i), shortTimeout);
    }
  }
  ASSERT_TRUE(outcomes.waitAll(milliseconds(longTimeout) + MARGIN * 4));
  EXPECT_LE(requests() - before, filling) << "a send that waited out its deadline made a request";
  size_t waited = 0;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_EQ(1, o.calls);
    EXPECT_EQ(SEND_FAILURE_TIMEOUT, o.kind);
    EXPECT_EQ("No route info of this topic, " + topic, o.text);
    const long timeout = i < filling ? longTimeout : shortTimeout;
    const long took = millisBetween(o.called, o.ended);
    EXPECT_LE(took, timeout + MARGIN.count());
    EXPECT_GE(took, timeout - 50) << "ended before its deadline";
    if (o.cause.find("waited in the producer's start queue") != std::string::npos) ++waited;
    if (::testing::Test::HasFailure()) break;
  }
  // The short ones the first steps on this thread did not take waited.
  EXPECT_GE(waited, filling - 16) << "the sends waiting did not say so";
}

// A shutdown behind more sends than are let under way ends those waiting in the start queue
// too, each once, before it returns.
TEST_F(DeadlineSendTest, AShutdownEndsTheSendsWaitingForRoomUnderWayEachOnce) {
  DefaultMQProducer& producer = newProducer(20000);
  MQMessage first(topic, "learns the route");
  ASSERT_EQ(SEND_OK, producer.send(first).getSendStatus());
  dropSendAnswers();
  Outcomes outcomes(3 * DeadlineSends::MAX_STARTED);
  sendAll(producer, outcomes, topic);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(0u, outcomes.ended());
  producer.shutdown();
  EXPECT_EQ(outcomes.size(), outcomes.ended()) << "every completion ran before shutdown returned";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    Outcome o = outcomes.at(i);
    EXPECT_EQ(1, o.calls);
    EXPECT_EQ(SEND_FAILURE_SHUT_DOWN, o.kind);
    if (::testing::Test::HasFailure()) break;
  }
  // Nothing of the queue runs after the shutdown: no completion runs twice.
  std::this_thread::sleep_for(milliseconds(300));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_EQ(1, outcomes.at(i).calls) << i;
  }
}

TEST_F(DeadlineSendTest, AnInvalidMessageIsRefusedAtOnce) {
  DefaultMQProducer& producer = newProducer(3000);
  Outcomes outcomes(1);
  MQMessage empty(topic, "");
  producer.sendWithDeadline(empty, outcomes.completionFor(0));
  Outcome o = outcomes.at(0);
  EXPECT_EQ(1, o.calls);
  EXPECT_EQ(std::this_thread::get_id(), o.thread);
  EXPECT_EQ(SEND_FAILURE_INVALID, o.kind);
  EXPECT_THROW(producer.sendWithDeadline(empty, SendCompletion()), MQException);
}

}  // namespace
}  // namespace ostrevia
