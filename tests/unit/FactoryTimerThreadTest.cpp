/*
 * Drives a real timer thread and checks when its periodic, fixed-delay and posted tasks run, and
 * what a throw or a stop does to them. Each test queues work before starting the thread, and the
 * tasks leave counters or lists that the test body polls through eventually. The lists are shared
 * with the timer thread, so both sides take a mutex.
 */
#include "FactoryTimerThread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "TempHomeSuite.h"

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::eventually;

class FactoryTimerThreadTest : public TempHomeSuite {
 protected:
  // Ends the thread while the fixture is whole: threadStarted and threadStopped are declared after
  // timer, so they are destroyed before it.
  void TearDown() override { timer.stopAndJoin(); }
  void start() {
    std::lock_guard<std::mutex> lock(handleMutex);
    timer.start("TimerTest", [this]() { threadStarted = true; }, [this]() { threadStopped = true; });
  }
  // A mutex cannot be copied, so timer works on this very one, which must be built first and
  // outlive it.
  std::mutex handleMutex;
  FactoryTimerThread timer{handleMutex};
  std::atomic<bool> threadStarted{false};
  std::atomic<bool> threadStopped{false};
};

std::string threadName() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

TEST_F(FactoryTimerThreadTest, ThrowingPeriodicTaskKeepsItsScheduleOnTheNamedThread) {
  std::atomic<int> thrown(0);
  std::atomic<int> calm(0);
  std::mutex namesMutex;
  std::vector<std::string> names;
  timer.armPeriodic(1, 5, "failing", [&]() {
    {
      std::lock_guard<std::mutex> lock(namesMutex);
      names.push_back(threadName());
    }
    ++thrown;
    throw std::runtime_error("task failure");
  });
  timer.armPeriodic(1, 5, "calm", [&]() { ++calm; });
  start();
  // A third failing run needs the schedule to survive two throws, and calm shows that another
  // task's schedule does too.
  EXPECT_TRUE(eventually([&]() { return thrown.load() >= 3 && calm.load() >= 3; }));
  EXPECT_TRUE(threadStarted.load());
  std::lock_guard<std::mutex> lock(namesMutex);
  for (const std::string& name : names) EXPECT_EQ(name, "TimerTest");
}

TEST_F(FactoryTimerThreadTest, PeriodicTaskStopsForGoodWhenRunWhileSaysFalse) {
  std::atomic<int> runs(0);
  std::atomic<int> checks(0);
  // Checks 1 and 2 return true and let the task run; check 3 returns false, so runs stays at 2.
  timer.armPeriodic(1, 5, "bounded", [&]() { ++runs; }, [&]() { return ++checks <= 2; });
  start();
  ASSERT_TRUE(eventually([&]() { return checks.load() == 3; }));
  // About ten periods of 5 ms, enough for a timer still armed to push checks past 3.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(checks.load(), 3) << "no expiry after the first false";
}

TEST_F(FactoryTimerThreadTest, FixedDelayCountsFromTheEndOfEachRun) {
  std::mutex startsMutex;
  std::vector<steady_clock::time_point> starts;
  timer.armFixedDelay(20, "slow", [&]() {
    {
      std::lock_guard<std::mutex> lock(startsMutex);
      starts.push_back(steady_clock::now());
    }
    std::this_thread::sleep_for(milliseconds(30));
  });
  start();
  ASSERT_TRUE(eventually([&]() {
    std::lock_guard<std::mutex> lock(startsMutex);
    return starts.size() >= 3;
  }));
  std::lock_guard<std::mutex> lock(startsMutex);
  for (size_t i = 1; i < starts.size(); ++i) {
    // 30 ms of work plus the 20 ms delay puts starts at least 50 ms apart; a slow machine only
    // widens the gap.
    EXPECT_GE(starts[i] - starts[i - 1], milliseconds(50)) << "run " << i << " began before run time plus delay";
  }
}

TEST_F(FactoryTimerThreadTest, PostedTasksRunInOrderAndNeverAfterTheStop) {
  std::mutex orderMutex;
  std::vector<int> order;
  auto record = [&](int n) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(n);
  };
  // Like the factory's, the service always has an armed timer: with none left it would stop.
  timer.armPeriodic(60000, 60000, "idle", []() {});
  timer.post([&]() { record(1); });  // queued before the thread exists
  start();
  timer.post([&]() { record(2); });
  // Both tasks must have run before the stop, or it could overtake the second one.
  ASSERT_TRUE(eventually([&]() {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size() == 2;
  }));
  timer.stopAndJoin();
  EXPECT_TRUE(threadStopped.load());
  timer.post([&]() { record(3); });
  timer.stopAndJoin();  // idempotent
  std::lock_guard<std::mutex> lock(orderMutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace ostrevia
