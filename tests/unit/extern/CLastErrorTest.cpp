// The C interface's last error without a broker: what the barrier records of each kind of
// exception (text, code, the chain of causes and its bound), that every C call clears it
// (a success and a NULL_POINTER alike), and that it belongs to the calling thread.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MQClientException.h"
#include "TempHomeSuite.h"
#include "c/CCommon.h"
#include "c/CMessage.h"
#include "c/CProducer.h"
#include "c/CPushConsumer.h"
#include "extern/CLastError.h"

namespace ostrevia {
namespace {

using cinterface::guarded;
using cinterface::guardedStatus;

// "cause <from>" (code 100 + from) with "cause <from + 1>" behind it, and so on to "cause <to>".
MQException causes(int from, int to) {
  MQException link("cause " + std::to_string(from), 100 + from, "src/b", 2);
  if (from < to) {
    link.SetCause(causes(from + 1, to));
  }
  return link;
}

// A library failure with `count` failures behind it.
MQClientException chained(int count) {
  MQClientException outer("outer", -1, "src/a", 1);
  if (count > 0) {
    outer.SetCause(causes(1, count));
  }
  return outer;
}

void expectCleared() {
  EXPECT_STREQ("", GetLatestErrorMessage());
  EXPECT_EQ(0, GetLatestErrorHasCode());
  EXPECT_EQ(0, GetLatestErrorCode());
  EXPECT_EQ(0, GetLatestErrorCauseCount());
  EXPECT_EQ(nullptr, GetLatestErrorCauseMessage(0));
  EXPECT_EQ(0, GetLatestErrorCauseCode(0));
}

class CLastErrorTest : public TempHomeSuite {};

TEST_F(CLastErrorTest, TheBarrierRecordsEachKindOfExceptionAndAnswersTheFailureValue) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string text;
    int hasCode;
    int code;
  } cases[] = {
      {"library failure", [] { throw MQBrokerException("refused", 14, "src/x", 9); }, "msg: refused,error:14,in file <src/x> line:9",
       1, 14},
      {"std::exception", [] { throw std::runtime_error("plain"); }, "plain", 0, 0},
      {"out of memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what(), 0, 0},
      {"anything else", [] { throw 7; }, "unknown exception", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CALL_FAILED, guardedStatus([&] {
                c.raise();
                return OK;
              }));
    EXPECT_EQ(c.text, GetLatestErrorMessage());
    EXPECT_EQ(c.hasCode, GetLatestErrorHasCode());
    EXPECT_EQ(c.code, GetLatestErrorCode());
    EXPECT_EQ(0, GetLatestErrorCauseCount());
    EXPECT_EQ(c.text, GetLatestErrorCauseMessage(0));
    // A pointer-returning function answers its own failure value.
    EXPECT_EQ(nullptr, guarded<const char*>(nullptr, [&]() -> const char* {
                c.raise();
                return "";
              }));
    EXPECT_EQ(c.text, GetLatestErrorMessage());
  }
}

TEST_F(CLastErrorTest, CausesAreReadOutermostFirstAndBoundedAtEightBehindTheFailure) {
  struct Case {
    int causes;
    int kept;
  } cases[] = {{0, 0}, {1, 1}, {3, 3}, {8, 8}, {12, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.causes);
    MQClientException failure = chained(c.causes);
    EXPECT_EQ(CALL_FAILED, guardedStatus([&]() -> int { throw failure; }));
    EXPECT_EQ(-1, GetLatestErrorCode());
    ASSERT_EQ(c.kept, GetLatestErrorCauseCount());
    EXPECT_STREQ(GetLatestErrorMessage(), GetLatestErrorCauseMessage(0));
    for (int depth = 1; depth <= c.kept; ++depth) {
      SCOPED_TRACE(depth);
      EXPECT_EQ("msg: cause " + std::to_string(depth) + ",error:" + std::to_string(100 + depth) +
                    ",in file <src/b> line:2",
                GetLatestErrorCauseMessage(depth));
      EXPECT_EQ(100 + depth, GetLatestErrorCauseCode(depth));
    }
    for (int outside : {-1, c.kept + 1, 1000}) {
      EXPECT_EQ(nullptr, GetLatestErrorCauseMessage(outside));
      EXPECT_EQ(0, GetLatestErrorCauseCode(outside));
    }
  }
}

// Every C call starts by clearing the thread's last error; the readers alone leave it.
TEST_F(CLastErrorTest, ASucceedingCallAndANullArgumentBothClearTheLastError) {
  CProducer* producer = CreateProducer("c_last_error_clear");
  CMessage* msg = CreateMessage("T");
  SetMessageBody(msg, "x");
  CSendResult result;
  auto fail = [&] {
    ASSERT_EQ(CALL_FAILED, SendMessageSync(producer, msg, &result));  // not started
    ASSERT_NE('\0', GetLatestErrorMessage()[0]);
    // Reading does not clear.
    std::string text = GetLatestErrorMessage();
    EXPECT_EQ(1, GetLatestErrorHasCode());
    EXPECT_EQ(text, GetLatestErrorMessage());
    EXPECT_NE(std::string::npos, text.find("is not started, send refused"));
  };
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"a setter that succeeds", [&] { return SetMessageTags(msg, "t") == OK; }},
      {"a setter given a null handle", [&] { return SetProducerSendMsgTimeout(nullptr, 1) == NULL_POINTER; }},
      {"a received-message getter", [&] { return GetMessageTopic(nullptr) == nullptr; }},
      {"CreateProducer given a null group", [&] { return CreateProducer(nullptr) == nullptr; }},
      {"CreatePushConsumer given a null group", [&] { return CreatePushConsumer(nullptr) == nullptr; }},
      {"a shutdown of a producer never started", [&] { return ShutdownProducer(producer) == OK; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fail();
    EXPECT_TRUE(c.call());
    expectCleared();
  }
  DestroyMessage(msg);
  DestroyProducer(producer);
}

TEST_F(CLastErrorTest, TheLastErrorBelongsToTheThreadThatMadeTheCall) {
  CProducer* producer = CreateProducer("c_last_error_threads");
  CMessage* msg = CreateMessage("T");
  SetMessageBody(msg, "x");
  ASSERT_EQ(CALL_FAILED, SendMessageOneway(producer, msg));
  std::string mine = GetLatestErrorMessage();
  std::string seenThere = "unset";
  std::string failedThere;
  std::thread other([&] {
    seenThere = GetLatestErrorMessage();
    SetProducerGroupName(producer, "c_last_error_renamed");
    if (SendMessageOneway(producer, msg) == CALL_FAILED) failedThere = GetLatestErrorMessage();
  });
  other.join();
  EXPECT_EQ("", seenThere) << "another thread sees no failure of ours";
  EXPECT_NE(std::string::npos, failedThere.find("c_last_error_renamed"));
  EXPECT_EQ(mine, GetLatestErrorMessage()) << "its failure is not ours";
  DestroyMessage(msg);
  DestroyProducer(producer);
}

}  // namespace
}  // namespace ostrevia
