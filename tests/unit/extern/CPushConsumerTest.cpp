// The C push consumer functions without a broker: null handles, the setters' refusals and
// what they store, the listener bridges' batch verdicts, and the received-message getters.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "c/CMessage.h"
#include "c/CMessageExt.h"
#include "c/CPushConsumer.h"
#include "DefaultMQPushConsumer.h"
#include "MQMessageExt.h"
#include "MQMessageListener.h"
#include "TempHomeSuite.h"
#include "common/SocketAddress.h"

namespace ostrevia {
namespace {

// The C handle is reinterpreted as the C++ consumer itself, so the tests can read back through C++
// getters what a C setter stored. Nothing is checked here: a null handle would give an invalid
// reference.
DefaultMQPushConsumer& asConsumer(CPushConsumer* consumer) { return *reinterpret_cast<DefaultMQPushConsumer*>(consumer); }

// The handle is the message's own address, with no copy and no ownership, so msg must outlive the
// handle and the texts read through it.
CMessageExt* asHandle(MQMessageExt& msg) { return reinterpret_cast<CMessageExt*>(&msg); }

// Gives each test its own consumer, created but not started, so setters and listeners can be tried
// without a network. The callback's record and script are static and therefore shared by all tests
// in the process, which is why SetUp empties them.
class CPushConsumerTest : public TempHomeSuite {
 protected:
  void SetUp() override {
    consumer = CreatePushConsumer("c_push_consumer_unit");
    // A fatal failure here makes gtest skip the test body but still run TearDown, where
    // DestroyPushConsumer then gets null and answers NULL_POINTER.
    ASSERT_NE(nullptr, consumer);
    s_seen.clear();
    // Verdicts can be left unread: the empty-batch case scripts a 1 that no message takes, and
    // without this line it would carry over into the next test.
    s_verdicts.clear();
  }
  void TearDown() override { DestroyPushConsumer(consumer); }

  // Records the body of every message it is handed and answers the next scripted verdict
  // (0 once the script is used up).
  static int scriptedCallback(CPushConsumer*, CMessageExt* msg) {
    // The text is copied into a std::string at once, because the batch it points into is usually a
    // temporary that dies after the listener call. The copy ends at the first zero byte.
    s_seen.push_back(GetMessageBody(msg));
    if (s_verdicts.empty()) {
      return E_CONSUME_SUCCESS;
    }
    int verdict = s_verdicts.front();
    // Verdicts are taken from the front, one per message: with {0, 1} the first message gets 0,
    // the second 1, and later ones fall back to success.
    s_verdicts.erase(s_verdicts.begin());
    return verdict;
  }

  // Builds one message per body, in order, with the other fields left at their defaults. The
  // bridge hands out handles into the returned vector, so it must live until consumeMessage
  // returns.
  static std::vector<MQMessageExt> batchOf(const std::vector<std::string>& bodies) {
    std::vector<MQMessageExt> batch;
    for (const std::string& body : bodies) {
      MQMessageExt msg;
      msg.setBody(body);
      batch.push_back(msg);
    }
    return batch;
  }

  // Static because the C callback receives just the consumer and the message, with no user
  // argument through which it could reach the fixture.
  static std::vector<std::string> s_seen;
  static std::vector<int> s_verdicts;
  CPushConsumer* consumer = nullptr;
};
// Non-inline static members need exactly one definition outside the class, or the test does not
// link.
std::vector<std::string> CPushConsumerTest::s_seen;
std::vector<int> CPushConsumerTest::s_verdicts;

// Runs the calls as tables of named lambdas, since their signatures differ. The 64-bit getters are
// cast to int so that one element type serves all numeric rows; the getters that return text need
// a second table.
TEST_F(CPushConsumerTest, EveryFunctionGivenANullHandleAnswersOneOrNull) {
  // Captures nothing, so it converts to the plain function pointer the registration functions
  // take. The two rows using it capture it by reference, which holds because it outlives the loop.
  auto callback = [](CPushConsumer*, CMessageExt*) { return 0; };
  struct Case {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"DestroyPushConsumer", [] { return DestroyPushConsumer(nullptr); }},
      {"StartPushConsumer", [] { return StartPushConsumer(nullptr); }},
      {"ShutdownPushConsumer", [] { return ShutdownPushConsumer(nullptr); }},
      {"SetPushConsumerGroupID", [] { return SetPushConsumerGroupID(nullptr, "g"); }},
      {"SetPushConsumerNameServerAddress", [] { return SetPushConsumerNameServerAddress(nullptr, "a:1"); }},
      {"Subscribe", [] { return Subscribe(nullptr, "T", "*"); }},
      {"SetPushConsumerMessageModel", [] { return SetPushConsumerMessageModel(nullptr, E_CLUSTERING); }},
      {"SetPushConsumerThreadCount", [] { return SetPushConsumerThreadCount(nullptr, 4); }},
      {"SetPushConsumerMessageBatchMaxSize", [] { return SetPushConsumerMessageBatchMaxSize(nullptr, 4); }},
      {"SetPushConsumerMaxCachedMessagesPerQueue", [] { return SetPushConsumerMaxCachedMessagesPerQueue(nullptr, 9); }},
      {"SetPushConsumerMaxCachedBytesPerQueue", [] { return SetPushConsumerMaxCachedBytesPerQueue(nullptr, 9); }},
      {"SetPushConsumerMaxCachedBytes", [] { return SetPushConsumerMaxCachedBytes(nullptr, 9); }},
      {"SetPushConsumerSkipUndecodable", [] { return SetPushConsumerSkipUndecodable(nullptr, 1); }},
      {"SetPushConsumerInstanceName", [] { return SetPushConsumerInstanceName(nullptr, "i"); }},
      {"SetPushConsumerSessionCredentials", [] { return SetPushConsumerSessionCredentials(nullptr, "a", "s", "c"); }},
      {"SetPushConsumerLogPath", [] { return SetPushConsumerLogPath(nullptr, "/tmp"); }},
      {"SetPushConsumerLogFileNumAndSize", [] { return SetPushConsumerLogFileNumAndSize(nullptr, 3, 1024); }},
      {"SetPushConsumerLogLevel", [] { return SetPushConsumerLogLevel(nullptr, E_LOG_LEVEL_DEBUG); }},
      {"RegisterMessageCallback", [&] { return RegisterMessageCallback(nullptr, callback); }},
      {"RegisterMessageCallbackOrderly", [&] { return RegisterMessageCallbackOrderly(nullptr, callback); }},
      {"UnregisterMessageCallback", [] { return UnregisterMessageCallback(nullptr); }},
      {"UnregisterMessageCallbackOrderly", [] { return UnregisterMessageCallbackOrderly(nullptr); }},
      {"GetMessageDelayTimeLevel", [] { return GetMessageDelayTimeLevel(nullptr); }},
      {"GetMessageQueueId", [] { return GetMessageQueueId(nullptr); }},
      {"GetMessageReconsumeTimes", [] { return GetMessageReconsumeTimes(nullptr); }},
      {"GetMessageStoreSize", [] { return GetMessageStoreSize(nullptr); }},
      {"GetMessageBornTimestamp", [] { return static_cast<int>(GetMessageBornTimestamp(nullptr)); }},
      {"GetMessageStoreTimestamp", [] { return static_cast<int>(GetMessageStoreTimestamp(nullptr)); }},
      {"GetMessageQueueOffset", [] { return static_cast<int>(GetMessageQueueOffset(nullptr)); }},
      {"GetMessageCommitLogOffset", [] { return static_cast<int>(GetMessageCommitLogOffset(nullptr)); }},
      {"GetMessagePreparedTransactionOffset",
       [] { return static_cast<int>(GetMessagePreparedTransactionOffset(nullptr)); }},
  };
  for (const Case& c : cases) {
    // All rows fail at the same EXPECT line, so the trace is what names the function in a failure
    // report.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NULL_POINTER, c.call());
  }

  struct TextCase {
    const char* name;
    std::function<const char*()> call;
  } texts[] = {
      {"GetPushConsumerGroupID", [] { return GetPushConsumerGroupID(nullptr); }},
      {"GetMessageTopic", [] { return GetMessageTopic(nullptr); }},
      {"GetMessageTags", [] { return GetMessageTags(nullptr); }},
      {"GetMessageKeys", [] { return GetMessageKeys(nullptr); }},
      {"GetMessageBody", [] { return GetMessageBody(nullptr); }},
      {"GetMessageProperty", [] { return GetMessageProperty(nullptr, "k"); }},
      {"GetMessageId", [] { return GetMessageId(nullptr); }},
  };
  for (const TextCase& c : texts) {
    SCOPED_TRACE(c.name);
    // Compares the pointer itself: a null handle must give nullptr, not an empty text. An absent
    // property of a real message gives "" instead, so a caller can tell the two apart.
    EXPECT_EQ(nullptr, c.call());
  }
  EXPECT_EQ(nullptr, CreatePushConsumer(nullptr));
}

TEST_F(CPushConsumerTest, SettersRefuseZeroAndNullAndStoreWhatTheyAreGiven) {
  // The starting count is read from the consumer, not assumed, so the refused 0 can be checked
  // against whatever value it was created with.
  int threads = asConsumer(consumer).getConsumeThreadCount();
  EXPECT_EQ(NULL_POINTER, SetPushConsumerThreadCount(consumer, 0));
  EXPECT_EQ(threads, asConsumer(consumer).getConsumeThreadCount());
  EXPECT_EQ(OK, SetPushConsumerThreadCount(consumer, 4));
  EXPECT_EQ(4, asConsumer(consumer).getConsumeThreadCount());

  EXPECT_EQ(NULL_POINTER, SetPushConsumerMessageBatchMaxSize(consumer, 0));
  // 1 is the batch size of a consumer nobody has configured, and the refused 0 must leave it
  // standing.
  EXPECT_EQ(1, asConsumer(consumer).getConsumeMessageBatchMaxSize());
  EXPECT_EQ(OK, SetPushConsumerMessageBatchMaxSize(consumer, 32));
  EXPECT_EQ(32, asConsumer(consumer).getConsumeMessageBatchMaxSize());

  EXPECT_EQ(NULL_POINTER, SetPushConsumerGroupID(consumer, nullptr));
  EXPECT_STREQ("c_push_consumer_unit", GetPushConsumerGroupID(consumer));
  EXPECT_EQ(OK, SetPushConsumerGroupID(consumer, "renamed"));
  EXPECT_STREQ("renamed", GetPushConsumerGroupID(consumer));

  // Null strings are refused instead of throwing out of a C call.
  EXPECT_EQ(NULL_POINTER, SetPushConsumerNameServerAddress(consumer, nullptr));
  EXPECT_EQ(NULL_POINTER, Subscribe(consumer, "T", nullptr));
  // One null among the three credentials is enough to refuse the whole call.
  EXPECT_EQ(NULL_POINTER, SetPushConsumerSessionCredentials(consumer, "a", nullptr, "c"));
  EXPECT_EQ(OK, Subscribe(consumer, "T", "a || b"));
  // The expression is kept as given, blanks and bars included. If "T" were missing, at() would
  // throw and gtest would report the test as failed.
  EXPECT_EQ("a || b", asConsumer(consumer).getTopicExpressions().at("T"));

  // The model is stored unchecked: start refuses what is neither model.
  EXPECT_EQ(OK, SetPushConsumerMessageModel(consumer, 2));
  // Compared as an int because 2 has no enumerator to compare with.
  EXPECT_EQ(2, static_cast<int>(asConsumer(consumer).getMessageModel()));
  EXPECT_EQ(OK, SetPushConsumerMessageModel(consumer, E_BROADCASTING));
  EXPECT_EQ(BROADCASTING, asConsumer(consumer).getMessageModel());

  // The answer alone is checked: the path need not exist for the call to return OK.
  EXPECT_EQ(OK, SetPushConsumerLogPath(consumer, "/anything/at/all"));
  // No setter for the starting point has been called on this consumer, so this pins its default.
  EXPECT_EQ(CONSUME_FROM_LAST_OFFSET, asConsumer(consumer).getConsumeFromWhere());
}

TEST_F(CPushConsumerTest, CacheBoundsAndSkippingReachTheConsumerOrAreRefusedWithOne) {
  EXPECT_EQ(OK, SetPushConsumerMaxCachedMessagesPerQueue(consumer, 200));
  EXPECT_EQ(200, asConsumer(consumer).getMaxCacheMsgSizePerQueue());
  // 200 is stored before these calls, so a refused value that was written anyway would show. With
  // 65535 refused, the largest accepted count lies somewhere from 200 to 65534.
  for (int refused : {0, -1, 65535}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(NULL_POINTER, SetPushConsumerMaxCachedMessagesPerQueue(consumer, refused));
    EXPECT_EQ(200, asConsumer(consumer).getMaxCacheMsgSizePerQueue());
  }

  // 6442450944, where a cut to 32 bits would leave 2147483648. The LL suffix is needed because the
  // same shift done in int would overflow.
  const int64_t large = 6LL << 30;  // beyond 32 bits
  // The bound per queue and the total bound get different values, 1048576 and 6442450944, so a
  // setter that wrote the other's field would be caught by the getters.
  EXPECT_EQ(OK, SetPushConsumerMaxCachedBytesPerQueue(consumer, 1 << 20));
  EXPECT_EQ(1 << 20, asConsumer(consumer).getMaxCacheBytesPerQueue());
  EXPECT_EQ(OK, SetPushConsumerMaxCachedBytes(consumer, large));
  EXPECT_EQ(large, asConsumer(consumer).getMaxCacheBytes());
  EXPECT_EQ(NULL_POINTER, SetPushConsumerMaxCachedBytesPerQueue(consumer, 0));
  EXPECT_EQ(NULL_POINTER, SetPushConsumerMaxCachedBytes(consumer, -5));
  EXPECT_EQ(1 << 20, asConsumer(consumer).getMaxCacheBytesPerQueue());
  EXPECT_EQ(large, asConsumer(consumer).getMaxCacheBytes());

  EXPECT_FALSE(asConsumer(consumer).isSkipUndecodable());
  EXPECT_EQ(OK, SetPushConsumerSkipUndecodable(consumer, 1));
  EXPECT_TRUE(asConsumer(consumer).isSkipUndecodable());
  EXPECT_EQ(OK, SetPushConsumerSkipUndecodable(consumer, 0));
  // Switching the flag on and off again shows that 0 really clears it; checking 0 on a fresh
  // consumer would prove nothing, as false is the default.
  EXPECT_FALSE(asConsumer(consumer).isSkipUndecodable());
}

TEST_F(CPushConsumerTest, ConsumeFromWhereTakesTheThreeStartingSettingsAndATimestampNotBelowZero) {
  // The rows share one consumer and depend on their order. The first moves the setting away from
  // its default, CONSUME_FROM_LAST_OFFSET, so that the five refusals after it can be told apart
  // from a reset to the default.
  struct Case {
    int value;
    int status;
    ConsumeFromWhere stored;  // afterwards
  };
  // Each refusal leaves the setting before it.
  const std::vector<Case> cases = {
      {E_CONSUME_FROM_FIRST_OFFSET, OK, CONSUME_FROM_FIRST_OFFSET},
      {1, NULL_POINTER, CONSUME_FROM_FIRST_OFFSET},
      {2, NULL_POINTER, CONSUME_FROM_FIRST_OFFSET},
      {3, NULL_POINTER, CONSUME_FROM_FIRST_OFFSET},
      {6, NULL_POINTER, CONSUME_FROM_FIRST_OFFSET},
      {-1, NULL_POINTER, CONSUME_FROM_FIRST_OFFSET},
      {E_CONSUME_FROM_TIMESTAMP, OK, CONSUME_FROM_TIMESTAMP},
      {E_CONSUME_FROM_LAST_OFFSET, OK, CONSUME_FROM_LAST_OFFSET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.status, SetPushConsumerConsumeFromWhere(consumer, c.value));
    EXPECT_EQ(c.stored, asConsumer(consumer).getConsumeFromWhere());
  }
  EXPECT_EQ(NULL_POINTER, SetPushConsumerConsumeFromWhere(nullptr, E_CONSUME_FROM_FIRST_OFFSET));

  EXPECT_EQ(OK, SetPushConsumerConsumeTimestamp(consumer, 1700000000000LL));
  EXPECT_EQ(1700000000000LL, asConsumer(consumer).getConsumeTimestamp());
  EXPECT_EQ(NULL_POINTER, SetPushConsumerConsumeTimestamp(consumer, -1));
  EXPECT_EQ(1700000000000LL, asConsumer(consumer).getConsumeTimestamp());
  // Zero is the lowest timestamp accepted and -1 the first refused. The refused -1 before it had
  // to leave 1700000000000 in place.
  EXPECT_EQ(OK, SetPushConsumerConsumeTimestamp(consumer, 0));
  EXPECT_EQ(0, asConsumer(consumer).getConsumeTimestamp());
  EXPECT_EQ(NULL_POINTER, SetPushConsumerConsumeTimestamp(nullptr, 5));
}

TEST_F(CPushConsumerTest, PauseAndResumeAreIdempotentAndAllowedBeforeStart) {
  EXPECT_EQ(NULL_POINTER, PausePushConsumer(nullptr));
  EXPECT_EQ(NULL_POINTER, ResumePushConsumer(nullptr));
  EXPECT_EQ(OK, ResumePushConsumer(consumer));  // not paused: nothing to do
  EXPECT_FALSE(asConsumer(consumer).isPaused());
  EXPECT_EQ(OK, PausePushConsumer(consumer));
  // The second pause is deliberate: the single resume below must undo both, which shows that
  // pausing sets a flag and does not count.
  EXPECT_EQ(OK, PausePushConsumer(consumer));
  EXPECT_TRUE(asConsumer(consumer).isPaused());
  EXPECT_EQ(OK, ResumePushConsumer(consumer));
  EXPECT_FALSE(asConsumer(consumer).isPaused());
}

TEST_F(CPushConsumerTest, BridgeStopsTheBatchAtTheFirstMessageNotConsumed) {
  // An empty verdicts list means every message is consumed. With {0, 1} on a, b, c, the callback
  // answers 0 for a and 1 for b, so c is not handed over and the whole batch comes back as
  // RECONSUME_LATER.
  struct Case {
    const char* name;
    std::vector<std::string> batch;
    std::vector<int> verdicts;
    std::vector<std::string> seen;
    ConsumeStatus status;
  } cases[] = {
      {"all consumed", {"a", "b", "c"}, {}, {"a", "b", "c"}, CONSUME_SUCCESS},
      {"second refused", {"a", "b", "c"}, {0, 1}, {"a", "b"}, RECONSUME_LATER},
      {"any non-zero refuses", {"a", "b"}, {-7}, {"a"}, RECONSUME_LATER},
      {"empty batch", {}, {1}, {}, CONSUME_SUCCESS},
  };
  ASSERT_EQ(OK, RegisterMessageCallback(consumer, scriptedCallback));
  // The test takes the bridge out of the consumer and calls it directly, in place of a consume
  // thread, so the consumer need not be started.
  MQMessageListener* listener = asConsumer(consumer).getMessageListener();
  ASSERT_NE(nullptr, listener);
  EXPECT_EQ(LISTENER_CONCURRENTLY, listener->getMessageListenerType());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_seen.clear();
    // Assigning replaces the script, so verdicts an earlier row left unread cannot reach this one.
    s_verdicts = c.verdicts;
    EXPECT_EQ(c.status, listener->consumeMessage(batchOf(c.batch)));
    EXPECT_EQ(c.seen, s_seen);
  }
}

// A callback written in C++ may throw; the bridge is where the C side ends, so the exception
// stops there: the message counts as not consumed and the rest of the batch is not handed over.
TEST_F(CPushConsumerTest, BridgeTakesACallbackThatThrowsAsAMessageNotConsumed) {
  // The lambdas spell out their int return type: a body that ends in a throw has no return
  // statement, so void would be deduced and the lambda would not convert to the callback type.
  struct Case {
    const char* name;
    MessageCallBack callback;
  } cases[] = {
      {"std::exception", [](CPushConsumer*, CMessageExt* msg) -> int {
         // Recorded before the throw, so the check can see how far into the batch the bridge went.
         s_seen.push_back(GetMessageBody(msg));
         throw std::runtime_error("callback broke");
       }},
      {"anything else", [](CPushConsumer*, CMessageExt* msg) -> int {
         s_seen.push_back(GetMessageBody(msg));
         // An int does not derive from std::exception, so a handler for that type alone would let
         // it through.
         throw 3;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bridges are tried with each kind of exception, four passes in all; every pass registers
    // anew and so replaces the listener of the pass before.
    for (bool orderly : {false, true}) {
      SCOPED_TRACE(orderly ? "orderly" : "concurrent");
      ASSERT_EQ(OK, orderly ? RegisterMessageCallbackOrderly(consumer, c.callback)
                            : RegisterMessageCallback(consumer, c.callback));
      s_seen.clear();
      // Starts at the opposite of the expected result: if consumeMessage threw, the assignment
      // would not happen and the next check would fail too.
      ConsumeStatus status = CONSUME_SUCCESS;
      EXPECT_NO_THROW(status = asConsumer(consumer).getMessageListener()->consumeMessage(batchOf({"a", "b"})));
      EXPECT_EQ(RECONSUME_LATER, status);
      // The extra parentheses keep the preprocessor from splitting the macro's arguments at commas
      // between the angle brackets or braces.
      EXPECT_EQ((std::vector<std::string>{"a"}), s_seen);
    }
  }
}

TEST_F(CPushConsumerTest, OrderlyBridgeReportsItsTypeAndALaterRegistrationReplacesTheListener) {
  EXPECT_EQ(OK, UnregisterMessageCallback(consumer)) << "never registered";
  EXPECT_EQ(OK, UnregisterMessageCallbackOrderly(consumer)) << "never registered";

  ASSERT_EQ(OK, RegisterMessageCallbackOrderly(consumer, scriptedCallback));
  MQMessageListener* orderly = asConsumer(consumer).getMessageListener();
  ASSERT_NE(nullptr, orderly);
  EXPECT_EQ(LISTENER_ORDERLY, orderly->getMessageListenerType());
  s_verdicts = {0, 1};
  EXPECT_EQ(RECONSUME_LATER, orderly->consumeMessage(batchOf({"x", "y", "z"})));
  EXPECT_EQ((std::vector<std::string>{"x", "y"}), s_seen);

  ASSERT_EQ(OK, RegisterMessageCallback(consumer, scriptedCallback));
  // Registering the same kind twice leaves two replaced bridges behind, the orderly one and the
  // first concurrent one.
  ASSERT_EQ(OK, RegisterMessageCallback(consumer, scriptedCallback));
  MQMessageListener* concurrent = asConsumer(consumer).getMessageListener();
  EXPECT_EQ(LISTENER_CONCURRENTLY, concurrent->getMessageListenerType());
  // The replaced bridges stay usable until unregistration: a consume thread may still be in one.
  s_seen.clear();
  // This bridge is two registrations old and must still work. The {0, 1} script is used up by now,
  // so the callback answers success.
  EXPECT_EQ(CONSUME_SUCCESS, orderly->consumeMessage(batchOf({"still"})));
  EXPECT_EQ((std::vector<std::string>{"still"}), s_seen);
  // Unregistration ends that guarantee, so neither listener pointer may be used from here on.
  EXPECT_EQ(OK, UnregisterMessageCallbackOrderly(consumer));
  EXPECT_EQ(OK, UnregisterMessageCallback(consumer));
}

TEST_F(CPushConsumerTest, GettersReadTheFieldsTheMessageHolds) {
  // Each numeric field gets a value of its own, so a getter that read its neighbour's field would
  // be noticed.
  MQMessageExt msg;
  msg.setTopic("TopicA");
  msg.setTags("tagA");
  msg.setKeys("k1 k2");
  // The length is passed because a std::string built from the literal alone would stop at the zero
  // byte and hold just "ab".
  msg.setBody(std::string("ab\0cd", 5));
  msg.setProperty("custom", "value");
  msg.setDelayTimeLevel(3);
  msg.setMsgId("0A0B0C");
  msg.setQueueId(5);
  msg.setReconsumeTimes(2);
  msg.setStoreSize(321);
  msg.setBornTimestamp(1700000000123);
  msg.setStoreTimestamp(1700000000456);
  // This offset and the commit log offset below have all their low 32 bits clear, so a getter that
  // cut them to 32 bits would return 0.
  msg.setQueueOffset(int64_t{1} << 40);
  msg.setCommitLogOffset(int64_t{7} << 33);
  msg.setPreparedTransactionOffset(99);
  CMessageExt* handle = asHandle(msg);

  EXPECT_STREQ("TopicA", GetMessageTopic(handle));
  EXPECT_STREQ("tagA", GetMessageTags(handle));
  EXPECT_STREQ("k1 k2", GetMessageKeys(handle));
  EXPECT_STREQ("ab", GetMessageBody(handle)) << "read as text, the body ends at its zero byte";
  // Starts at a length no body can have, so 5 can come only from the call. The ASSERT on it must
  // come before memcmp, which reads five bytes.
  int length = -1;
  const char* bytes = GetMessageBodyBytes(handle, &length);
  ASSERT_EQ(5, length);
  EXPECT_EQ(0, std::memcmp("ab\0cd", bytes, 5));
  EXPECT_STREQ("value", GetMessageProperty(handle, "custom"));
  EXPECT_STREQ("0A0B0C", GetMessageId(handle));
  EXPECT_EQ(3, GetMessageDelayTimeLevel(handle));
  EXPECT_EQ(5, GetMessageQueueId(handle));
  EXPECT_EQ(2, GetMessageReconsumeTimes(handle));
  EXPECT_EQ(321, GetMessageStoreSize(handle));
  EXPECT_EQ(1700000000123, GetMessageBornTimestamp(handle));
  EXPECT_EQ(1700000000456, GetMessageStoreTimestamp(handle));
  EXPECT_EQ(int64_t{1} << 40, GetMessageQueueOffset(handle));
  EXPECT_EQ(int64_t{7} << 33, GetMessageCommitLogOffset(handle));
  EXPECT_EQ(99, GetMessagePreparedTransactionOffset(handle));

  const char* missing = GetMessageProperty(handle, "absent");
  // Must stop the test on null, because the contract is an empty text for a name the message
  // lacks. A null name on a real message is answered the same way.
  ASSERT_NE(nullptr, missing);
  EXPECT_STREQ("", missing);
  EXPECT_STREQ("", GetMessageProperty(handle, nullptr));
}

TEST_F(CPushConsumerTest, TextGettersPointIntoTheMessageAndStayValidWhileItLives) {
  MQMessageExt msg;
  msg.setTags("tagB");
  msg.setKeys("key");
  msg.setBody("body");
  CMessageExt* handle = asHandle(msg);
  const char* tags = GetMessageTags(handle);
  const char* keys = GetMessageKeys(handle);
  const char* body = GetMessageBody(handle);
  // Reading other fields in between must not disturb the texts handed out before.
  GetMessageProperty(handle, "other");
  // These two calls would overwrite the earlier texts if the getters shared one static buffer.
  GetMessageId(handle);
  EXPECT_STREQ("tagB", tags);
  EXPECT_STREQ("key", keys);
  EXPECT_STREQ("body", body);
  // EXPECT_EQ on char pointers compares addresses, not characters, so asking again must give the
  // very same storage and not a fresh copy.
  EXPECT_EQ(tags, GetMessageTags(handle));
  EXPECT_EQ(body, GetMessageBody(handle));
}

TEST_F(CPushConsumerTest, HostGettersWriteAddressAndPortIntoTheCallersBuffer) {
  MQMessageExt msg;
  msg.setBornHost(IPPort2socketAddress(0x0A000102, 54321));   // 10.0.1.2
  // The cast is there because 0xFFFFFFFE does not fit a positive int. The text has 15 characters
  // of address, a colon and 5 digits, so 22 bytes with the NUL.
  msg.setStoreHost(IPPort2socketAddress(static_cast<int>(0xFFFFFFFEu), 65535));
  CMessageExt* handle = asHandle(msg);
  char born[OSTREVIA_HOST_TEXT_SIZE];
  char store[OSTREVIA_HOST_TEXT_SIZE];
  ASSERT_EQ(OK, GetMessageBornHost(handle, born, sizeof(born)));
  ASSERT_EQ(OK, GetMessageStoreHost(handle, store, sizeof(store)));
  EXPECT_STREQ("10.0.1.2:54321", born);
  EXPECT_STREQ("255.255.255.254:65535", store) << "the longest text fits OSTREVIA_HOST_TEXT_SIZE";

  char small[6] = "xxxxx";
  EXPECT_EQ(OK, GetMessageBornHost(handle, small, sizeof(small)));
  EXPECT_STREQ("10.0.", small) << "cut to the buffer, NUL included";

  // A message whose hosts were never set still gives a well-formed text.
  MQMessageExt unset;
  ASSERT_EQ(OK, GetMessageBornHost(asHandle(unset), born, sizeof(born)));
  EXPECT_STREQ("0.0.0.0:0", born);

  char untouched[4] = "abc";
  EXPECT_EQ(NULL_POINTER, GetMessageBornHost(nullptr, untouched, sizeof(untouched)));
  EXPECT_EQ(NULL_POINTER, GetMessageStoreHost(handle, nullptr, 10));
  // Size 0 leaves no room even for the NUL, so it is refused like a null buffer, and the buffer
  // keeps its "abc".
  EXPECT_EQ(NULL_POINTER, GetMessageStoreHost(handle, untouched, 0));
  EXPECT_STREQ("abc", untouched);
}

TEST_F(CPushConsumerTest, ExtInfoGathersTheSingleGettersInOneCall) {
  MQMessageExt msg;
  msg.setQueueId(5);
  msg.setReconsumeTimes(2);
  msg.setStoreSize(321);
  msg.setQueueOffset(int64_t{1} << 40);
  msg.setCommitLogOffset(int64_t{7} << 33);
  msg.setBornTimestamp(1700000000123);
  msg.setStoreTimestamp(1700000000456);
  msg.setBornHost(IPPort2socketAddress(0x7F000001, 40000));
  msg.setStoreHost(IPPort2socketAddress(0xC0A80001, 10911));
  CMessageExtInfo info;
  // Filled with a non-zero pattern so that a field the call forgot to write cannot match its
  // expected value by chance.
  std::memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(OK, GetMessageExtInfo(asHandle(msg), &info));
  EXPECT_EQ(5, info.queueId);
  EXPECT_EQ(2, info.reconsumeTimes);
  EXPECT_EQ(321, info.storeSize);
  EXPECT_EQ(int64_t{1} << 40, info.queueOffset);
  EXPECT_EQ(int64_t{7} << 33, info.commitLogOffset);
  EXPECT_EQ(1700000000123, info.bornTimestamp);
  EXPECT_EQ(1700000000456, info.storeTimestamp);
  EXPECT_STREQ("127.0.0.1:40000", info.bornHost);
  EXPECT_STREQ("192.168.0.1:10911", info.storeHost);
  EXPECT_EQ(NULL_POINTER, GetMessageExtInfo(nullptr, &info));
  EXPECT_EQ(NULL_POINTER, GetMessageExtInfo(asHandle(msg), nullptr));
}

TEST_F(CPushConsumerTest, PropertyWalkVisitsEveryPropertyInNameOrderAndStopsWhenAsked) {
  MQMessageExt msg;
  msg.setTags("t");
  // "b" is set before "a" so that the order seen comes from the walk, not from insertion. Names
  // sort by character code, which puts capitals ahead of small letters.
  msg.setProperty("b", "2");
  msg.setProperty("a", "1");
  msg.setProperty("UNIQ_KEY", "u");
  CMessageExt* handle = asHandle(msg);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The state of one walk, passed through the visitor's void pointer: the lambda must capture
  // nothing in order to convert to a C function pointer.
  struct Walk {
    Pairs seen;
    size_t stopAfter;
  };
  CMessagePropertyVisitor visit = [](void* arg, const char* name, const char* value, int reserved) {
    Walk* walk = static_cast<Walk*>(arg);
    walk->seen.emplace_back(std::string(reserved ? "reserved " : "") + name, value);
    // A non-zero answer ends the walk, after the current property has been recorded. With
    // stopAfter 2 the second visit returns 1; with 100 the five properties never reach the limit.
    return walk->seen.size() >= walk->stopAfter ? 1 : 0;
  };
  Walk all{{}, 100};
  ASSERT_EQ(OK, ForEachMessageProperty(handle, visit, &all));
  // A default message carries "WAIT" from birth.
  EXPECT_EQ((Pairs{{"reserved TAGS", "t"}, {"reserved UNIQ_KEY", "u"}, {"reserved WAIT", "true"}, {"a", "1"}, {"b", "2"}}),
            all.seen);
  Walk two{{}, 2};
  // Stopping early is not an error: the walk still answers OK.
  ASSERT_EQ(OK, ForEachMessageProperty(handle, visit, &two));
  EXPECT_EQ((Pairs{{"reserved TAGS", "t"}, {"reserved UNIQ_KEY", "u"}}), two.seen);

  EXPECT_EQ(NULL_POINTER, ForEachMessageProperty(nullptr, visit, &all));
  EXPECT_EQ(NULL_POINTER, ForEachMessageProperty(handle, nullptr, &all));
}

TEST_F(CPushConsumerTest, ReservedPropertyNamesAreTheLibrarysVocabularyExactly) {
  const char* reserved[] = {"KEYS", "TAGS", "WAIT", "DELAY", "RETRY_TOPIC", "REAL_TOPIC", "REAL_QID", "TRAN_MSG",
                            "PGROUP", "MIN_OFFSET", "MAX_OFFSET", "BUYER_ID", "ORIGIN_MESSAGE_ID", "TRANSFER_FLAG",
                            "CORRECTION_FLAG", "MQ2_FLAG", "RECONSUME_TIME", "MSG_REGION", "TRACE_ON", "UNIQ_KEY",
                            "MAX_RECONSUME_TIMES", "CONSUME_START_TIME", "TRAN_PREPARED_QUEUE_OFFSET",
                            "TRANSACTION_CHECK_TIMES", "CHECK_IMMUNITY_TIME_IN_SECONDS"};
  for (const char* name : reserved) {
    EXPECT_EQ(1, IsReservedMessageProperty(name)) << name;
  }
  // Near misses: wrong case, a trailing blank, the empty name, and names that merely resemble
  // reserved ones. The match must be exact.
  for (const char* name : {"tags", "Delay", "trace", "", "TAGS ", "traceparent"}) {
    EXPECT_EQ(0, IsReservedMessageProperty(name)) << name;
  }
  // Null counts as a name that is not reserved, unlike the handle functions above, which answer
  // NULL_POINTER.
  EXPECT_EQ(0, IsReservedMessageProperty(nullptr));
}

}  // namespace
}  // namespace ostrevia
