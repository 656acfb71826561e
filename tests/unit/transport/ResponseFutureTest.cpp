/*
 * Checks how one ResponseFuture passes a response from the thread that receives it to the thread
 * that waits for it or runs its callback. The synchronous tests pair setResponse with waitResponse
 * and cover early, late, concurrent and released waits. The asynchronous tests store the response,
 * claim a callback status and then run the callback paths, where the first status written decides
 * which path reaches the wrapper. Ownership is followed throughout: an accepted response is
 * deleted by whoever receives it or by the callback path, a refused one by the test.
 */
#include "transport/ResponseFuture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RecordingWrap.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using test::RecordingWrap;
using test::WrapOutcomes;

// Allocated on the heap because ownership moves on with the pointer. Code 0 is the value the
// callback test later expects among the recorded codes.
RemotingCommand* newResponse(int opaque) {
  RemotingCommand* response = new RemotingCommand(0, "CPP", 63, opaque, 1, "", nullptr);
  return response;
}

TEST(ResponseFuture, ResponseStoredBeforeTheWaitIsReturnedAtOnce) {
  ResponseFuture future(10, 7, nullptr, 3000);
  RemotingCommand* response = newResponse(7);
  ASSERT_TRUE(future.setResponse(response));
  const auto start = std::chrono::steady_clock::now();
  // The wait hands the stored pointer over to the caller, who deletes it here.
  std::unique_ptr<RemotingCommand> got(future.waitResponse(5000));
  EXPECT_EQ(response, got.get());
  // The limit lies far below the 5000 ms wait, so a response that arrived before the wait and went
  // unnoticed would fail on time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  EXPECT_TRUE(future.getSyncResponseFlag());
}

TEST(ResponseFuture, TimedOutWaitReturnsNullAndRefusesTheLateResponse) {
  ResponseFuture future(10, 8, nullptr, 50);
  EXPECT_FALSE(future.getSyncResponseFlag());
  EXPECT_EQ(nullptr, future.waitResponse(50));
  // The flag turns true because the waiter gave up, not because a response came. From then on the
  // future takes no response, or a late one would have nobody to delete it.
  EXPECT_TRUE(future.getSyncResponseFlag());
  std::unique_ptr<RemotingCommand> late(newResponse(8));
  EXPECT_FALSE(future.setResponse(late.get()));  // stays ours to delete
  EXPECT_EQ(nullptr, future.getCommand());
}

TEST(ResponseFuture, ResponseFromAnotherThreadWakesTheWaiter) {
  ResponseFuture future(10, 9, nullptr, 3000);
  RemotingCommand* response = newResponse(9);
  std::thread responder([&] {
    // Gives the main thread time to be waiting already. Should it be slower, the response is
    // simply found in place, as in the first test.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(future.setResponse(response));
  });
  std::unique_ptr<RemotingCommand> got(future.waitResponse(10000));
  responder.join();
  EXPECT_EQ(response, got.get());
}

TEST(ResponseFuture, ReleaseWakesEveryWaiterWithNull) {
  ResponseFuture future(10, 1, nullptr, 60000);
  std::atomic<int> nulls{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    // Each thread adds 1 for a null result, so the total of 3 shows that the release reached all
    // the waiters and not just one.
    waiters.emplace_back([&] { nulls += future.waitResponse(60000) == nullptr ? 1 : 0; });
  }
  std::this_thread::sleep_for(milliseconds(50));
  future.releaseThreadCondition();
  for (auto& waiter : waiters) {
    waiter.join();  // would take a minute without the wake-up
  }
  EXPECT_EQ(3, nulls.load());
  // A wait begun after the release must return at once too; otherwise this line would block for 60
  // seconds.
  EXPECT_EQ(nullptr, future.waitResponse(60000));  // released for good
}

TEST(ResponseFuture, FlagsStartAsTheKindOfFutureSays) {
  ResponseFuture sync(10, 1, nullptr, 10);
  EXPECT_FALSE(sync.getASyncFlag());
  EXPECT_TRUE(sync.getAsyncResponseFlag());
  EXPECT_FALSE(sync.getSyncResponseFlag());
  EXPECT_FALSE(sync.isSendRequestOK());
  sync.setSendRequestOK(true);
  EXPECT_TRUE(sync.isSendRequestOK());

  // An asynchronous future starts with the two response flags the other way round: the synchronous
  // one is already true, as nobody will wait. Its time-out of 0 ms has surely passed after the 5
  // ms sleep below.
  ResponseFuture async(11, 2, nullptr, 0, true);
  EXPECT_TRUE(async.getASyncFlag());
  EXPECT_FALSE(async.getAsyncResponseFlag());
  EXPECT_TRUE(async.getSyncResponseFlag());
  async.setAsyncResponseFlag();
  EXPECT_TRUE(async.getAsyncResponseFlag());
  EXPECT_EQ(11, async.getRequestCode());
  EXPECT_EQ(2, async.getOpaque());

  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(async.isTimeOut());
  EXPECT_FALSE(sync.isTimeOut());  // only asynchronous futures time out by themselves
}

TEST(ResponseFuture, CallbackStatusDecidesWhichPathReachesTheWrapper) {
  struct Case {
    const char* name;
    asyncCallBackStatus first;
    int completions;
    int exceptions;
  };
  const std::vector<Case> cases = {{"response first", ASYNC_CALLBACK_STATUS_RESPONSE, 1, 0},
                                   {"time-out first", ASYNC_CALLBACK_STATUS_TIMEOUT, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrapOutcomes counts;
    {
      ResponseFuture future(10, 3, nullptr, 1000, true, new RecordingWrap(counts));
      // With the response first, the later time-out is ignored, executeInvokeCallback completes
      // once and the exception path stays silent. With the time-out first, it is the other way
      // round.
      future.setAsyncCallBackStatus(c.first);
      // The later writer loses and the status stays.
      future.setAsyncCallBackStatus(c.first == ASYNC_CALLBACK_STATUS_RESPONSE
                                        ? ASYNC_CALLBACK_STATUS_TIMEOUT
                                        : ASYNC_CALLBACK_STATUS_RESPONSE);
      EXPECT_EQ(c.first, future.getAsyncCallBackStatus());
      future.setResponse(newResponse(3));
      future.executeInvokeCallback();           // deletes the response when it lost
      future.executeInvokeCallbackException();  // only logs when it lost
      // Declared after the future, so the lock is released before the future and its wrapper are
      // destroyed at the end of the block.
      std::lock_guard<std::mutex> lock(counts.mutex);
      EXPECT_EQ(0, counts.destroyed);
    }
    std::lock_guard<std::mutex> lock(counts.mutex);
    EXPECT_EQ(c.completions, counts.completions);
    // A completion carries the response that was set.
    EXPECT_EQ(std::vector<int>(c.completions, 0), counts.codes);
    // The vector has one element for each completion, so it is empty in the time-out case.
    EXPECT_EQ(std::vector<bool>(c.completions, true), counts.produceNext);
    EXPECT_EQ(c.exceptions, counts.exceptions);
    EXPECT_EQ(1, counts.destroyed);  // the wrapper goes with the future
  }
}

TEST(ResponseFuture, RacingResponseAndTimeoutReachTheWrapperExactlyOnce) {
  WrapOutcomes counts;
  const int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    // Both threads capture their own copy of the pointer, so the future lives until the slower one
    // has finished.
    std::shared_ptr<ResponseFuture> future =
        std::make_shared<ResponseFuture>(10, i, nullptr, 1000, true, new RecordingWrap(counts));
    std::thread response([future, i] {
      // The response is stored before the status is claimed, so the callback that follows finds it
      // in place.
      future->setResponse(newResponse(i));
      future->setAsyncCallBackStatus(ASYNC_CALLBACK_STATUS_RESPONSE);
      future->executeInvokeCallback();
    });
    std::thread timeout([future] {
      future->setAsyncCallBackStatus(ASYNC_CALLBACK_STATUS_TIMEOUT);
      future->executeInvokeCallbackException();
    });
    response.join();
    timeout.join();
  }
  std::lock_guard<std::mutex> lock(counts.mutex);
  // Either side may win a round, but the sum must come to 300: a lost outcome would make it
  // smaller, a doubled one larger.
  EXPECT_EQ(rounds, counts.completions + counts.exceptions);
  EXPECT_EQ(std::vector<bool>(counts.completions, true), counts.produceNext);
  EXPECT_EQ(rounds, counts.destroyed);
}

TEST(ResponseFuture, WithoutWrapperTheResponseIsStillReleased) {
  ResponseFuture future(10, 4, nullptr, 1000, true);
  future.setResponse(newResponse(4));
  future.setAsyncCallBackStatus(ASYNC_CALLBACK_STATUS_RESPONSE);
  future.executeInvokeCallback();  // deletes it: AddressSanitizer reports a leak otherwise
  // The pointer is cleared along with the deletion, so nothing can reach the deleted response
  // through the future.
  EXPECT_EQ(nullptr, future.getCommand());
  future.executeInvokeCallbackException();  // logs only
}

}  // namespace
}  // namespace ostrevia
