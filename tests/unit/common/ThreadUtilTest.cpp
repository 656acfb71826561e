// Thread lifecycles: names the threads carry and leave on their creator, the join that detaches
// or refuses the calling thread, and how an I/O service's threads stop (what still runs, what
// never does) without a stop from inside the pool waiting on itself.
#include "common/ThreadUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "Eventually.h"
#include "Threads.h"
#include "common/UtilAll.h"

namespace ostrevia {
namespace {

using test::currentThreadName;
using test::eventually;
using test::Gate;
using test::ScopedThreadName;

// The kernel keeps 15 characters of a thread name.
std::string processThreadName() { return UtilAll::getProcessName().substr(0, 15); }

// Opens the gate a little later, on a thread of its own: time for the test thread to start
// waiting in a join first (not an assertion; the outcome must hold either way).
std::thread openLater(Gate& gate) {
  return std::thread([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open();
  });
}

// Names the pool's threads report from inside a job, one job per thread (each waits for all).
std::multiset<std::string> namesInPool(IoServiceThreads& pool, int threads) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable cond;
    std::multiset<std::string> names;
  };
  auto seen = std::make_shared<Seen>();  // the jobs may still be leaving when this returns
  const auto all = [seen, threads] { return static_cast<int>(seen->names.size()) == threads; };
  for (int i = 0; i < threads; ++i) {
    boost::asio::post(pool.service(), [seen, all] {
      std::unique_lock<std::mutex> lock(seen->mutex);
      seen->names.insert(currentThreadName());
      seen->cond.notify_all();
      seen->cond.wait_for(lock, std::chrono::seconds(10), all);
    });
  }
  std::unique_lock<std::mutex> lock(seen->mutex);
  seen->cond.wait_for(lock, std::chrono::seconds(10), all);
  return seen->names;
}

TEST(ThreadUtilTest, NamedThreadNamesItselfAndTheCreatorKeepsItsName) {
  ScopedThreadName caller("creator");
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"networkRead", "networkRead"},
      {"", "creator"},  // inherits the creator's name
      {"AVeryLongThreadName", "AVeryLongThreadName"},  // of which the kernel keeps 15
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    std::thread thread = startNamedThread(c.name, [&seen] { seen = currentThreadName(); });
    thread.join();
    EXPECT_EQ(std::string(c.expected).substr(0, 15), seen);
    EXPECT_EQ("creator", currentThreadName());
  }
}

TEST(ThreadUtilTest, JoinOrDetachJoinsAnotherThreadAndDetachesTheCallingOne) {
  std::atomic<bool> finished{false};
  std::thread other([&finished] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  EXPECT_TRUE(joinOrDetach(other));
  EXPECT_TRUE(finished.load()) << "joined: the thread had ended";
  EXPECT_FALSE(other.joinable());
  EXPECT_TRUE(joinOrDetach(other)) << "nothing left to join";

  // A thread that stops its own owner: joining itself would raise, so it is detached.
  std::thread self;
  std::mutex mutex;
  std::atomic<int> result{-1};
  {
    std::lock_guard<std::mutex> lock(mutex);
    self = std::thread([&] {
      std::lock_guard<std::mutex> inner(mutex);  // until `self` holds this thread
      result = joinOrDetach(self) ? 1 : 0;
    });
  }
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(0, result.load());
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_FALSE(self.joinable());
}

TEST(ThreadUtilTest, PoolThreadsInheritTheNameAndTheCreatorGetsTheProcessNameBack) {
  ScopedThreadName caller("creator");
  IoServiceThreads pool;
  pool.startPoolInheritingName("ConsumeTP", 3);
  EXPECT_EQ(processThreadName(), currentThreadName()) << "the creator takes the process name back";
  EXPECT_EQ(3u, pool.startedThreads());
  EXPECT_EQ(std::multiset<std::string>({"ConsumeTP", "ConsumeTP", "ConsumeTP"}), namesInPool(pool, 3));
}

TEST(ThreadUtilTest, SelfNamingPoolLeavesTheCreatorsName) {
  ScopedThreadName caller("creator");
  IoServiceThreads pool;
  pool.startPool("PullMsgTP", 2);
  EXPECT_EQ("creator", currentThreadName());
  EXPECT_EQ(std::multiset<std::string>({"PullMsgTP", "PullMsgTP"}), namesInPool(pool, 2));
}

TEST(ThreadUtilTest, PoolOfNoneOrFewerStartsOneThread) {
  for (int count : {0, -2}) {
    SCOPED_TRACE(count);
    IoServiceThreads inherited;
    inherited.startPoolInheritingName("oderlyConsumeTP", count);
    EXPECT_EQ(1u, inherited.startedThreads());
    IoServiceThreads named;
    named.startPool("networkTP", count);
    EXPECT_EQ(1u, named.startedThreads());
    EXPECT_EQ(std::multiset<std::string>({"networkTP"}), namesInPool(named, 1));
  }
}

TEST(ThreadUtilTest, StopAndTheDestructorLetTheRunningJobFinishAndDropQueuedOnes) {
  for (bool byDestructor : {false, true}) {
    SCOPED_TRACE(byDestructor ? "destructor" : "stop, then join");
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> queuedRan{false};
    {
      IoServiceThreads pool;
      pool.startPool("stopTest", 1);
      // The one thread is busy with this job until the service is stopped.
      boost::asio::post(pool.service(), [&] {
        started = true;
        eventually([&] { return pool.service().stopped(); });
        finished = true;
      });
      boost::asio::post(pool.service(), [&] { queuedRan = true; });
      ASSERT_TRUE(eventually([&] { return started.load(); }));
      if (!byDestructor) {
        pool.stop();
        EXPECT_TRUE(pool.join());
        EXPECT_TRUE(finished.load()) << "join waits for the running job";
      }
    }
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(queuedRan.load()) << "a job queued behind the stop never runs";
  }
}

TEST(ThreadUtilTest, ReleaseRunsWhatIsQueuedThenTheThreadsEnd) {
  IoServiceThreads pool;
  Gate gate;
  std::atomic<int> ran{0};
  boost::asio::post(pool.service(), [&] { gate.wait(); });
  for (int i = 0; i < 5; ++i) {
    boost::asio::post(pool.service(), [&] { ++ran; });
  }
  pool.startThread("releaseTest");
  pool.release();
  gate.open();
  EXPECT_TRUE(pool.join());
  EXPECT_EQ(5, ran.load());
}

TEST(ThreadUtilTest, StartThreadRunsItsBodyOnATrackedThread) {
  IoServiceThreads pool;
  std::atomic<bool> inPool{false};
  std::thread::id seen;
  std::mutex mutex;
  const std::thread::id id = pool.startThread("bodyTest", [&] {
    inPool = pool.isPoolThread();
    std::lock_guard<std::mutex> lock(mutex);
    seen = std::this_thread::get_id();
  });
  EXPECT_TRUE(pool.join());
  EXPECT_TRUE(inPool.load());
  EXPECT_EQ(id, seen);
  EXPECT_FALSE(pool.isPoolThread());
  EXPECT_EQ(1u, pool.startedThreads()) << "joined threads still count";
}

TEST(ThreadUtilTest, StopFromAPoolThreadDetachesItOrIsRefused) {
  struct Outcome {
    std::atomic<int> joined{-1};  // join's result on the pool thread
    std::atomic<bool> refused{false};
    std::atomic<bool> done{false};
    std::atomic<int> exited{0};  // threads that left the run loop
  };
  {
    // DETACH: the job's own thread is let go and ends when the job returns.
    IoServiceThreads pool;
    Outcome outcome;
    for (int i = 0; i < 2; ++i) {
      pool.startThread("detachTest", [&] {
        pool.service().run();
        ++outcome.exited;
      });
    }
    boost::asio::post(pool.service(), [&] {
      pool.stop();
      outcome.joined = pool.join() ? 1 : 0;
      outcome.done = true;
    });
    ASSERT_TRUE(eventually([&] { return outcome.done.load(); }));
    EXPECT_EQ(0, outcome.joined.load());
    EXPECT_TRUE(pool.join()) << "the other thread was joined by the pool thread already";
    // The detached thread cannot be joined: wait until it has left the service.
    ASSERT_TRUE(eventually([&] { return outcome.exited.load() == 2; }));
  }
  {
    // REFUSE: nothing is joined there; a join from elsewhere (here the destructor) does it.
    IoServiceThreads pool;
    pool.startPool("refuseTest", 2);
    Outcome outcome;
    boost::asio::post(pool.service(), [&] {
      pool.stop();
      try {
        pool.join(IoServiceThreads::SelfJoin::REFUSE);
      } catch (const std::system_error& e) {
        outcome.refused = e.code() == std::errc::resource_deadlock_would_occur;
      }
      outcome.done = true;
    });
    ASSERT_TRUE(eventually([&] { return outcome.done.load(); }));
    EXPECT_TRUE(outcome.refused.load());
    EXPECT_TRUE(pool.join(IoServiceThreads::SelfJoin::REFUSE)) << "the handles were left for this join";
  }
}

TEST(ThreadUtilTest, APoolThreadStoppingWhileAnotherThreadJoinsDoesNotWaitForIt) {
  // The shutdown thread joins the pool while a job (a listener that shuts its consumer down)
  // stops the same pool: the job must return, or each waits for the other for good.
  IoServiceThreads pool;
  std::atomic<bool> exited{false};
  pool.startThread("joinRace", [&] {
    pool.service().run();
    exited = true;
  });
  Gate gate;
  std::atomic<bool> jobStarted{false};
  std::atomic<bool> jobDone{false};
  boost::asio::post(pool.service(), [&] {
    jobStarted = true;
    gate.wait();
    pool.stop();
    pool.join();
    jobDone = true;
  });
  ASSERT_TRUE(eventually([&] { return jobStarted.load(); }));
  pool.stop();
  std::atomic<bool> joinerDone{false};
  std::thread joiner([&] {
    pool.join();
    joinerDone = true;
  });
  std::thread opener = openLater(gate);  // the joiner most likely takes the handles first
  EXPECT_TRUE(eventually([&] { return jobDone.load() && joinerDone.load(); }));
  joiner.join();
  opener.join();
  // Should the job have joined first, its thread detached itself: let it leave the service.
  ASSERT_TRUE(eventually([&] { return exited.load(); }));
}

TEST(ThreadUtilTest, DetachedThreadRunsItsWork) {
  std::atomic<bool> ran{false};
  runOnDetachedThread([&ran] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

}  // namespace
}  // namespace ostrevia
