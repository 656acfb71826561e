// The pull wrapper against the local broker: real synchronous and asynchronous pulls with the
// tag filter, long polling held until a message arrives, the broker's suggested broker id
// followed to a slave, and broker faults (malformed bodies, unknown codes, no answer, a broker
// that is down) ending in errors the pull loop can retry, never in a corrupt result.
#include "consumer/PullAPIWrapper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQProducer.h"
#include "Eventually.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "TempHome.h"
#include "UniqueName.h"
#include "common/AsyncCallbackWrap.h"
#include "consumer/PullSysFlag.h"
#include "message/MessageSysFlag.h"

namespace ostrevia {
namespace {

using localbroker::BrokerOptions;
using localbroker::Fault;
using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using localbroker::TopicOptions;

// The tests set their broker faults under this request code, so a fault meets the pulls.
const int PULL_MESSAGE = 11;
const char SOH = 0x01;
const char STX = 0x02;

// Builds the property string a broker stores with a message: name, SOH, value, STX. For "A" that
// is TAGS, 0x01, A, 0x02, seven bytes in all.
std::string tagged(const std::string& tag) { return "TAGS" + std::string(1, SOH) + tag + STX; }

// Keeps the order of foundMessages, so comparing with an expected list checks the filter and the
// order at once.
std::vector<int64_t> offsetsOf(const PullResult& result) {
  std::vector<int64_t> offsets;
  for (const MQMessageExt& msg : result.foundMessages) offsets.push_back(msg.getQueueOffset());
  return offsets;
}

// Everything an asynchronous pull delivered, for the test thread to wait on.
class RecordingPullCallback : public PullCallback {
 public:
  // The result arrives by reference, so a copy is kept for the test thread to read after this call
  // has returned.
  void onSuccess(MQMessageQueue&, PullResult& result, bool produceNext) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_results.push_back(result);
    m_produceNext.push_back(produceNext);
    m_changed.notify_all();
  }
  // Only the text is kept: the exception belongs to the caller and need not outlive this call.
  void onException(MQException& e) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_errors.push_back(messageText(e));
    m_changed.notify_all();
  }

  // Successes and errors count alike, so a pull that fails ends the wait at once instead of
  // running into the bound. A true return therefore does not tell which kind came; the caller
  // checks results() or errors() next. False means the bound passed first.
  bool waitForOutcomes(size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(15000)) {
    std::unique_lock<std::mutex> guard(m_mutex);
    return m_changed.wait_for(guard, bound, [&] { return m_results.size() + m_errors.size() >= count; });
  }
  // Returns a copy made under the lock, so the test can go through it while further outcomes
  // arrive.
  std::vector<PullResult> results() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_results;
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_errors;
  }
  // Both sizes are read under one lock, so the sum belongs to a single moment.
  size_t outcomes() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_results.size() + m_errors.size();
  }

 private:
  // Guards all the vectors below; m_changed is notified with it held, after the new outcome is in
  // place.
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<PullResult> m_results;
  std::vector<bool> m_produceNext;
  std::vector<std::string> m_errors;
};

class PullAPIWrapperIntegrationTest : public ::testing::Test {
 protected:
  // Logs go under HOME, which the logger reads once, at its first line: one home per process.
  static void SetUpTestSuite() { home(); }
  // A function-local static is built at the first call, which SetUpTestSuite makes before a test
  // starts a cluster or a client, and it then stays for the whole process.
  static TempHome& home() {
    static TempHome s_home;
    return s_home;
  }

  // Each test calls this first, since the cluster, the factory and the wrapper do not exist before
  // it. It returns void because ASSERT_TRUE leaves the enclosing function with a plain return.
  void startCluster(bool withSlave) {
    LocalClusterOptions options;
    BrokerOptions broker;
    broker.name = "broker-a";
    broker.withSlave = withSlave;
    options.brokers.push_back(broker);
    cluster.reset(new LocalCluster(options));
    cluster->start();
    topic = test::uniqueName("PullTopic");
    TopicOptions t;
    t.name = topic;
    t.readQueueNums = 2;
    t.writeQueueNums = 2;
    cluster->createTopic(t);
    // The topic has queues 0 and 1; put and the pull helpers all use queue 1, so the first message
    // a test puts has offset 0 and the next offset 1.
    mq = MQMessageQueue(topic, "broker-a", 1);

    factory.reset(new MQClientFactory(test::uniqueName("pull") + "@pull-it", 2, 3000, 3, ""));
    // The factory learns the name server address from a registered client.
    client.reset(new DefaultMQProducer(test::uniqueName("PullNsGroup")));
    client->setNamesrvAddr(cluster->nameServerAddress());
    ASSERT_TRUE(factory->registerProducer(client.get()));
    wrapper.reset(new PullAPIWrapper(factory.get(), group));
  }

  // Takes things down in the reverse order of their use: the wrapper works on the factory, the
  // factory knows the client by a raw pointer, and both may still talk to the cluster. The check
  // before unregistering covers a test that ended before startCluster had built them.
  void TearDown() override {
    wrapper.reset();
    if (factory && client) factory->unregisterProducer(client.get());
    factory.reset();
    client.reset();
    cluster.reset();
  }

  localbroker::LocalBroker& broker() { return cluster->broker("broker-a"); }

  // Stores straight into the broker, without a producer. An empty tag gives no properties at all,
  // not a TAGS property with an empty value.
  void put(const std::string& tag, const std::string& body = "payload") {
    broker().putMessage(topic, mq.getQueueId(), body, tag.empty() ? "" : tagged(tag));
  }

  // One synchronous pull, filtered; the raw result is freed here.
  PullResult pullSync(int64_t offset, SubscriptionData* subscription, int sysFlag = 0, int64_t commitOffset = 0) {
    // Without a subscription the broker is asked for everything, and processPullResult is given
    // the null pointer as it is.
    const std::string expression = subscription ? subscription->getSubString() : "*";
    // The synchronous call returns a result the caller owns. The unique_ptr keeps it alive while
    // processPullResult reads it and frees it on return; the filtered result is handed back by
    // value. The 0 and 5000 are the suspend time and the time-out, so this pull is not held at the
    // broker.
    std::unique_ptr<PullResult> raw(wrapper->pullKernelImpl(mq, expression, 0, offset, 32, sysFlag, commitOffset,
                                                            0, 5000, COMMUNICATION_MODE_SYNC, nullptr, credentials));
    return wrapper->processPullResult(mq, raw.get(), subscription);
  }

  // Starts one asynchronous pull and returns without waiting. The callback is kept by address, so
  // a test has to wait for its outcome before the callback goes out of scope.
  void pullAsync(int64_t offset, RecordingPullCallback* callback, int suspendMillis, int timeoutMillis,
                 const SubscriptionData& subscription) {
    AsyncPullContext context;  // copied at once: it may live on this stack
    context.mq = mq;
    context.subscription = subscription;
    // A raw pointer travels with the pull, so the wrapper has to stay alive until the outcome has
    // been delivered.
    context.pullWrapper = wrapper.get();
    // The suspend flag follows suspendMillis, so flag and duration cannot contradict each other:
    // 15000 asks for a held pull, 0 for an immediate answer.
    const int sysFlag = PullSysFlag::buildSysFlag(false, suspendMillis > 0, true, false);
    // An asynchronous pull has nothing to return yet; null is its normal answer and the result
    // reaches the callback.
    EXPECT_EQ(nullptr, wrapper->pullKernelImpl(mq, subscription.getSubString(), subscription.getSubVersion(), offset,
                                               32, sysFlag, 0, suspendMillis, timeoutMillis, COMMUNICATION_MODE_ASYNC,
                                               callback, credentials, &context));
  }

  std::unique_ptr<LocalCluster> cluster;
  std::unique_ptr<MQClientFactory> factory;
  std::unique_ptr<DefaultMQProducer> client;
  std::unique_ptr<PullAPIWrapper> wrapper;
  SessionCredentials credentials;
  const std::string group = "PullGroup";
  std::string topic;
  MQMessageQueue mq;
};

TEST_F(PullAPIWrapperIntegrationTest, SynchronousPullsDecodeFilterAndReportWhereToGoOn) {
  startCluster(false);
  // The queue becomes offset 0 tagged A, 1 tagged B, 2 tagged A and 3 without a tag; the
  // expectations below rest on this order.
  put("A", "first");
  put("B");
  put("A", "third");
  put("");
  // The expression is what pullSync sends to the broker; the set of tags is separate and has to be
  // filled by hand.
  SubscriptionData onlyA(topic, "A");
  onlyA.putTagsSet("A");

  // The route is unknown at first: the wrapper refreshes it once before giving up.
  PullResult result = pullSync(0, &onlyA, PullSysFlag::buildSysFlag(false, false, true, false));
  ASSERT_EQ(FOUND, result.pullStatus);
  // Offset 1 has the wrong tag and offset 3 has none, so both are dropped.
  EXPECT_EQ((std::vector<int64_t>{0, 2}), offsetsOf(result));
  EXPECT_EQ("first", result.foundMessages[0].getBody());
  EXPECT_EQ("third", result.foundMessages[1].getBody());
  EXPECT_EQ(topic, result.foundMessages[0].getTopic());
  // The next offset passes the dropped messages too: it is 4, not 3 as the last kept message would
  // suggest, so they are not pulled again.
  EXPECT_EQ(4, result.nextBeginOffset);
  EXPECT_EQ(4, result.maxOffset);

  SubscriptionData all(topic, "*");
  // The "*" subscription drops nothing, the untagged message at offset 3 included.
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3}), offsetsOf(pullSync(0, &all)));
  EXPECT_EQ((std::vector<int64_t>{2, 3}), offsetsOf(pullSync(2, &all)));

  // Offset 4 is the queue's end, one past the last message. Pulling there is legal and merely
  // finds nothing, and the offset stays where it is.
  PullResult nothing = pullSync(4, &all);
  EXPECT_EQ(NO_NEW_MSG, nothing.pullStatus);
  EXPECT_EQ(4, nothing.nextBeginOffset);

  // Far past the end the status differs from having no new message, so a caller can tell a wrong
  // offset from an idle queue.
  PullResult wrong = pullSync(1000, &all);
  EXPECT_EQ(OFFSET_ILLEGAL, wrong.pullStatus);
  EXPECT_TRUE(wrong.foundMessages.empty());
  EXPECT_LE(wrong.nextBeginOffset, 4) << "the broker points back into the queue";
}

TEST_F(PullAPIWrapperIntegrationTest, CommitFlagStoresTheConsumeOffsetOnTheMaster) {
  startCluster(false);
  put("A");
  put("A");
  SubscriptionData all(topic, "*");
  // The pull offset 0 and the commit offset 1 are independent: the first says where to read, the
  // second what the group has consumed.
  pullSync(0, &all, PullSysFlag::buildSysFlag(true, false, true, false), 1);
  // A missing offset becomes -1 and fails the comparison, instead of an empty optional being read.
  EXPECT_EQ(1, broker().consumerOffset(group, topic, mq.getQueueId()).value_or(-1));
  // Offers 2 without the commit flag; a broker that stored it anyway would show 2 in place of 1.
  pullSync(0, &all, PullSysFlag::buildSysFlag(false, false, true, false), 2);
  EXPECT_EQ(1, broker().consumerOffset(group, topic, mq.getQueueId()).value_or(-1))
      << "without the flag the commit offset is not stored";
}

TEST_F(PullAPIWrapperIntegrationTest, LongPollIsHeldUntilAMessageArrives) {
  startCluster(false);
  SubscriptionData all(topic, "*");
  RecordingPullCallback callback;
  // The client's time-out of 30 s is twice the 15 s hold, so the broker's answer comes before the
  // client gives up.
  pullAsync(0, &callback, 15000, 30000, all);

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Neither an empty result nor an error may have come back: both count as outcomes.
  EXPECT_EQ(0u, callback.outcomes()) << "nothing new: the broker holds the pull";

  put("", "late");
  ASSERT_TRUE(callback.waitForOutcomes(1));
  ASSERT_EQ(1u, callback.results().size()) << (callback.errors().empty() ? "" : callback.errors()[0]);
  PullResult result = callback.results()[0];
  EXPECT_EQ(FOUND, result.pullStatus);
  ASSERT_EQ(1u, result.foundMessages.size());
  EXPECT_EQ("late", result.foundMessages[0].getBody());
  EXPECT_EQ(1, result.nextBeginOffset);
}

TEST_F(PullAPIWrapperIntegrationTest, AsynchronousPullFiltersWithTheContextsSubscription) {
  startCluster(false);
  put("A");
  put("B");
  put("C");
  // Nothing in this test calls processPullResult, so the result recorded by the callback must
  // already be filtered through the subscription copied into the context.
  SubscriptionData some(topic, "B||C");
  some.putTagsSet("B");
  some.putTagsSet("C");
  RecordingPullCallback callback;
  pullAsync(0, &callback, 0, 5000, some);
  ASSERT_TRUE(callback.waitForOutcomes(1));
  ASSERT_EQ(1u, callback.results().size());
  // A, B and C lie at offsets 0, 1 and 2; only the last two carry a wanted tag.
  EXPECT_EQ((std::vector<int64_t>{1, 2}), offsetsOf(callback.results()[0]));
}

TEST_F(PullAPIWrapperIntegrationTest, SuggestedSlaveIsPulledFromNext) {
  startCluster(true);
  put("A");
  broker().setSuggestedBrokerId(1);
  SubscriptionData all(topic, "*");

  const int commit = PullSysFlag::buildSysFlag(true, false, true, false);
  // No suggestion is known for the queue yet, so this pull goes to the master. It also stores
  // commit offset 1, the value a commit on the slave must leave alone.
  PullResult fromMaster = pullSync(0, &all, commit, 1);
  EXPECT_EQ(1u, fromMaster.foundMessages.size());
  EXPECT_EQ(1, wrapper->recalculatePullFromWhichNode(mq)) << "the master suggested its slave";
  EXPECT_EQ(1, broker().consumerOffset(group, topic, mq.getQueueId()).value_or(-1));

  // The slave answers with suggestion 0 where the master would say 1: this tells who answered.
  PullResult fromSlave = pullSync(0, &all, commit, 5);
  EXPECT_EQ(1u, fromSlave.foundMessages.size()) << "the slave serves the same messages";
  // The suggestion of the latest answer replaces the one before: 1 after the master's answer, 0
  // after the slave's.
  EXPECT_EQ(0, wrapper->recalculatePullFromWhichNode(mq)) << "the second pull went to the slave";
  // The second pull offered 5 with the commit flag set, yet the stored value is still 1.
  EXPECT_EQ(1, broker().consumerOffset(group, topic, mq.getQueueId()).value_or(-1))
      << "a slave commits nothing";
}

TEST_F(PullAPIWrapperIntegrationTest, UndecodableRecordEndsTheBatchOnBothPaths) {
  startCluster(false);
  put("A", "good");
  // Flagged as compressed, but no zlib stream: the record cannot be decoded.
  broker().putMessage(topic, mq.getQueueId(), "not zlib at all", tagged("A"), 0, MessageSysFlag::CompressedFlag);
  // This record at offset 2 is readable, but handing it on would step over the bad one at offset
  // 1.
  put("A", "after");
  SubscriptionData all(topic, "*");

  PullResult sync = pullSync(0, &all);
  // The status remains FOUND for a batch cut short; undecodableReason is what tells it from a
  // complete one.
  EXPECT_EQ(FOUND, sync.pullStatus);
  EXPECT_EQ((std::vector<int64_t>{0}), offsetsOf(sync)) << "the record before the bad one is handed on";
  // Three records were stored, yet the offset stops at 1 instead of moving on to 3.
  EXPECT_EQ(1, sync.nextBeginOffset) << "the next pull starts at the bad record";
  EXPECT_NE(std::string::npos, sync.undecodableReason.find("does not inflate")) << sync.undecodableReason;

  RecordingPullCallback callback;
  // Starts right at the bad record, so there is no good one before it to take an offset from.
  pullAsync(1, &callback, 0, 5000, all);
  ASSERT_TRUE(callback.waitForOutcomes(1));
  ASSERT_EQ(1u, callback.results().size()) << (callback.errors().empty() ? "" : callback.errors()[0]);
  const PullResult async = callback.results()[0];
  EXPECT_TRUE(async.foundMessages.empty()) << "nothing after the bad record is handed on";
  // A caller must not use -1 as a queue offset; it has to keep the one it pulled from.
  EXPECT_EQ(-1, async.nextBeginOffset) << "the bad record came first: the pull's own offset";
  EXPECT_FALSE(async.undecodableReason.empty());
}

TEST_F(PullAPIWrapperIntegrationTest, BrokerErrorsAndSilenceEndInErrorsTheLoopCanRetry) {
  startCluster(false);
  put("A");
  SubscriptionData all(topic, "*");

  // An answer code that means no pull status.
  broker().faults().set(PULL_MESSAGE, Fault::errorCode(77, "strange"));
  try {
    pullSync(0, &all);
    FAIL() << "an unknown code must not look like a result";
  } catch (const MQClientException& e) {
    // find returns 0 only when the text begins with this phrase; what follows it is left open.
    EXPECT_EQ(0u, messageText(e).find("The pullResult NULL of")) << messageText(e);
  }
  // The fault is still set. Here the failure reaches the callback, where the synchronous pull
  // threw.
  RecordingPullCallback refused;
  pullAsync(0, &refused, 0, 5000, all);
  ASSERT_TRUE(refused.waitForOutcomes(1));
  // Comparing the whole vector checks the text and that there was exactly one error.
  EXPECT_EQ((std::vector<std::string>{"pullResult error"}), refused.errors());

  // No answer at all: the asynchronous pull times out once.
  broker().faults().set(PULL_MESSAGE, Fault::dropResponse());
  RecordingPullCallback silent;
  pullAsync(0, &silent, 0, 500, all);
  ASSERT_TRUE(silent.waitForOutcomes(1));
  EXPECT_EQ((std::vector<std::string>{"wait response timeout"}), silent.errors());
  // Waits twice the 500 ms time-out again, so that a second delivery would have shown up.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(1u, silent.outcomes()) << "a time-out is delivered exactly once";

  // The broker is gone: the pull either cannot start and says so to its caller, or, when its
  // bytes still went onto the dying connection, reaches the callback as one error.
  broker().faults().clearAll();
  // The faults were cleared first, so what fails from here on fails because the broker is stopped.
  cluster->stopBroker("broker-a");
  // Built by hand because pullAsync expects a null return, while this call may throw and the test
  // has to catch that.
  AsyncPullContext context;
  context.mq = mq;
  context.subscription = all;
  context.pullWrapper = wrapper.get();
  RecordingPullCallback down;
  bool raised = false;
  try {
    wrapper->pullKernelImpl(mq, "*", 0, 0, 32, 0, 0, 0, 1000, COMMUNICATION_MODE_ASYNC, &down, credentials, &context);
  } catch (const MQClientException& e) {
    EXPECT_EQ("pullMessageAsync failed", messageText(e));
    raised = true;
  }
  // Exactly one of the two ways may be taken: after a throw no outcome is awaited, otherwise the
  // callback must get one error and no result.
  if (!raised) {
    ASSERT_TRUE(down.waitForOutcomes(1));
    EXPECT_TRUE(down.results().empty());
    EXPECT_EQ(1u, down.errors().size());
  }
  EXPECT_THROW(pullSync(0, &all), MQClientException) << "the synchronous pull gets no result";
  // The first pull has ended by now, by exception or through the callback, so this one can no
  // longer slip onto the old connection and must throw at once.
  EXPECT_THROW(wrapper->pullKernelImpl(mq, "*", 0, 0, 32, 0, 0, 0, 1000, COMMUNICATION_MODE_ASYNC, &down,
                                       credentials, &context),
               MQClientException)
      << "once the connection is known dead, nothing can be sent";
}

}  // namespace
}  // namespace ostrevia
