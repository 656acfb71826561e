// The completion of an asynchronous pull, on a consumer whose offset updates and next pulls are
// recorded: what an empty pull (no new message, no matched message) may commit.
#include "consumer/AsyncPullCallback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DefaultMQPushConsumer.h"
#include "TempHome.h"
#include "consumer/InFlightPulls.h"
#include "consumer/PullRequest.h"

namespace ostrevia {
namespace {

// Replaces the two calls a pull's completion makes on the consumer. The next pull is only counted
// and its request is never queued, so each completion stays a single step and nothing else changes
// the request.
class RecordingConsumer : public DefaultMQPushConsumer {
 public:
  RecordingConsumer() : DefaultMQPushConsumer("pull_callback_group") {}

  void updateConsumeOffset(const MQMessageQueue&, int64_t offset) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offsets.push_back(offset);
  }
  void producePullMsgTask(PullRequest*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_pulls;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<int64_t> offsets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_offsets;
  }
  int pulls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pulls;
  }

 private:
  std::mutex m_mutex;
  std::vector<int64_t> m_offsets;
  int m_pulls = 0;
};

std::vector<MQMessageExt> messagesAt(const std::vector<int64_t>& offsets) {
  std::vector<MQMessageExt> msgs;
  for (int64_t offset : offsets) {
    MQMessageExt msg;
    msg.setTopic("T");
    msg.setQueueOffset(offset);
    msgs.push_back(msg);
  }
  return msgs;
}

class AsyncPullCallbackTest : public ::testing::Test {
 protected:
  // The logger reads HOME at its first line, so the temporary home is made before the first
  // consumer is constructed.
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  static std::unique_ptr<TempHome> s_home;
};

std::unique_ptr<TempHome> AsyncPullCallbackTest::s_home;

// Each case caches offsets 100 and 101, changes the queue's state, then completes an empty pull by
// calling onSuccess() directly. Committing past an unfinished message would lose it on a restart.
TEST_F(AsyncPullCallbackTest, AnEmptyPullCommitsItsNextOffsetOnlyWhenEveryMessageIsConsumed) {
  struct Case {
    const char* name;
    // Brings the process queue (offsets 100 and 101 pulled before) to the state under test.
    std::function<void(PullRequest&)> state;
    int64_t nextBeginOffset;
    std::vector<int64_t> committed;
  };
  auto consumeAll = [](PullRequest& r) {
    std::vector<MQMessageExt> msgs = messagesAt({100, 101});
    r.removeMessage(msgs);
  };
  // Taken messages have left the cache but aren't finished: until commit() they hold the offset
  // back just as cached ones do.
  auto take = [](PullRequest& r) {
    std::vector<MQMessageExt> taken;
    r.takeMessages(taken, 2);
    return taken;
  };
  // With 100 removed and 101 still cached, a commit of 120 would skip 101, so nothing is expected.
  // A next offset of 0 isn't committed even when everything is consumed.
  const std::vector<Case> cases = {
      {"everything consumed", consumeAll, 120, {120}},
      {"next begin offset 0", consumeAll, 0, {}},
      {"a message still cached",
       [](PullRequest& r) {
         std::vector<MQMessageExt> first = messagesAt({100});
         r.removeMessage(first);
       },
       120,
       {}},
      {"messages taken by an orderly listener that is still inside them", [&](PullRequest& r) { take(r); }, 120, {}},
      {"taken messages rejected and put back",
       [&](PullRequest& r) {
         std::vector<MQMessageExt> taken = take(r);
         r.makeMessageToCosumeAgain(taken);
       },
       120,
       {}},
      {"taken messages accepted and committed",
       [&](PullRequest& r) {
         take(r);
         r.commit();
       },
       120,
       {120}},
      {"queue dropped and cleared",
       [](PullRequest& r) {
         r.setDroped(true);
         r.clearAllMsgs();
       },
       120,
       {}},
  };
  // Both empty statuses must give the same results, so every case runs under each.
  for (PullStatus status : {NO_NEW_MSG, NO_MATCHED_MSG}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(status == NO_NEW_MSG ? "NO_NEW_MSG, " : "NO_MATCHED_MSG, ") + c.name);
      RecordingConsumer consumer;
      PullRequest request("pull_callback_group");
      request.m_messageQueue = MQMessageQueue("T", "broker-a", 0);
      std::vector<MQMessageExt> pulled = messagesAt({100, 101});
      request.putMessage(pulled);
      c.state(request);

      // Allocated with new and never deleted by the test, whose last use of the pointer is
      // retire().
      InFlightPulls* pulls = new InFlightPulls();
      {
        AsyncPullCallback callback(&consumer, &request, pulls);
        MQMessageQueue mq = request.m_messageQueue;
        PullResult result(status, c.nextBeginOffset, 0, c.nextBeginOffset);
        pulls->begin();
        callback.onSuccess(mq, result, true);
      }
      // Comes after the inner scope so that the callback, which was given this pointer, is already
      // destroyed.
      pulls->retire({});
      EXPECT_EQ(c.committed, consumer.offsets());
      // The request moves on to the next offset in every case, even when nothing is committed:
      // pulling position and committed offset are separate.
      EXPECT_EQ(c.nextBeginOffset, request.getNextOffset());
      EXPECT_EQ(1, consumer.pulls()) << "the chain goes on either way";
    }
  }
}

}  // namespace
}  // namespace ostrevia
