// The pull task queue: tasks produced by any thread run on "PullMsgTP" threads in produce
// order, the ring never laps the dispatcher, and close() is final (nothing starts after it,
// running tasks are waited for, waiting producers and the dispatcher are released).
#include "consumer/taskqueue/TaskQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MQClientException.h"
#include "Threads.h"
#include "consumer/taskqueue/ClaimStrategy.h"
#include "consumer/taskqueue/SequenceBarrier.h"
#include "consumer/taskqueue/WaitStrategy.h"

namespace ostrevia {
namespace {

using test::currentThreadName;
using test::eventually;
using test::Gate;

// What the tasks of a test do, bound with TaskBinder as the consumer binds its pulls.
class Recorder {
 public:
  void count(int) { ++counted; }
  void record(int i) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(i);
    names.push_back(currentThreadName());
  }
  void blockOn(Gate* gate) {
    started = true;
    gate->wait();
    finished = true;
  }
  // Waits until `parties` tasks are inside at the same time.
  void meet(int parties) {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    cond.notify_all();
    if (cond.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= parties; })) {
      ++met;
    }
  }
  void throwRuntime(int) { throw std::runtime_error("pull failed"); }
  void throwClient(int) { THROW_MQEXCEPTION(MQClientException, "no broker", -1); }
  void throwInt(int) { throw 42; }

  std::atomic<int> counted{0};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<int> met{0};
  int arrived = 0;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<int> order;
  std::vector<std::string> names;
};

// The consumer's pull task thread: runs the dispatcher until the queue closes.
class Dispatcher {
 public:
  explicit Dispatcher(TaskQueue& queue) : m_queue(queue), m_thread([&queue] { queue.run(); }) {}
  ~Dispatcher() {
    m_queue.close();
    m_thread.join();
  }

 private:
  TaskQueue& m_queue;
  std::thread m_thread;
};

TEST(TaskQueueTest, RunsEveryTaskOnPullThreadsAcrossRingWraps) {
  const std::string callerName = currentThreadName();
  TaskQueue queue(3);
  EXPECT_EQ(currentThreadName(), callerName) << "starting the pool leaves the caller's name alone";
  Recorder recorder;
  Dispatcher dispatcher(queue);

  const int perProducer = 1500;  // 6000 tasks: the ring wraps several times
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < perProducer; ++i) queue.produce(TaskBinder::gen(&Recorder::record, &recorder, i));
    });
  }
  for (std::thread& t : producers) t.join();

  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.order.size() == 4u * perProducer;
  }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (const std::string& name : recorder.names) {
    ASSERT_EQ(name, "PullMsgTP");
  }
  EXPECT_EQ(queue.dispatchedSequence(), 4 * perProducer - 1);
}

TEST(TaskQueueTest, OnePullThreadRunsTasksInProduceOrder) {
  TaskQueue queue(1);
  Recorder recorder;
  Dispatcher dispatcher(queue);
  const int count = 3000;
  for (int i = 0; i < count; ++i) queue.produce(TaskBinder::gen(&Recorder::record, &recorder, i));

  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.order.size() == static_cast<size_t>(count);
  }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(recorder.order[i], i);
  }
}

TEST(TaskQueueTest, TwoTasksRunAtTheSameTimeOnTwoPullThreads) {
  TaskQueue queue(2);
  Recorder recorder;
  Dispatcher dispatcher(queue);
  queue.produce(TaskBinder::gen(&Recorder::meet, &recorder, 2));
  queue.produce(TaskBinder::gen(&Recorder::meet, &recorder, 2));
  EXPECT_TRUE(eventually([&] { return recorder.met.load() == 2; })) << "each task waits until the other runs";
}

TEST(TaskQueueTest, ThrowingTaskIsCaughtAndItsThreadGoesOn) {
  struct Case {
    const char* name;
    void (Recorder::*thrower)(int);
  };
  const Case cases[] = {
      {"std::exception", &Recorder::throwRuntime},
      {"MQClientException", &Recorder::throwClient},
      {"not an exception class", &Recorder::throwInt},
  };
  TaskQueue queue(1);  // one thread: a thread ended by the throw would run nothing more
  Recorder recorder;
  Dispatcher dispatcher(queue);
  int expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue.produce(TaskBinder::gen(c.thrower, &recorder, 0));
    queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
    ++expected;
    EXPECT_TRUE(eventually([&] { return recorder.counted.load() == expected; }));
  }
}

TEST(TaskQueueTest, PlainFunctionTasksRun) {
  struct Hits {
    static void bump(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }
  };
  std::atomic<int> hits{0};
  TaskQueue queue(2);
  Dispatcher dispatcher(queue);
  queue.produce(Task(&Hits::bump, &hits));
  queue.produce(Task(&Task::dumy, nullptr));
  queue.produce(Task());  // no impl: handed on, nothing to run
  queue.produce(Task(&Hits::bump, &hits));
  EXPECT_TRUE(eventually([&] { return hits.load() == 2; }));
}

TEST(TaskQueueTest, ProducerWaitsWhileTheRingIsFullUntilTheDispatcherHandsSlotsOn) {
  TaskQueue queue(1);
  Recorder recorder;
  for (int i = 0; i < disruptorLFQ::RING_SIZE; ++i) {
    queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));  // no dispatcher yet: never waits
  }
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
    produced = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(produced.load()) << "slot 0 has not been handed on yet";
  EXPECT_EQ(recorder.counted.load(), 0);

  {
    Dispatcher dispatcher(queue);
    producer.join();
    EXPECT_TRUE(produced.load());
    EXPECT_TRUE(eventually([&] { return recorder.counted.load() == disruptorLFQ::RING_SIZE + 1; }));
  }
}

TEST(TaskQueueTest, CloseReleasesAProducerWaitingForAFullRing) {
  TaskQueue queue(1);
  Recorder recorder;
  for (int i = 0; i < disruptorLFQ::RING_SIZE; ++i) queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
  std::thread producer([&] { queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.close();
  producer.join();  // hangs here if the producer kept spinning
  EXPECT_FALSE(queue.bTaskQueueStatusOK());
  EXPECT_EQ(recorder.counted.load(), 0);
}

TEST(TaskQueueTest, RunAfterCloseReturnsAtOnce) {
  // The consumer may close its queue before its pull task thread has entered run().
  TaskQueue queue(1);
  Recorder recorder;
  queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
  queue.close();
  std::thread late([&] { queue.run(); });
  late.join();  // hangs here if run() reopened the closed queue
  EXPECT_EQ(recorder.counted.load(), 0);
}

TEST(TaskQueueTest, CloseWaitsForRunningTasksAndQueuedOnesNeverRun) {
  TaskQueue queue(1);
  Recorder recorder;
  Gate gate;
  std::thread dispatcherThread([&] { queue.run(); });
  queue.produce(TaskBinder::gen(&Recorder::blockOn, &recorder, &gate));
  ASSERT_TRUE(eventually([&] { return recorder.started.load(); }));
  for (int i = 0; i < 10; ++i) queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
  ASSERT_TRUE(eventually([&] { return queue.dispatchedSequence() == 10; })) << "all ten are posted to the pool";

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    queue.close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(closed.load()) << "close waits for the running task";
  EXPECT_FALSE(queue.bTaskQueueStatusOK());
  gate.open();
  closer.join();
  EXPECT_TRUE(recorder.finished.load());
  dispatcherThread.join();

  queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
  EXPECT_EQ(recorder.counted.load(), 0) << "posted but not started, or produced after close: never run";
}

TEST(TaskQueueTest, NothingRunsAfterCloseReturnsWhileProducersRace) {
  TaskQueue queue(4);
  Recorder recorder;
  std::thread dispatcherThread([&] { queue.run(); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        queue.produce(TaskBinder::gen(&Recorder::count, &recorder, i));
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return recorder.counted.load() > 1000; }));
  queue.close();
  const int atClose = recorder.counted.load();
  dispatcherThread.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(recorder.counted.load(), atClose);
}

TEST(TaskQueueTest, CloseFromAPullThreadStopsTheQueueWithoutDeadlock) {
  struct Closer {
    void closeQueue(TaskQueue* queue) {
      try {
        queue->close();
      } catch (const std::system_error&) {
        refusedJoin = true;
      }
      done = true;
    }
    std::atomic<bool> refusedJoin{false};
    std::atomic<bool> done{false};
  };
  Closer closer;
  Recorder recorder;
  {
    TaskQueue queue(2);
    std::thread dispatcherThread([&] { queue.run(); });
    queue.produce(TaskBinder::gen(&Closer::closeQueue, &closer, &queue));
    ASSERT_TRUE(eventually([&] { return closer.done.load(); }));
    EXPECT_TRUE(closer.refusedJoin.load()) << "a pull thread cannot join itself";
    EXPECT_FALSE(queue.bTaskQueueStatusOK());
    dispatcherThread.join();
    queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
  }  // destruction joins the remaining pull threads
  EXPECT_EQ(recorder.counted.load(), 0);
}

TEST(TaskQueueTest, ThreadCountBelowOneIsRaisedToOne) {
  for (int count : {0, -3}) {
    SCOPED_TRACE(count);
    TaskQueue queue(count);
    EXPECT_EQ(queue.threadCount(), 1);
    Recorder recorder;
    Dispatcher dispatcher(queue);
    queue.produce(TaskBinder::gen(&Recorder::count, &recorder, 0));
    EXPECT_TRUE(eventually([&] { return recorder.counted.load() == 1; }));
  }
}

// Counts live impls, to show who owns the copies.
class CountingImpl : public ITask_impl {
 public:
  CountingImpl() { ++s_alive; }
  CountingImpl(const CountingImpl&) : ITask_impl() { ++s_alive; }
  ~CountingImpl() override { --s_alive; }
  void run() override { ++s_runs; }
  ITask_impl* fork() override { return new CountingImpl(*this); }

  static std::atomic<int> s_alive;
  static std::atomic<int> s_runs;
};
std::atomic<int> CountingImpl::s_alive{0};
std::atomic<int> CountingImpl::s_runs{0};

TEST(TaskQueueTest, EachCopyOwnsItsImplAndASlotFreesItsCopyWhenReused) {
  CountingImpl::s_runs = 0;
  ASSERT_EQ(CountingImpl::s_alive.load(), 0);
  {
    Task original(new CountingImpl());
    Task copy(original);
    Task assigned;
    assigned = copy;
    assigned = assigned;
    EXPECT_EQ(CountingImpl::s_alive.load(), 3);
    copy.run();
    EXPECT_EQ(CountingImpl::s_runs.load(), 1);
  }
  EXPECT_EQ(CountingImpl::s_alive.load(), 0);

  TaskQueue queue(1);
  Dispatcher dispatcher(queue);
  queue.produce(Task(new CountingImpl()));
  ASSERT_TRUE(eventually([] { return CountingImpl::s_runs.load() == 2; }));
  EXPECT_TRUE(eventually([] { return CountingImpl::s_alive.load() == 1; })) << "the job's copy is gone, the slot's stays";
  for (int i = 0; i < disruptorLFQ::RING_SIZE; ++i) queue.produce(Task(&Task::dumy, nullptr));
  EXPECT_EQ(CountingImpl::s_alive.load(), 0) << "reusing slot 0 deleted its old impl";
}

TEST(TaskQueueTest, SingleThreadedClaimsNeverLapTheGatingSequence) {
  SingleThreadedStrategy claims(4);
  Sequence dispatched;  // -1: nothing handed on
  std::vector<Sequence*> gating{&dispatched};
  for (int64_t expected = 0; expected < 4; ++expected) {
    ASSERT_TRUE(claims.HasAvalaibleCapacity(gating));
    ASSERT_EQ(claims.IncrementAndGet(gating), expected);
  }
  EXPECT_FALSE(claims.HasAvalaibleCapacity(gating)) << "sequence 4 reuses the slot of 0";
  dispatched.set_sequence(0);
  EXPECT_TRUE(claims.HasAvalaibleCapacity(gating));
  EXPECT_EQ(claims.IncrementAndGet(gating), 4);
  EXPECT_EQ(GetMinimumSequence({}), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(CreateClaimStrategy(static_cast<ClaimStrategyOption>(1), 4), nullptr);
  EXPECT_EQ(CreateWaitStrategy(static_cast<WaitStrategyOption>(4)), nullptr);
}

TEST(TaskQueueTest, EveryWaitStrategyTimesOutWakesAndEndsOnAlert) {
  const std::pair<WaitStrategyOption, const char*> options[] = {
      {kBlockingStrategy, "blocking"},
      {kSleepingStrategy, "sleeping"},
      {kYieldingStrategy, "yielding"},
      {kBusySpinStrategy, "busy spin"},
  };
  for (const auto& option : options) {
    SCOPED_TRACE(option.second);
    std::unique_ptr<WaitStrategyInterface> strategy(CreateWaitStrategy(option.first));
    ASSERT_TRUE(strategy != nullptr);
    Sequence cursor(5);
    ProcessingSequenceBarrier barrier(strategy.get(), &cursor, {});

    EXPECT_EQ(barrier.WaitFor(3, 1000), 5) << "already available";
    EXPECT_EQ(barrier.WaitFor(6, 20000), 5) << "time-out answers below the wanted sequence";

    // A publish wakes a waiter.
    std::thread publisher([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cursor.set_sequence(7);
      strategy->SignalAllWhenBlocking();
    });
    EXPECT_EQ(barrier.WaitFor(6), 7);
    publisher.join();

    // An alert ends an unbounded wait: no waiter is left behind a closed queue.
    std::atomic<bool> alerted{false};
    std::thread waiter([&] {
      try {
        barrier.WaitFor(100);
      } catch (const AlertException&) {
        alerted = true;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    barrier.Alert();
    waiter.join();
    EXPECT_TRUE(alerted.load());
    EXPECT_THROW(barrier.WaitFor(100, 1000), AlertException);
    barrier.ClearAlert();
    EXPECT_EQ(barrier.WaitFor(7, 1000), 7);
  }
}

}  // namespace
}  // namespace ostrevia
