/*
 * Drives the send and pull callback wrappers directly, with no request sent, to check that an
 * application's callback hears at most one outcome. A test puts a response, or none, into a
 * ResponseFuture and calls operationComplete, or ends the request through onException or
 * onShutdown. The first ending call settles the wrapper and later ones add nothing. The recording
 * callbacks write into a CallbackOutcomes held outside them, so a test can still read the outcome
 * after a callback has been deleted. Ownership is checked too: who frees the callback, and whether
 * the future has given up its response.
 */
#include "common/AsyncCallbackWrap.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "MQClientAPIImpl.h"
#include "MQMessage.h"
#include "RecordingPullCallback.h"
#include "RecordingSendCallback.h"
#include "TempHome.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"
#include "transport/ResponseFuture.h"

namespace ostrevia {
namespace {

using test::CallbackOutcomes;
using test::RecordingPullCallback;
using test::RecordingSendCallback;

// The header carries the values that a successful result is checked against: queue 3, offset 77
// and the broker's message id. Without it the response has a code and a remark but does not say
// where the message was stored.
RemotingCommand* sendResponse(int code, const std::string& remark, bool withHeader) {
  SendMessageResponseHeader* header = nullptr;
  if (withHeader) {
    header = new SendMessageResponseHeader();
    header->msgId = "0A0000010000270F0000000000000042";
    header->queueId = 3;
    header->queueOffset = 77;
  }
  return new RemotingCommand(code, "JAVA", 63, 5, RemotingCommand::RPC_TYPE_RESPONSE, remark, header);
}

class AsyncCallbackWrapTest : public ::testing::Test {
 protected:
  AsyncCallbackWrapTest() : m_api("127.0.0.1@wraptest", nullptr, 1, 3000, 3, "") {
    m_msg = MQMessage("TopicW", "tagA", "hello");
    // A successful result reports this property as its message id. The id in the broker's response
    // header appears separately, as the offset message id.
    m_msg.setProperty(MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX, "UNIQ-1");
  }

  // An asynchronous future that, like the remoting client's, was sent and may have a response.
  std::unique_ptr<ResponseFuture> future(RemotingCommand* response, bool sent = true, int64_t timeoutMillis = 60000) {
    // The sent flag and the timeout matter when there is no response, because they choose the
    // failure text. The default of 60000 ms does not run out during a test, while 0 has passed
    // after a few milliseconds.
    std::unique_ptr<ResponseFuture> f(new ResponseFuture(SEND_MESSAGE, 5, nullptr, timeoutMillis, true, nullptr));
    f->setSendRequestOK(sent);
    if (response != nullptr) f->setResponse(response);
    return f;
  }

  // Declared before m_api, so the temporary home exists when the API object is built and is
  // removed after it is destroyed.
  TempHome m_home;
  MQClientAPIImpl m_api;
  MQMessage m_msg;
};

TEST_F(AsyncCallbackWrapTest, SendResponseCodesMapToStatuses) {
  struct Case {
    int code;
    SendStatus status;
  };
  // Codes 10, 11 and 12 reach the callback as successes too. The application learns of the flush
  // or slave trouble from the send status, not from onException.
  const Case cases[] = {{0, SEND_OK}, {10, SEND_FLUSH_DISK_TIMEOUT}, {12, SEND_FLUSH_SLAVE_TIMEOUT},
                        {11, SEND_SLAVE_NOT_AVAILABLE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto out = std::make_shared<CallbackOutcomes>();
    // Delete type 1 gives the callback to the wrapper, which frees it after the outcome. The
    // shared outcomes object outlives it, so destroyed() can be read afterwards.
    SendCallbackWrap wrap("broker-a", m_msg, new RecordingSendCallback(out, 1), &m_api);
    auto f = future(sendResponse(c.code, "", true));
    wrap.operationComplete(f.get(), true);
    ASSERT_EQ(1, out->successes());
    EXPECT_EQ(0, out->failures());
    EXPECT_EQ(c.status, out->result().getSendStatus());
    EXPECT_EQ("UNIQ-1", out->result().getMsgId());
    EXPECT_EQ("0A0000010000270F0000000000000042", out->result().getOffsetMsgId());
    EXPECT_EQ(MQMessageQueue("TopicW", "broker-a", 3), out->result().getMessageQueue());
    EXPECT_EQ(77, out->result().getQueueOffset());
    EXPECT_TRUE(out->destroyed());
    // A null command shows that the wrapper has taken the response out of the future, so the
    // future no longer holds it.
    EXPECT_EQ(nullptr, f->getCommand());
  }
}

TEST_F(AsyncCallbackWrapTest, RefusedSendsReachTheCallbackWithTheBrokersRemarkAndCode) {
  struct Case {
    const char* name;
    int code;
    const char* remark;
    bool withHeader;
  };
  // The response code is passed on unchanged, so the last row ends as a failure with code 0. A
  // failed send can't be recognised by a non-zero code alone.
  const Case cases[] = {
      {"unmapped code", 25, "topic not allowed", true},
      {"system error", 1, "store full", false},
      // An accepted send that does not say where the message went is not a success.
      {"success without header", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<CallbackOutcomes>();
    SendCallbackWrap wrap("broker-a", m_msg, new RecordingSendCallback(out, 1), &m_api);
    auto f = future(sendResponse(c.code, c.remark, c.withHeader));
    wrap.operationComplete(f.get(), true);
    EXPECT_EQ(0, out->successes());
    ASSERT_EQ(1, out->failures());
    // The exception processSendResponse raised, not a generic one in its place.
    EXPECT_TRUE(out->failure().clientException);
    EXPECT_EQ(c.code, out->failure().code);
    // The last row has no remark to compare, so its text is left unchecked.
    if (*c.remark != '\0') {
      EXPECT_EQ(c.remark, out->failure().text);
    }
    // The file name tells where the exception was raised. One made by the wrapper itself would
    // name src/common/AsyncCallbackWrap, as in the next test.
    EXPECT_EQ("src/MQClientAPIImpl", out->failure().file);
    EXPECT_TRUE(out->destroyed());
  }
}

TEST_F(AsyncCallbackWrapTest, SendWithoutResponseTellsWhy) {
  struct Case {
    const char* name;
    bool sent;
    int64_t timeoutMillis;
    const char* text;
  };
  // The reasons do not overlap: the unsent request still has time left, and the timed-out one was
  // sent. The last row meets neither condition and gets the fallback text, whose spelling is
  // matched exactly.
  const Case cases[] = {
      {"never sent", false, 60000, "send request failed"},
      {"timed out", true, 0, "wait response timeout"},
      {"neither", true, 60000, "unknow reseaon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<CallbackOutcomes>();
    SendCallbackWrap wrap("broker-a", m_msg, new RecordingSendCallback(out, 1), &m_api);
    auto f = future(nullptr, c.sent, c.timeoutMillis);
    // Lets the clock move past the start time, so that a timeout of 0 has certainly run out. The
    // rows with 60000 ms are not affected.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    wrap.operationComplete(f.get(), true);
    EXPECT_EQ(0, out->successes());
    ASSERT_EQ(1, out->failures());
    EXPECT_EQ(c.text, out->failure().text);
    EXPECT_EQ(-1, out->failure().code);
    EXPECT_EQ("src/common/AsyncCallbackWrap", out->failure().file);
  }
}

TEST_F(AsyncCallbackWrapTest, SendTimeoutPathReportsNetworkError) {
  auto out = std::make_shared<CallbackOutcomes>();
  SendCallbackWrap wrap("broker-a", m_msg, new RecordingSendCallback(out, 1), &m_api);
  // This path has no future to look at, so it uses one general text in place of the separate
  // reasons above. The callback is still freed according to its delete type.
  wrap.onException();
  ASSERT_EQ(1, out->failures());
  EXPECT_EQ("send msg failed due to wait response timeout or network error", out->failure().text);
  EXPECT_EQ(-1, out->failure().code);
  EXPECT_TRUE(out->destroyed());
}

TEST_F(AsyncCallbackWrapTest, SendCallbackCompletesExactlyOnce) {
  for (bool responseFirst : {true, false}) {
    SCOPED_TRACE(responseFirst ? "response, then time-out" : "time-out, then response");
    auto out = std::make_shared<CallbackOutcomes>();
    // The callback is a local object, which works because delete type 0 keeps the wrapper from
    // freeing it. With type 1 the wrapper would delete something that is not on the heap.
    RecordingSendCallback callback(out, 0);
    SendCallbackWrap wrap("broker-a", m_msg, &callback, &m_api);
    auto f = future(sendResponse(0, "", true));
    if (responseFirst) {
      wrap.operationComplete(f.get(), true);
      wrap.onException();
    } else {
      wrap.onException();
      wrap.operationComplete(f.get(), true);
    }
    // The first call wins in both orders: one success when the response leads, one failure when
    // the time-out does. The total stays 1 either way.
    EXPECT_EQ(1, out->outcomes());
    EXPECT_EQ(responseFirst ? 1 : 0, out->successes());
    // Delete type 0: the callback stays its owner's.
    EXPECT_FALSE(out->destroyed());
  }
}

TEST_F(AsyncCallbackWrapTest, ThrowingOnSuccessIsNotFollowedByOnException) {
  auto out = std::make_shared<CallbackOutcomes>();
  SendCallbackWrap wrap("broker-a", m_msg, new RecordingSendCallback(out, 1, true), &m_api);
  auto f = future(sendResponse(0, "", true));
  wrap.operationComplete(f.get(), true);
  // The success counts as delivered although the callback threw. Reporting the throw through
  // onException would give one send two outcomes. The callback is freed all the same.
  EXPECT_EQ(1, out->successes());
  EXPECT_EQ(0, out->failures());
  EXPECT_TRUE(out->destroyed());
}

// Frees itself when told the outcome, as an application may; the wrapper must not touch it after.
class SelfDeletingSendCallback : public SendCallback {
 public:
  explicit SelfDeletingSendCallback(std::shared_ptr<CallbackOutcomes> out) : m_out(std::move(out)) {}
  ~SelfDeletingSendCallback() override { m_out->recordDestroyed(); }
  // The outcome is recorded before the object deletes itself, since m_out is a member and is gone
  // afterwards. The test's own shared pointer keeps the outcomes alive.
  void onSuccess(SendResult& result) override {
    m_out->recordSuccess(result);
    delete this;
  }
  void onException(MQException& e) override {
    m_out->recordFailure(e);
    delete this;
  }

 private:
  std::shared_ptr<CallbackOutcomes> m_out;
};

TEST_F(AsyncCallbackWrapTest, CallbackFreedByTheApplicationIsNotTouchedAfterItsOutcome) {
  for (bool withResponse : {true, false}) {
    SCOPED_TRACE(withResponse ? "response" : "time-out");
    auto out = std::make_shared<CallbackOutcomes>();
    // The callback has to come from new, because it calls delete on itself. Both endings are
    // tried, since each reaches the application through a different method.
    SendCallbackWrap wrap("broker-a", m_msg, new SelfDeletingSendCallback(out), &m_api);
    if (withResponse) {
      auto f = future(sendResponse(0, "", true));
      wrap.operationComplete(f.get(), true);
    } else {
      wrap.onException();
    }
    EXPECT_EQ(1, out->outcomes());
    EXPECT_TRUE(out->destroyed());
  }
}

TEST_F(AsyncCallbackWrapTest, SendWithoutCallbackOnlyReleasesTheResponse) {
  SendCallbackWrap wrap("broker-a", m_msg, nullptr, &m_api);
  auto f = future(sendResponse(0, "", true));
  wrap.operationComplete(f.get(), true);  // the sanitizer build checks the response is freed
  // Both kinds of ending have to cope with a null callback, so the time-out is raised as well
  // after the response.
  wrap.onException();
  EXPECT_EQ(nullptr, f->getCommand());
  EXPECT_EQ(sendCallbackWrap, wrap.getCallbackType());
}

TEST_F(AsyncCallbackWrapTest, PullWithoutResponseReportsOnlyWhenAskedToGoOn) {
  struct Case {
    const char* name;
    bool sent;
    int64_t timeoutMillis;
    bool produceNext;
    int exceptions;
    const char* text;
  };
  // The last row has the same unsent request as the first but passes false for produceNext. That
  // alone turns one failure into none, and the recorded text stays empty.
  const Case cases[] = {
      {"never sent", false, 60000, true, 1, "send request failed"},
      {"timed out", true, 0, true, 1, "wait response timeout"},
      {"neither", true, 60000, true, 1, "unknow reseaon"},
      {"stopping", false, 60000, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = std::make_shared<CallbackOutcomes>();
    // The pull callback and the context are locals of the loop, so the wrapper borrows them and
    // must not free the callback.
    RecordingPullCallback callback(*out);
    AsyncPullContext context;
    context.mq = MQMessageQueue("TopicW", "broker-a", 1);
    PullCallbackWarp wrap(&callback, &m_api, &context);
    auto f = future(nullptr, c.sent, c.timeoutMillis);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    wrap.operationComplete(f.get(), c.produceNext);
    EXPECT_EQ(0, out->successes());
    EXPECT_EQ(c.exceptions, out->failures());
    EXPECT_EQ(c.text, out->failure().text);
  }
}

TEST_F(AsyncCallbackWrapTest, ShutdownEndsAPendingSendWithItsOwnTextOnce) {
  for (int deleteType : {0, 1}) {
    SCOPED_TRACE(deleteType);
    auto out = std::make_shared<CallbackOutcomes>();
    RecordingSendCallback* callback = new RecordingSendCallback(out, deleteType);
    // Exactly one side frees the callback. For type 0 this pointer owns it and, being declared
    // before the wrapper, releases it after the wrapper is gone. For type 1 it stays null, because
    // the wrapper does the delete.
    std::unique_ptr<RecordingSendCallback> owned(deleteType == 1 ? nullptr : callback);
    SendCallbackWrap wrap("broker-a", m_msg, callback, &m_api);
    AsyncCallbackWrap& base = wrap;
    // Called through the base class, this still gives the send wrapper's own text. The pull
    // wrapper answers the same call with "wait response timeout".
    base.onShutdown();
    base.onException();  // a late time-out adds nothing
    auto f = future(sendResponse(0, "", true));
    wrap.operationComplete(f.get(), true);  // nor a late response
    // Three ending calls were made and one outcome is expected, the one from the shutdown, since
    // it came first.
    ASSERT_EQ(1, out->outcomes());
    ASSERT_EQ(1, out->failures());
    EXPECT_EQ("the client was shut down before a response came", out->failure().text);
    EXPECT_EQ(-1, out->failure().code);
    EXPECT_EQ("src/common/AsyncCallbackWrap", out->failure().file);
    EXPECT_EQ(deleteType == 1, out->destroyed());
  }
}

TEST_F(AsyncCallbackWrapTest, ShutdownEndsAPendingPullAsATimeout) {
  // The consumer retries or stops a pull by its own shutdown state, whatever the text.
  auto out = std::make_shared<CallbackOutcomes>();
  RecordingPullCallback callback(*out);
  // The context can be null here because no response is handled, and the same holds for the
  // time-out test below.
  PullCallbackWarp wrap(&callback, &m_api, nullptr);
  static_cast<AsyncCallbackWrap&>(wrap).onShutdown();
  // A time-out after the shutdown adds nothing, so the count below stays at 1.
  wrap.onException();
  ASSERT_EQ(1, out->failures());
  EXPECT_EQ("wait response timeout", out->failure().text);
}

TEST_F(AsyncCallbackWrapTest, PullTimeoutReachesTheCallbackOnce) {
  auto out = std::make_shared<CallbackOutcomes>();
  RecordingPullCallback callback(*out);
  PullCallbackWarp wrap(&callback, &m_api, nullptr);
  wrap.onException();
  wrap.onException();
  // Sent, without a response and out of time, this future would produce the same text by itself. A
  // wrapper that reported more than once would therefore show in the count, not in the text.
  auto f = future(nullptr, true, 0);
  wrap.operationComplete(f.get(), true);
  ASSERT_EQ(1, out->failures());
  EXPECT_EQ(0, out->successes());
  EXPECT_EQ("wait response timeout", out->failure().text);
  EXPECT_EQ("src/common/AsyncCallbackWrap", out->failure().file);
  EXPECT_EQ(pullCallbackWrap, wrap.getCallbackType());
}

TEST_F(AsyncCallbackWrapTest, PullResponseAfterTheConsumerIsGoneIsDropped) {
  auto out = std::make_shared<CallbackOutcomes>();
  RecordingPullCallback callback(*out);
  AsyncPullContext context;  // no pull wrapper: the consumer was destroyed
  PullCallbackWarp wrap(&callback, &m_api, &context);
  // A response did arrive, but the context has no pull wrapper to process it with.
  auto f = future(new RemotingCommand(19, "JAVA", 63, 5, RemotingCommand::RPC_TYPE_RESPONSE, "", nullptr));
  wrap.operationComplete(f.get(), true);
  // The callback hears neither success nor failure, yet the response is still taken out of the
  // future.
  EXPECT_EQ(0, out->outcomes());
  EXPECT_EQ(nullptr, f->getCommand());
}

}  // namespace
}  // namespace ostrevia
