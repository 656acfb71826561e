/*
 * Runs a TimerService against the real clock, with tasks that report back through atomics,
 * promises and a locked set. What should happen is polled with eventually(), while what must not
 * happen is checked after a fixed sleep. Tasks run on the service's own thread, so the tests use
 * futures wherever a step has to fall inside or after a run. Thread and descriptor counts are
 * compared with baselines taken earlier in the same test, so the process's other threads and files
 * don't matter.
 */
#include "common/TimerService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "ProcessStats.h"
#include "TempHomeSuite.h"

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using test::countEntries;
using test::eventually;

class TimerServiceTest : public TempHomeSuite {
 protected:
  // A static method hides the base one instead of overriding it, so the base setup has to be
  // called explicitly.
  static void SetUpTestSuite() {
    TempHomeSuite::SetUpTestSuite();
    // A sanitizer's runtime may start a thread of its own at the process's first thread
    // creation: have that happen before any test counts threads.
    std::thread([]() {}).join();
  }
};

long threads() { return countEntries("/proc/self/task"); }
// If listing the directory opens a descriptor, it is counted on both sides of a comparison and
// cancels out.
long descriptors() { return countEntries("/proc/self/fd"); }

TEST_F(TimerServiceTest, RunsUntilCancelledAndNeverAfter) {
  std::shared_ptr<TimerService> service = TimerService::create("TimerTest");
  std::atomic<int> runs(0);
  TimerService::Task task = service->schedule(milliseconds(1), milliseconds(5), [&runs]() { ++runs; });
  ASSERT_TRUE(eventually([&]() { return runs.load() >= 3; })) << "a periodic task runs again and again";
  task.cancel();
  EXPECT_FALSE(task.scheduled());
  // Read after cancel() has returned, so a run that was just ending is already counted. The 50 ms
  // sleep then spans ten 5 ms periods.
  const int atCancel = runs.load();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(runs.load(), atCancel) << "no run after cancel() returned";
}

TEST_F(TimerServiceTest, CancelWaitsForARunInProgress) {
  std::shared_ptr<TimerService> service = TimerService::create("TimerTest");
  std::promise<void> entered;
  std::atomic<bool> finished(false);
  std::atomic<bool> first(true);
  TimerService::Task task = service->schedule(milliseconds(1), milliseconds(1000), [&]() {
    // exchange() returns true to the first run only. A later run must leave here, because a second
    // set_value() on the promise throws.
    if (!first.exchange(false)) return;
    entered.set_value();
    // Long enough that a cancel() which did not wait would return before the run ends.
    std::this_thread::sleep_for(milliseconds(200));
    finished = true;
  });
  // Makes sure the run has begun. Without this wait, cancel() could come before the first run and
  // finished would rightly stay false.
  entered.get_future().wait();
  task.cancel();
  EXPECT_TRUE(finished.load()) << "cancel() returned while the task was still running";
}

TEST_F(TimerServiceTest, ManyTasksShareOneThreadThatEndsWithTheLastHolder) {
  const long threadsBefore = threads();
  const long descriptorsBefore = descriptors();
  std::shared_ptr<TimerService> service = TimerService::create("TimerTest");
  const long threadsWithService = threads();
  // The count is taken before probe is destroyed, so it includes whatever descriptors a first
  // timer needs.
  const long descriptorsWithOneTimer = [&]() {
    TimerService::Task probe = service->schedule(milliseconds(60000), milliseconds(60000), []() {});
    return descriptors();
  }();
  EXPECT_EQ(threadsWithService, threadsBefore + 1);

  std::mutex idsMutex;
  std::set<std::thread::id> ids;
  std::atomic<int> ran(0);
  std::vector<TimerService::Task> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(service->schedule(milliseconds(1), milliseconds(10), [&]() {
      std::lock_guard<std::mutex> lock(idsMutex);
      ids.insert(std::this_thread::get_id());
      ++ran;
    }));
  }
  // The total covers all 50 tasks, an average of two runs each.
  ASSERT_TRUE(eventually([&]() { return ran.load() >= 100; }));
  EXPECT_EQ(threads(), threadsWithService) << "timers add no thread";
  EXPECT_EQ(descriptors(), descriptorsWithOneTimer) << "timers add no descriptor";
  {
    // The tasks are still running and inserting ids, so reading the set needs the lock too.
    std::lock_guard<std::mutex> lock(idsMutex);
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(*ids.begin(), service->threadId());
  }

  // The tasks hold the service: its thread ends only when the last of them and the handle go.
  service.reset();
  EXPECT_EQ(threads(), threadsWithService);
  tasks.clear();
  // Polled, since the thread may need a moment to end. Descriptors are compared only after it has
  // gone.
  EXPECT_TRUE(eventually([&]() { return threads() == threadsBefore; }));
  EXPECT_EQ(descriptors(), descriptorsBefore);
}

TEST_F(TimerServiceTest, ThrowingTaskKeepsItsScheduleAndOthersRun) {
  std::shared_ptr<TimerService> service = TimerService::create("TimerTest");
  std::atomic<int> thrown(0);
  std::atomic<int> calm(0);
  TimerService::Task failing = service->schedule(milliseconds(1), milliseconds(5), [&]() {
    ++thrown;
    throw std::runtime_error("task failure");
  });
  TimerService::Task other = service->schedule(milliseconds(1), milliseconds(5), [&]() { ++calm; });
  // Three throws show that the failing task stays scheduled, and three calm runs that the thread
  // they share survives.
  EXPECT_TRUE(eventually([&]() { return thrown.load() >= 3 && calm.load() >= 3; }));
}

TEST_F(TimerServiceTest, TaskMayCancelItselfFromItsOwnRun) {
  std::shared_ptr<TimerService> service = TimerService::create("TimerTest");
  std::atomic<int> runs(0);
  TimerService::Task task;
  std::promise<void> published;
  std::shared_future<void> taskPublished = published.get_future().share();
  std::promise<void> cancelled;
  task = service->schedule(milliseconds(1), milliseconds(5), [&]() {
    ++runs;
    taskPublished.wait();  // the assignment to task above has happened
    task.cancel();
    cancelled.set_value();
  });
  // Released only after the assignment, otherwise the run could call cancel() on task while this
  // thread is still writing it.
  published.set_value();
  cancelled.get_future().wait();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(task.scheduled());
}

}  // namespace
}  // namespace ostrevia
