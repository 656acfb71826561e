// Failing calls of the C interface against the local broker: each answers CALL_FAILED instead
// of letting an exception out, and leaves its text, code and chain of causes in the calling
// thread's last error, readable through the GetLatestError functions.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClusterTest.h"
#include "Fault.h"
#include "UniqueName.h"
#include "c/CCommon.h"
#include "c/CMessage.h"
#include "c/CProducer.h"
#include "c/CPushConsumer.h"

namespace ostrevia {
namespace {

using localbroker::Fault;

const int SEND_MESSAGE = 10;  // request code of a send
// Each chain expected below starts with this code, even when a server refused the request: the
// codes 14 and 13 then stand in the second link, so a failure's own code does not tell who
// refused.
const int CLIENT_FAILURE = -1;
// Put into the injected fault by the tests themselves. It has to differ from CLIENT_FAILURE, or
// the chain could not show that the broker's own code was kept.
const int BROKER_REFUSAL = 14;
const int NAME_SERVER_REFUSAL = 13;

// What a link of the chain must show: its code and a part of its text.
struct Expected {
  int code;
  std::string text;
};

// One link of the last error's chain, read through the C readers.
struct Link {
  std::string message;
  int code;
};

// The calling thread's last error, the failure first, then its causes.
std::vector<Link> lastErrorChain() {
  std::vector<Link> chain;
  const char* text = GetLatestErrorMessage();
  // An empty text means no failure is recorded. Without this return the loop, which runs at least
  // once, would make a chain of one empty link after a call that succeeded.
  if (text[0] == '\0') {
    return chain;
  }
  // Index 0 is the failure itself and the count covers only its causes, hence <=: a count of 1
  // gives links 0 and 1.
  for (int depth = 0; depth <= GetLatestErrorCauseCount(); ++depth) {
    const char* link = GetLatestErrorCauseMessage(depth);
    chain.push_back(Link{link == nullptr ? "(null)" : link, GetLatestErrorCauseCode(depth)});
  }
  return chain;
}

// Puts each link on a line of its own, such as "[14] msg: write refused here...", so that a chain
// of the wrong length can be read from the test's output.
std::string describe(const std::vector<Link>& chain) {
  std::string out;
  for (const Link& link : chain) {
    out += "\n  [" + std::to_string(link.code) + "] " + link.message;
  }
  return out;
}

// A library failure's text: "msg: <text>,error:<code>,in file <src/...> line:<n>".
void expectLibraryText(const Link& link, const Expected& expected) {
  EXPECT_EQ(expected.code, link.code);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  EXPECT_EQ(0u, link.message.rfind("msg: ", 0)) << link.message;
  EXPECT_NE(std::string::npos, link.message.find(expected.text)) << link.message;
  // The code must also stand in the text and agree with the reader's. The comma after the number
  // matters: without it, code 1 would be found in ",error:13".
  EXPECT_NE(std::string::npos, link.message.find(",error:" + std::to_string(expected.code) + ",in file <src/"))
      << link.message;
}

// Valid indexes run from 0 to size - 1, so size is the first one outside. With the topic's 4
// queues it answers 4, the number the expected text quotes.
int outsideTheQueues(int size, CMessage*, void*) { return size; }

// Derived from std::exception, so its what() text is available and is expected unchanged in the
// last error.
int throwingSelector(int, CMessage*, void*) { throw std::runtime_error("the selector broke"); }

// An int has no what() to read, so this needs a handler for every type and ends in a fixed text.
int throwingAnything(int, CMessage*, void*) { throw 42; }

// Registered so that the start with the reserved group cannot fail for want of a callback, which
// is the failure another case looks for.
int consumeNothing(CPushConsumer*, CMessageExt*) { return E_CONSUME_SUCCESS; }

// Gives the tests a cluster, one message and helpers that make producers and consumers. Each
// handle a helper makes is noted in a vector and released in TearDown, so a case may create one
// inside an expression and drop the pointer. The message is shared by the cases of a test, so a
// change to it lasts until something sets it back.
class CFailureTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    startCluster("CFailureTopic", 2, 2);
    msg = CreateMessage(topic.c_str());
    SetMessageBody(msg, "payload");
  }

  // Clears the faults first, because a fatal assertion can leave a test while they are still set.
  // Shutdown is called on every handle, including those that never started or were already shut
  // down, and its answer is ignored for that reason.
  void TearDown() override {
    clearSendFaults();
    DestroyMessage(msg);
    for (CProducer* p : producers) {
      ShutdownProducer(p);
      DestroyProducer(p);
    }
    for (CPushConsumer* c : consumers) {
      ShutdownPushConsumer(c);
      DestroyPushConsumer(c);
    }
  }

  // A producer of `group` (a fresh one when empty) on `nameServer` (none when empty), not started.
  CProducer* producer(const std::string& nameServer, int timeoutMs = 3000, const std::string& group = "") {
    // The temporary name lives until the end of this full expression, so the pointer from c_str()
    // is valid for the whole call.
    CProducer* p = CreateProducer(group.empty() ? test::uniqueName("c_fail").c_str() : group.c_str());
    // Noted before anything else is done with it, so the handle is released whatever the case does
    // next.
    producers.push_back(p);
    if (!nameServer.empty()) {
      SetProducerNameServerAddress(p, nameServer.c_str());
    }
    SetProducerSendMsgTimeout(p, timeoutMs);
    return p;
  }

  // Uses EXPECT and not ASSERT, since a fatal assertion needs a function returning void. A failed
  // start is therefore recorded and the handle is still returned.
  CProducer* started(int timeoutMs = 3000) {
    CProducer* p = producer(cluster->nameServerAddress(), timeoutMs);
    EXPECT_EQ(OK, StartProducer(p));
    return p;
  }

  // Sets the name server and the subscription but no callback. A caller that wants the start to
  // get beyond that check must register one.
  CPushConsumer* consumer(const std::string& group) {
    CPushConsumer* c = CreatePushConsumer(group.c_str());
    consumers.push_back(c);
    SetPushConsumerNameServerAddress(c, cluster->nameServerAddress().c_str());
    Subscribe(c, topic.c_str(), "*");
    return c;
  }

  // The fault goes to every broker, as one left without it could still take the send and the call
  // would succeed.
  void faultEverySend(const Fault& fault) {
    for (const std::string& broker : cluster->brokerNames()) {
      cluster->broker(broker).faults().set(SEND_MESSAGE, fault);
    }
  }

  void clearSendFaults() {
    for (const std::string& broker : cluster->brokerNames()) {
      cluster->broker(broker).faults().clear(SEND_MESSAGE);
    }
  }

  std::vector<CProducer*> producers;
  std::vector<CPushConsumer*> consumers;
  CMessage* msg = nullptr;
};

TEST_F(CFailureTest, EachFailingCallAnswersCallFailedWithItsTextCodeAndCauses) {
  CSendResult result;
  int arg = 0;
  // Built before the table: the lambda uses it for both producers, and the expected text is put
  // together from it when the table is initialised.
  std::string reusedGroup = test::uniqueName("c_fail_twice");
  struct Case {
    const char* name;
    // Makes the failing call last: the next C call would clear its last error.
    std::function<int()> call;
    std::vector<Expected> chain;
  } cases[] = {
      {"send without a name server",
       [&] {
         CProducer* p = producer("");
         // The answer of the start is left unchecked, because the case is about the send that
         // follows.
         StartProducer(p);
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "No route info of this topic, " + topic}, {CLIENT_FAILURE, "no name server address set"}}},
      {"send with the name server unreachable",
       [&] {
         CProducer* p = producer("127.0.0.1:1", 1000);
         StartProducer(p);
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "No route info of this topic, " + topic}, {CLIENT_FAILURE, "can not connect to server:127.0.0.1:1"}}},
      {"send refused by every broker",
       [&] {
         CProducer* p = started(2000);
         faultEverySend(Fault::errorCode(BROKER_REFUSAL, "write refused here"));
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "No route info of this topic, " + topic}, {BROKER_REFUSAL, "write refused here"}}},
      {"send answered by no broker in time",
       [&] {
         // The producer waits 500 ms and the brokers hold their answers for 3000 ms, so each
         // answer comes too late. The expected text stops before the port, which the test does not
         // fix.
         CProducer* p = started(500);
         faultEverySend(Fault::delay(std::chrono::milliseconds(3000)));
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "No route info of this topic, " + topic}, {CLIENT_FAILURE, "no response from 127.0.0.1:"}}},
      {"send before start",
       [&] { return SendMessageSync(producer(cluster->nameServerAddress()), msg, &result); },
       {{CLIENT_FAILURE, "is not started, send refused"}}},
      {"one-way send before start",
       [&] { return SendMessageOneway(producer(cluster->nameServerAddress()), msg); },
       {{CLIENT_FAILURE, "is not started, send refused"}}},
      {"send after shutdown",
       [&] {
         CProducer* p = started();
         ShutdownProducer(p);
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "has been shut down, send refused"}}},
      {"send to a topic the name server refuses",
       [&] {
         CProducer* p = started();
         // Changes the message shared by all cases; the loop puts the right topic back before the
         // next one.
         SetMessageTopic(msg, "bad topic!");
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "No route info of this topic, bad topic!"},
        {NAME_SERVER_REFUSAL, "the topic[bad topic!] is not a valid topic name"}}},
      {"send to the reserved default topic",
       [&] {
         CProducer* p = started();
         SetMessageTopic(msg, "TBW102");
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "the topic[TBW102] is conflict with default topic."}}},
      {"send of a body over the maximum size",
       [&] {
         CProducer* p = started();
         // The limit is 4 and the body "payload" has 7 bytes.
         SetProducerMaxMessageSize(p, 4);
         return SendMessageSync(p, msg, &result);
       },
       {{CLIENT_FAILURE, "the message body size over max value, MAX: 4"}}},
      {"orderly send to a queue outside the list",
       [&] { return SendMessageOrderly(started(), msg, outsideTheQueues, &arg, 0, &result); },
       {{CLIENT_FAILURE, "the queue selector returned index 4, outside the 4 queues of topic " + topic}}},
      {"start of a second producer of the same group",
       [&] {
         // The first producer has to be running still when the second starts. It is, because only
         // TearDown shuts it down.
         EXPECT_EQ(OK, StartProducer(producer(cluster->nameServerAddress(), 3000, reusedGroup)));
         return StartProducer(producer(cluster->nameServerAddress(), 3000, reusedGroup));
       },
       {{CLIENT_FAILURE, "The producer group[" + reusedGroup + "] has been created before"}}},
      {"start of a consumer without a callback",
       [&] { return StartPushConsumer(consumer(test::uniqueName("c_fail_no_callback"))); },
       {{CLIENT_FAILURE, "messageListener is null"}}},
      {"start of a consumer of the reserved group",
       [&] {
         CPushConsumer* c = consumer("DEFAULT_CONSUMER");
         RegisterMessageCallback(c, consumeNothing);
         return StartPushConsumer(c);
       },
       {{CLIENT_FAILURE, "consumerGroup can not equal DEFAULT_CONSUMER"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes a topic change of the case before. It must come ahead of the call, since a C call
    // made afterwards would clear the error to be read.
    SetMessageTopic(msg, topic.c_str());
    EXPECT_EQ(CALL_FAILED, c.call());
    // Read at once, before another C call can replace the error. The reader functions leave it in
    // place, so the check of the code flag below still sees the same failure.
    std::vector<Link> chain = lastErrorChain();
    clearSendFaults();
    EXPECT_EQ(1, GetLatestErrorHasCode());
    // Fatal, because the loop indexes both chains by the length of one; with different lengths it
    // would read past the end of the other.
    ASSERT_EQ(c.chain.size(), chain.size()) << describe(chain);
    for (size_t i = 0; i < chain.size(); ++i) {
      SCOPED_TRACE("link " + std::to_string(i));
      expectLibraryText(chain[i], c.chain[i]);
    }
  }
}

// Failures that are not the library's own (here a C++ selector that throws) keep their text
// and carry no code: the binding then gives JavaScript an Error without "code".
TEST_F(CFailureTest, AFailureThatIsNotTheLibrarysHasItsTextAndNoCode) {
  struct Case {
    const char* name;
    QueueSelectorCallback selector;
    const char* text;
  } cases[] = {
      {"std::exception", throwingSelector, "the selector broke"},
      {"anything else", throwingAnything, "unknown exception"},
  };
  // One producer serves both cases, so the second also shows that a throwing selector did not make
  // the handle unusable.
  CProducer* p = started();
  CSendResult result;
  int arg = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CALL_FAILED, SendMessageOrderly(p, msg, c.selector, &arg, 0, &result));
    EXPECT_STREQ(c.text, GetLatestErrorMessage());
    EXPECT_EQ(0, GetLatestErrorHasCode());
    // The code reads 0 when there is none, so a caller has to ask GetLatestErrorHasCode to tell
    // the two apart.
    EXPECT_EQ(0, GetLatestErrorCode());
    EXPECT_EQ(0, GetLatestErrorCauseCount());
    EXPECT_STREQ(c.text, GetLatestErrorCauseMessage(0));
    // With no causes only index 0 exists. One past the end answers null rather than an empty text.
    EXPECT_EQ(nullptr, GetLatestErrorCauseMessage(1));
  }
}

// The same producer sends again once the fault is gone: a failure leaves no state behind in
// the handle, and the next call's success clears the last error.
TEST_F(CFailureTest, ASendThatFailedIsFollowedByOneThatSucceeds) {
  CProducer* p = started(2000);
  CSendResult result;
  ASSERT_EQ(OK, SendMessageSync(p, msg, &result)) << GetLatestErrorMessage();
  faultEverySend(Fault::errorCode(BROKER_REFUSAL, "write refused here"));
  ASSERT_EQ(CALL_FAILED, SendMessageSync(p, msg, &result));
  ASSERT_EQ(1, GetLatestErrorCauseCount());
  // Index 1 is the first cause, as index 0 is the failure itself.
  EXPECT_EQ(BROKER_REFUSAL, GetLatestErrorCauseCode(1));
  clearSendFaults();
  ASSERT_EQ(OK, SendMessageSync(p, msg, &result)) << GetLatestErrorMessage();
  EXPECT_STREQ("", GetLatestErrorMessage());
  EXPECT_EQ(0, GetLatestErrorCauseCount());
  // Three sends were made and the refused one in the middle stored nothing.
  EXPECT_EQ(2u, storedCount(topic));
}

}  // namespace
}  // namespace ostrevia
