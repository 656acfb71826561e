// The C producer functions against the local broker: what the caller's CSendResult holds
// after a real send, and the orderly send's use of the caller's queue selector.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTest.h"
#include "Eventually.h"
#include "UniqueName.h"
#include "c/CMessage.h"
#include "c/CProducer.h"
#include "ExceptionText.h"
#include "LocalCluster.h"

namespace ostrevia {
namespace {

// Sends real messages through one started producer and compares what the caller is told with what
// the two brokers stored or counted. The synchronous and orderly tests read a CSendResult filled
// before the call returns. The others hand over a Completed as context: recordCompletion fills it
// under its mutex, and the test waits on it before taking the same mutex to read. The library
// keeps only the raw pointer, so a Completed has to outlive its send. Faults are set on both
// brokers, since a send may go to either.
class CProducerIntegrationTest : public test::ClusterTest {
 protected:
  // The cluster comes first, as it provides the name server's address and the topic. The address
  // and time-out are set before the start, and a fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    startCluster("CInterfaceTopic", 4, 4);
    producer = CreateProducer(test::uniqueName("c_it").c_str());
    ASSERT_EQ(OK, SetProducerNameServerAddress(producer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, SetProducerSendMsgTimeout(producer, 3000));
    ASSERT_EQ(OK, StartProducer(producer));
    msg = CreateMessage(topic.c_str());
    SetMessageBody(msg, "payload");
  }

  // Some tests have already shut the producer down, so the answer of this second shutdown is not
  // checked.
  void TearDown() override {
    DestroyMessage(msg);
    ShutdownProducer(producer);
    DestroyProducer(producer);
  }

  CProducer* producer = nullptr;
  CMessage* msg = nullptr;
};

TEST_F(CProducerIntegrationTest, SyncSendFillsTheResultFromTheBrokersAnswer) {
  CSendResult first;
  CSendResult second;
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &first));
  // The same message handle is sent twice on purpose: the ids must differ, so an id belongs to a
  // send and not to the handle.
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &second));
  EXPECT_EQ(E_SEND_OK, first.sendStatus);
  EXPECT_EQ(32u, std::string(first.msgId).size());
  EXPECT_NE(std::string(first.msgId), std::string(second.msgId));
  ASSERT_EQ(2u, storedCount(topic));
  for (const std::string& broker : cluster->brokerNames()) {
    for (const auto& m : stored(broker, topic)) {
      EXPECT_EQ("payload", m.body);
    }
  }
}

// Returns the index behind arg, counting from the end when it is negative: with 8 queues, -1 gives
// 7 and -9 gives -1. It does no range check, so a test can use it to hand out an index outside the
// list.
int pickQueue(int size, CMessage*, void* arg) {
  int* wanted = static_cast<int*>(arg);
  return *wanted < 0 ? size + *wanted : *wanted;
}

// One orderly send with no extra attempt, repeated while it fails: the first may meet the
// connection that the first heartbeat is still opening, which fails a call at once.
void sendOrderlyOnce(CProducer* producer, CMessage* msg, int* wanted, CSendResult* result) {
  // The repeats rely on a failed attempt storing nothing, or the exact counts of the caller would
  // be wrong. A fatal failure leaves only this helper; the calling test goes on.
  ASSERT_TRUE(test::eventually([&] { return SendMessageOrderly(producer, msg, pickQueue, wanted, 0, result) == OK; }))
      << "the orderly send never went through: " << GetLatestErrorMessage();
}

TEST_F(CProducerIntegrationTest, OrderlySendGoesToTheQueueTheSelectorChose) {
  int wanted = 2;
  CSendResult result;
  sendOrderlyOnce(producer, msg, &wanted, &result);
  sendOrderlyOnce(producer, msg, &wanted, &result);
  EXPECT_EQ(E_SEND_OK, result.sendStatus);
  EXPECT_EQ(1, result.offset);  // the second message in that one queue
  // The selector's index does not say which broker holds the queue, so the stores of both are
  // joined before counting.
  std::vector<localbroker::StoredMessage> all = stored("broker-a", topic);
  const std::vector<localbroker::StoredMessage> onB = stored("broker-b", topic);
  all.insert(all.end(), onB.begin(), onB.end());
  ASSERT_EQ(2u, all.size());
  // Queue ids repeat from broker to broker, so equal ids alone would not prove one queue. The
  // offset of 1 checked above does: on different brokers each message would be the first of its
  // queue.
  EXPECT_EQ(all[0].queueId, all[1].queueId);
}

TEST_F(CProducerIntegrationTest, OrderlySendWithAnIndexOutsideTheQueuesFailsAndStoresNothing) {
  // The topic has 4 queues on each of two brokers, 8 in all. So 8 is the first index past the end,
  // 1000 is far past it, and -9 becomes 8 - 9 = -1, just below the start.
  for (int wanted : {8, 1000, -9}) {
    SCOPED_TRACE(wanted);
    CSendResult result;
    EXPECT_EQ(CALL_FAILED, SendMessageOrderly(producer, msg, pickQueue, &wanted, 2, &result));
    EXPECT_NE(std::string::npos, std::string(GetLatestErrorMessage()).find("the queue selector returned index"));
  }
  EXPECT_EQ(0u, storedCount(topic));
}

// What a SendMessageWithCompletion's completion was handed, copied while the call lasted.
struct Completed {
  // Guards every field below, which the completion writes on one thread and the test reads on
  // another.
  std::mutex mutex;
  std::condition_variable changed;
  // A count and not a flag, so that a second completion of the same send would be noticed.
  int calls = 0;
  std::thread::id thread;
  bool hasResult = false;
  // The initial value equals a success, so it means something only once hasResult is true.
  CSendStatus status = E_SEND_OK;
  std::string msgId;
  int64_t offset = -1;
  bool hasError = false;
  CSendErrorKind kind = E_SEND_ERROR_NONE;
  // Starts at a value other than the 0 and 1 the tests expect, so a field that was never written
  // cannot pass for an answer.
  int retriable = -1;
  int code = 0;
  std::string message;
  std::vector<std::string> causeMessages;
  std::vector<int> causeCodes;

  // The condition covers a completion that ran before the wait began as well as wake-ups without
  // cause. It answers false when the bound passes. The lock is released on return, so the caller
  // must take the mutex again before reading the fields.
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [this] { return calls > 0; });
  }
};

// Copies everything it is given into the Completed behind context, texts included, so the test
// does not depend on the library's pointers after the call returns.
void recordCompletion(void* context, const CSendResult* result, const CSendError* error) {
  Completed* c = static_cast<Completed*>(context);
  std::lock_guard<std::mutex> lock(c->mutex);
  // Counted before the other fields are filled, yet a waiter cannot see a half-filled record,
  // because the mutex is held to the end.
  ++c->calls;
  c->thread = std::this_thread::get_id();
  // The result and the error are looked at separately, so a completion given both, or neither,
  // would show in the two flags.
  if (result != nullptr) {
    c->hasResult = true;
    c->status = result->sendStatus;
    c->msgId = result->msgId;
    c->offset = result->offset;
  }
  if (error != nullptr) {
    c->hasError = true;
    c->kind = error->kind;
    c->retriable = error->retriable;
    c->code = error->code;
    c->message = error->message;
    // The two arrays run in parallel: entry i of each describes the same cause.
    for (int i = 0; i < error->causeCount; ++i) {
      c->causeMessages.push_back(error->causeMessages[i]);
      c->causeCodes.push_back(error->causeCodes[i]);
    }
  }
  // Notified with the mutex still held. The waiter cannot go on and destroy the Completed before
  // this call on its condition variable is done.
  c->changed.notify_all();
}

TEST_F(CProducerIntegrationTest, CompletionGetsTheResultOnALibraryThread) {
  Completed completed;
  ASSERT_EQ(OK, SendMessageWithCompletion(producer, msg, recordCompletion, &completed));
  // The message was copied: the caller may change it at once.
  SetMessageBody(msg, "changed after the call");
  ASSERT_TRUE(completed.wait(std::chrono::milliseconds(10000)));
  std::lock_guard<std::mutex> lock(completed.mutex);
  EXPECT_EQ(1, completed.calls);
  EXPECT_NE(std::this_thread::get_id(), completed.thread);
  ASSERT_TRUE(completed.hasResult);
  EXPECT_FALSE(completed.hasError);
  EXPECT_EQ(E_SEND_OK, completed.status);
  EXPECT_EQ(32u, completed.msgId.size());
  // Nothing was sent before in this test, so the message is the first of whichever queue it
  // reached.
  EXPECT_EQ(0, completed.offset);
  std::vector<localbroker::StoredMessage> all = stored("broker-a", topic);
  const std::vector<localbroker::StoredMessage> onB = stored("broker-b", topic);
  all.insert(all.end(), onB.begin(), onB.end());
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ("payload", all[0].body);
  // Ties the id given to the completion to the message the broker stored, which carries it among
  // its properties.
  EXPECT_NE(std::string::npos, all[0].properties.find(completed.msgId));
}

TEST_F(CProducerIntegrationTest, SendsOfABatchAreWrittenWhenItsOutermostEndRuns) {
  // Connections to both brokers first: the batch's sends then go straight to their queues.
  for (int i = 0; i < 8; ++i) {
    CSendResult warm;
    ASSERT_EQ(OK, SendMessageSync(producer, msg, &warm));
  }
  // The first heartbeat past too: any write on a connection takes the queued frames along.
  // It may have gone out before the route named the brokers (a slow build: the route lookup
  // took longer than the heartbeat's first delay); the next one is 30 s away, far after this.
  const int HEART_BEAT = 34;
  // The outcome of the wait is deliberately not asserted: when no heartbeat is seen within the
  // second, the test goes on.
  for (const char* broker : {"broker-a", "broker-b"}) {
    test::eventually([&] { return cluster->broker(broker).requestCount(HEART_BEAT) > 0; },
                     std::chrono::milliseconds(1000));
  }
  // The warm-up sends are stored already, so later checks compare with this number: 8 before the
  // batch means 14 after its 6 sends.
  const size_t before = storedCount(topic);
  // Held by pointer because the library keeps each address until its send completes, and a growing
  // vector would move its elements; a mutex cannot be moved at all.
  std::vector<std::unique_ptr<Completed>> sends;
  BeginSendBatch();
  BeginSendBatch();  // nested: only the outermost end writes
  for (int i = 0; i < 6; ++i) {
    sends.emplace_back(new Completed());
    ASSERT_EQ(OK, SendMessageWithCompletion(producer, msg, recordCompletion, sends.back().get()));
  }
  EndSendBatch();
  // Gives a send that was wrongly written at the inner end time to arrive, so the check below can
  // catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(before, storedCount(topic));  // held on this thread's connections
  for (auto& send : sends) {
    std::lock_guard<std::mutex> lock(send->mutex);
    EXPECT_EQ(0, send->calls);
  }
  EndSendBatch();
  for (auto& send : sends) {
    ASSERT_TRUE(send->wait(std::chrono::milliseconds(10000)));
    std::lock_guard<std::mutex> lock(send->mutex);
    EXPECT_TRUE(send->hasResult) << send->message;
  }
  EXPECT_EQ(before + 6, storedCount(topic));
  // Outside a batch a send is written at once again; an unmatched end does nothing.
  EndSendBatch();
  Completed after;
  ASSERT_EQ(OK, SendMessageWithCompletion(producer, msg, recordCompletion, &after));
  ASSERT_TRUE(after.wait(std::chrono::milliseconds(10000)));
  EXPECT_TRUE(after.hasResult);
}

TEST_F(CProducerIntegrationTest, CompletionGetsTheFailureWithItsKindCodeAndCauses) {
  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).faults().set(10, localbroker::Fault::errorCode(2, "broker busy"));
  }
  Completed completed;
  ASSERT_EQ(OK, SendMessageWithCompletion(producer, msg, recordCompletion, &completed));
  ASSERT_TRUE(completed.wait(std::chrono::milliseconds(10000)));
  std::lock_guard<std::mutex> lock(completed.mutex);
  EXPECT_EQ(1, completed.calls);
  EXPECT_FALSE(completed.hasResult);
  ASSERT_TRUE(completed.hasError);
  // The kind and the retriable flag reflect the broker's refusal in the cause, while the failure's
  // own code stays -1. The broker's code 2 is found only in the cause.
  EXPECT_EQ(E_SEND_ERROR_BROKER_REFUSED, completed.kind);
  EXPECT_EQ(1, completed.retriable) << "a busy broker may take it later";
  EXPECT_EQ(-1, completed.code);
  EXPECT_EQ("No route info of this topic, " + topic, messageText(completed.message));
  ASSERT_EQ(1u, completed.causeMessages.size());
  EXPECT_EQ("broker busy", messageText(completed.causeMessages[0]));
  EXPECT_EQ(2, completed.causeCodes[0]);
}

TEST_F(CProducerIntegrationTest, ARefusedSendFailsTheCallAndNeverCompletes) {
  struct Case {
    const char* name;
    bool shutDown;
    const char* body;
    CSendErrorKind kind;
  };
  // The order matters: the second case shuts down the producer that the first one still needs.
  for (const Case& c : {Case{"empty body", false, "", E_SEND_ERROR_INVALID},
                        Case{"shut down", true, "payload", E_SEND_ERROR_SHUT_DOWN}}) {
    SCOPED_TRACE(c.name);
    if (c.shutDown) {
      ASSERT_EQ(OK, ShutdownProducer(producer));
    }
    CMessage* refused = CreateMessage(topic.c_str());
    SetMessageBody(refused, c.body);
    Completed completed;
    EXPECT_EQ(CALL_FAILED, SendMessageWithCompletion(producer, refused, recordCompletion, &completed));
    EXPECT_EQ(c.kind, GetLatestSendErrorKind());
    EXPECT_EQ(1, GetLatestErrorHasCode());
    EXPECT_NE(std::string(""), GetLatestErrorMessage());
    // A refusal is reported by the call's own answer alone, so this short wait is expected to run
    // out.
    EXPECT_FALSE(completed.wait(std::chrono::milliseconds(100)));
    DestroyMessage(refused);
    // Any later call starts afresh.
    EXPECT_EQ(OK, SetProducerSendMsgTimeout(producer, 3000));
    EXPECT_EQ(E_SEND_ERROR_NONE, GetLatestSendErrorKind());
  }
  // The producer is shut down by now, yet the answer is NULL_POINTER and not CALL_FAILED, so a
  // missing completion is noticed before the producer's state matters.
  EXPECT_EQ(NULL_POINTER, SendMessageWithCompletion(producer, msg, nullptr, nullptr));
  EXPECT_EQ(NULL_POINTER, SendMessageWithCompletion(nullptr, msg, recordCompletion, nullptr));
}

TEST_F(CProducerIntegrationTest, ShutdownCompletesAPendingSendBeforeItReturns) {
  for (const char* broker : {"broker-a", "broker-b"}) {
    // The brokers take the request and never answer, which keeps the send pending until something
    // else ends it.
    cluster->broker(broker).faults().set(10, localbroker::Fault::dropResponse());
  }
  // Long enough that the time-out cannot be what completes the send within the test.
  ASSERT_EQ(OK, SetProducerSendMsgTimeout(producer, 30000));
  Completed completed;
  ASSERT_EQ(OK, SendMessageWithCompletion(producer, msg, recordCompletion, &completed));
  // Shuts down only once a broker has counted the request, so that the shutdown meets a send
  // already under way.
  ASSERT_TRUE(test::eventually([&] {
    return cluster->broker("broker-a").requestCount(10) + cluster->broker("broker-b").requestCount(10) > 0;
  }));
  ASSERT_EQ(OK, ShutdownProducer(producer));
  // There is no wait here on purpose: the completion must have run by the time the shutdown
  // returned.
  std::lock_guard<std::mutex> lock(completed.mutex);
  EXPECT_EQ(1, completed.calls);
  EXPECT_EQ(E_SEND_ERROR_SHUT_DOWN, completed.kind);
  EXPECT_EQ(0, completed.retriable);
}

TEST_F(CProducerIntegrationTest, TheCallersTimeOutReplacesTheProducersAndZeroSendsNothing) {
  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).faults().set(10, localbroker::Fault::dropResponse());
  }
  // Far beyond the bounds below: only the caller's time-out can end the sends in time.
  ASSERT_EQ(OK, SetProducerSendMsgTimeout(producer, 60000));
  const auto requests = [&] {
    return cluster->broker("broker-a").requestCount(10) + cluster->broker("broker-b").requestCount(10);
  };

  Completed passed;
  // A time-out of 0 does not fail the call itself. It answers OK and the failure arrives through
  // the completion, like that of any accepted send.
  ASSERT_EQ(OK, SendMessageWithCompletionTimeout(producer, msg, 0, recordCompletion, &passed));
  ASSERT_TRUE(passed.wait(std::chrono::milliseconds(10000)));
  {
    std::lock_guard<std::mutex> lock(passed.mutex);
    EXPECT_EQ(E_SEND_ERROR_TIMEOUT, passed.kind);
    EXPECT_EQ(1, passed.retriable);
    EXPECT_EQ("No route info of this topic, " + topic, messageText(passed.message));
  }
  EXPECT_EQ(0, requests()) << "a send whose deadline has passed makes no request";

  Completed shortened;
  ASSERT_EQ(OK, SendMessageWithCompletionTimeout(producer, msg, 300, recordCompletion, &shortened));
  // A hang detector: the producer's own time-out would take a minute.
  ASSERT_TRUE(shortened.wait(std::chrono::milliseconds(15000)));
  std::lock_guard<std::mutex> lock(shortened.mutex);
  EXPECT_EQ(1, shortened.calls);
  EXPECT_EQ(E_SEND_ERROR_TIMEOUT, shortened.kind);
  // The brokers count a request even when they drop its answer, so this tells a send that timed
  // out from one that was never made.
  EXPECT_GT(requests(), 0) << "the send was made";

  EXPECT_EQ(NULL_POINTER, SendMessageWithCompletionTimeout(nullptr, msg, 100, recordCompletion, nullptr));
}

}  // namespace
}  // namespace ostrevia
