#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "c/CMessage.h"
#include "c/CProducer.h"
#include "DefaultMQProducer.h"
#include "MQClientException.h"
#include "MQMessage.h"
#include "TempHomeSuite.h"
#include "extern/CProducerInternal.h"
#include "log/Logging.h"

namespace ostrevia {
namespace {

// The C handle is the address of an MQMessage under another type, so the cast gives the object
// itself and not a copy.
MQMessage& asMessage(CMessage* msg) { return *reinterpret_cast<MQMessage*>(msg); }

class CInterfaceTest : public TempHomeSuite {};

TEST_F(CInterfaceTest, EveryFunctionGivenANullHandleAnswersOneAndDoesNothing) {
  CSendResult result;
  CMessage* msg = CreateMessage("T");
  // A lambda without captures converts to the plain function pointer that the C interface takes.
  auto selector = [](int, CMessage*, void*) { return 0; };
  int arg = 0;
  struct Case {
    const char* name;
    // The functions have different parameters; wrapping each call in a lambda gives them one
    // common type, so a single loop can check them all.
    std::function<int()> call;
  } cases[] = {
      {"DestroyMessage", [] { return DestroyMessage(nullptr); }},
      {"SetMessageTopic", [] { return SetMessageTopic(nullptr, "t"); }},
      {"SetMessageTags", [] { return SetMessageTags(nullptr, "t"); }},
      {"SetMessageKeys", [] { return SetMessageKeys(nullptr, "k"); }},
      {"SetMessageBody", [] { return SetMessageBody(nullptr, "b"); }},
      {"SetByteMessageBody", [] { return SetByteMessageBody(nullptr, "b", 1); }},
      {"SetMessageProperty", [] { return SetMessageProperty(nullptr, "k", "v"); }},
      {"SetDelayTimeLevel", [] { return SetDelayTimeLevel(nullptr, 1); }},
      {"DestroyProducer", [] { return DestroyProducer(nullptr); }},
      {"StartProducer", [] { return StartProducer(nullptr); }},
      {"ShutdownProducer", [] { return ShutdownProducer(nullptr); }},
      {"SetProducerNameServerAddress", [] { return SetProducerNameServerAddress(nullptr, "a:1"); }},
      {"SetProducerGroupName", [] { return SetProducerGroupName(nullptr, "g"); }},
      {"SetProducerInstanceName", [] { return SetProducerInstanceName(nullptr, "i"); }},
      {"SetProducerSessionCredentials", [] { return SetProducerSessionCredentials(nullptr, "a", "s", "c"); }},
      {"SetProducerLogPath", [] { return SetProducerLogPath(nullptr, "/tmp"); }},
      {"SetProducerLogFileNumAndSize", [] { return SetProducerLogFileNumAndSize(nullptr, 3, 1024); }},
      {"SetProducerLogLevel", [] { return SetProducerLogLevel(nullptr, E_LOG_LEVEL_DEBUG); }},
      {"SetProducerSendMsgTimeout", [] { return SetProducerSendMsgTimeout(nullptr, 1); }},
      {"SetProducerCompressMsgBodyOverHowmuch", [] { return SetProducerCompressMsgBodyOverHowmuch(nullptr, 1); }},
      {"SetProducerCompressLevel", [] { return SetProducerCompressLevel(nullptr, 1); }},
      {"SetProducerMaxMessageSize", [] { return SetProducerMaxMessageSize(nullptr, 1); }},
      {"SendMessageSync", [&] { return SendMessageSync(nullptr, msg, &result); }},
      {"SendMessageOneway", [&] { return SendMessageOneway(nullptr, msg); }},
      {"SendMessageOrderly", [&] { return SendMessageOrderly(nullptr, msg, selector, &arg, 1, &result); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NULL_POINTER, c.call());
  }
  DestroyMessage(msg);
}

TEST_F(CInterfaceTest, SendersRefuseNullMessagesResultsAndSelectorArguments) {
  CProducer* producer = CreateProducer("c_interface_null_args");
  ASSERT_NE(nullptr, producer);
  CMessage* msg = CreateMessage("T");
  SetMessageBody(msg, "x");
  CSendResult result;
  int arg = 0;
  int calls = 0;
  auto selector = [](int, CMessage*, void* counter) {
    ++*static_cast<int*>(counter);
    return 0;
  };
  // The producer is not started: reaching the library would fail the call, so a 1 proves the
  // refusal came first.
  EXPECT_EQ(NULL_POINTER, SendMessageSync(producer, nullptr, &result));
  EXPECT_EQ(NULL_POINTER, SendMessageSync(producer, msg, nullptr));
  EXPECT_EQ(NULL_POINTER, SendMessageOneway(producer, nullptr));
  EXPECT_EQ(NULL_POINTER, SendMessageOrderly(producer, msg, nullptr, &arg, 1, &result));
  EXPECT_EQ(NULL_POINTER, SendMessageOrderly(producer, msg, selector, nullptr, 1, &result));
  EXPECT_EQ(NULL_POINTER, SendMessageOrderly(producer, msg, selector, &calls, 1, nullptr));
  EXPECT_EQ(0, calls);
  // Null strings are refused like null handles instead of throwing out of a C call.
  EXPECT_EQ(NULL_POINTER, SetProducerNameServerAddress(producer, nullptr));
  EXPECT_EQ(NULL_POINTER, SetProducerSessionCredentials(producer, "a", nullptr, "c"));
  EXPECT_EQ(NULL_POINTER, SetMessageTags(msg, nullptr));
  EXPECT_EQ(OK, SetProducerLogPath(producer, "/anything/at/all"));
  // A library failure comes back as a status, with its text in the thread's last error.
  EXPECT_EQ(CALL_FAILED, SendMessageSync(producer, msg, &result));
  EXPECT_NE(std::string::npos, std::string(GetLatestErrorMessage()).find("is not started, send refused"));
  DestroyMessage(msg);
  DestroyProducer(producer);
}

TEST_F(CInterfaceTest, CreateFunctionsHandleNullArguments) {
  // The two Create functions treat null differently: without a group there is no producer, while a
  // message is still made and gets an empty topic.
  EXPECT_EQ(nullptr, CreateProducer(nullptr));
  CMessage* msg = CreateMessage(nullptr);
  ASSERT_NE(nullptr, msg);
  EXPECT_EQ("", asMessage(msg).getTopic());
  DestroyMessage(msg);
}

TEST_F(CInterfaceTest, StringBodyEndsAtNulWhileByteBodyKeepsEveryByte) {
  // The NUL in the middle ends the text for SetMessageBody(), which keeps \"a\".
  // SetByteMessageBody() is told the length and keeps all three bytes.
  const char bytes[] = {'a', '\0', 'b'};
  CMessage* msg = CreateMessage("T");
  ASSERT_EQ(OK, SetMessageBody(msg, bytes));
  EXPECT_EQ(std::string("a"), asMessage(msg).getBody());
  ASSERT_EQ(OK, SetByteMessageBody(msg, bytes, 3));
  EXPECT_EQ(std::string(bytes, 3), asMessage(msg).getBody());
  ASSERT_EQ(OK, SetMessageTags(msg, "tagA"));
  ASSERT_EQ(OK, SetMessageKeys(msg, "k1"));
  ASSERT_EQ(OK, SetMessageProperty(msg, "p", "v"));
  ASSERT_EQ(OK, SetDelayTimeLevel(msg, 3));
  EXPECT_EQ("tagA", asMessage(msg).getTags());
  EXPECT_EQ("k1", asMessage(msg).getKeys());
  EXPECT_EQ("v", asMessage(msg).getProperty("p"));
  EXPECT_EQ(3, asMessage(msg).getDelayTimeLevel());
  DestroyMessage(msg);
}

TEST_F(CInterfaceTest, SettersReachTheProducer) {
  CProducer* producer = CreateProducer("g1");
  // Looks at the same object through its C++ type, so the getters below show what the C setters
  // really changed.
  DefaultMQProducer& p = *reinterpret_cast<DefaultMQProducer*>(producer);
  EXPECT_EQ(OK, SetProducerGroupName(producer, "g2"));
  EXPECT_EQ(OK, SetProducerNameServerAddress(producer, "127.0.0.1:1"));
  EXPECT_EQ(OK, SetProducerInstanceName(producer, "inst"));
  EXPECT_EQ(OK, SetProducerSendMsgTimeout(producer, 1234));
  EXPECT_EQ(OK, SetProducerCompressMsgBodyOverHowmuch(producer, 77));
  EXPECT_EQ(OK, SetProducerCompressLevel(producer, 9));
  EXPECT_EQ(OK, SetProducerMaxMessageSize(producer, 4096));
  EXPECT_EQ(OK, SetProducerSessionCredentials(producer, "ak", "sk", "chan"));
  // The name set later replaces \"g1\", which was given at creation.
  EXPECT_EQ("g2", p.getGroupName());
  EXPECT_EQ("127.0.0.1:1", p.getNamesrvAddr());
  EXPECT_EQ("inst", p.getInstanceName());
  EXPECT_EQ(1234, p.getSendMsgTimeout());
  EXPECT_EQ(77, p.getCompressMsgBodyOverHowmuch());
  EXPECT_EQ(9, p.getCompressLevel());
  EXPECT_EQ(4096, p.getMaxMessageSize());
  EXPECT_EQ("ak", p.getSessionCredentials().getAccessKey());
  EXPECT_EQ("chan", p.getSessionCredentials().getAuthChannel());
  DestroyProducer(producer);
}

// The per-file size travels in 64 bits from the C function to the log collector: a size past
// 2 GiB once wrapped negative on the way and the setting was dropped.
TEST_F(CInterfaceTest, LogFileSizePastTwoGiBReachesTheCollector) {
  CProducer* producer = CreateProducer("g_log_size");
  // The first factor is 64 bits wide, so the whole product is computed in 64 bits; with plain int
  // it would overflow.
  const int64_t fourGiB = 4LL * 1024 * 1024 * 1024;
  ASSERT_EQ(OK, SetProducerLogFileNumAndSize(producer, 3, fourGiB));
  // The limit is the number of files times the size of one: 3 * 4294967296 = 12884901888 bytes.
  EXPECT_EQ(3 * fourGiB, logAdapter::getLogInstance()->getCollectedSizeLimit());
  // A size that fits in 32 bits gives 3 * 104857600 = 314572800, which shows that the limit can
  // also be lowered again.
  ASSERT_EQ(OK, SetProducerLogFileNumAndSize(producer, 3, 104857600));
  EXPECT_EQ(3 * 104857600LL, logAdapter::getLogInstance()->getCollectedSizeLimit());
  DestroyProducer(producer);
}

TEST(CountUnusableAddressesTest, CountsWhatTheListReadingDropsAndCopiesTheFirstWithinItsRoom) {
  struct Case {
    const char* list;
    int size;
    int count;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9876;h:1", 16, 0, ""},
      {" ; ", 16, 0, ""},
      {"bad-host;ok:5;h:0", 16, 2, "bad-host"},
      {"abcdef;x", 3, 2, "ab"},  // cut to the room given, NUL included
      {"abcdef", 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    char first[16];
    std::memset(first, 0, sizeof(first));
    EXPECT_EQ(c.count, CountUnusableAddresses(c.list, first, c.size));
    EXPECT_EQ(c.first, std::string(first));
  }
  EXPECT_EQ(0, CountUnusableAddresses(nullptr, nullptr, 0));
  EXPECT_EQ(1, CountUnusableAddresses("h:x", nullptr, 8)) << "counted without a place to copy to";
}

TEST(CSendResultTest, MessageIdIsCutTo255CharactersAndTerminated) {
  struct Case {
    std::string msgId;
    std::string expected;
  } cases[] = {
      {std::string(300, 'x'), std::string(255, 'x')},
      {std::string(255, 'y'), std::string(255, 'y')},
      {"0A000001000000500000000000001234", "0A000001000000500000000000001234"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msgId.size());
    CSendResult result;
    // Fills the struct with a byte that is not NUL, so a part that fillCSendResult() leaves
    // unwritten shows up in the checks below.
    memset(&result, 0x7F, sizeof(result));
    SendResult sent(SEND_FLUSH_SLAVE_TIMEOUT, c.msgId, "offset-id", MQMessageQueue("T", "b", 1), 42);
    fillCSendResult(sent, E_SEND_FLUSH_SLAVE_TIMEOUT, &result);
    EXPECT_EQ(E_SEND_FLUSH_SLAVE_TIMEOUT, result.sendStatus);
    EXPECT_EQ(42, result.offset);
    // Reading the id as a C string needs the terminator: 300 characters are cut to 255 and the NUL
    // takes index 255, while an id of exactly 255 fits whole.
    EXPECT_EQ(c.expected, std::string(result.msgId));
    EXPECT_EQ('\0', result.msgId[255]);
    // The copy pads a shorter id with NULs: nothing of the old buffer content stays.
    for (size_t i = c.expected.size(); i < sizeof(result.msgId); ++i) {
      ASSERT_EQ('\0', result.msgId[i]) << "byte " << i;
    }
  }
}

TEST(SelectMessageQueueTest, PassesTheQueueCountAndRefusesAnIndexOutsideTheList) {
  std::vector<MQMessageQueue> queues = {MQMessageQueue("T", "a", 0), MQMessageQueue("T", "a", 1),
                                        MQMessageQueue("T", "b", 0)};
  MQMessage msg("T", "body");
  struct Case {
    int answer;
    bool ok;
  } cases[] = {{0, true}, {2, true}, {3, false}, {-1, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Checks the count it is given and returns the number behind arg, so each case decides what
    // the selector answers.
    SelectMessageQueue selector([](int size, CMessage*, void* arg) {
      EXPECT_EQ(3, size);
      return *static_cast<int*>(arg);
    });
    // A local copy, because c is const and the argument is passed as a pointer to non-const.
    int answer = c.answer;
    if (c.ok) {
      EXPECT_EQ(queues[c.answer], selector.select(queues, msg, &answer));
    } else {
      try {
        selector.select(queues, msg, &answer);
        // Reached only if select() returned instead of throwing. It records a failure without
        // leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "an index outside the queue list was accepted";
      } catch (const MQClientException& e) {
        // The message has to name the refused index, so that a user can see what the callback
        // returned.
        EXPECT_NE(std::string::npos, std::string(e.what()).find("the queue selector returned index " +
                                                                 std::to_string(c.answer)));
      }
    }
  }
}

}  // namespace
}  // namespace ostrevia
