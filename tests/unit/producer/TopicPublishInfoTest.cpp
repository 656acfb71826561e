/*
 * Exercises how TopicPublishInfo picks the next queue to send to. Queues are added first, then
 * selection walks them from a caller-supplied index, passes over the broker used last and writes
 * back the position it chose. The active variant also passes over queues that were set aside, and
 * a resume call with a given time brings those back. The remaining tests cover the round counter,
 * concurrent use and the cost of having many instances.
 */
#include "producer/TopicPublishInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "TempHome.h"
#include "common/UtilAll.h"

namespace ostrevia {
namespace {

const std::string kTopic = "TopicPublishInfoTest";

MQMessageQueue Q(const std::string& broker, int id) { return MQMessageQueue(kTopic, broker, id); }

// The temporary home is created once for the whole suite, whereas info is new for each test, so
// queues and set-aside marks do not carry over.
class TopicPublishInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  // (a,0), (a,1), (b,0), (b,1) in this order.
  void fillTwoBrokers() {
    info.updateMessageQueueList(Q("a", 0));
    info.updateMessageQueueList(Q("a", 1));
    info.updateMessageQueueList(Q("b", 0));
    info.updateMessageQueueList(Q("b", 1));
  }

  static std::unique_ptr<TempHome> s_home;
  TopicPublishInfo info;
};

std::unique_ptr<TempHome> TopicPublishInfoTest::s_home;

// The index is both input and output: it gives the starting position and returns the one chosen.
// Index 5 over four queues starts at 5 % 4 = 1. With the last broker b and index 2, positions 2
// and 3 are passed over and the walk wraps to 0.
TEST_F(TopicPublishInfoTest, SelectOneMessageQueueFollowsTheIndex) {
  fillTwoBrokers();
  struct Case {
    const char* name;
    std::string lastBroker;
    int index;
    MQMessageQueue expected;
    int expectedIndex;
  } cases[] = {
      {"empty lastmq, index wraps", "", 5, Q("a", 1), 1},
      {"empty lastmq, index 0", "", 0, Q("a", 0), 0},
      {"lastmq on a skips a's queues", "a", 0, Q("b", 0), 2},
      {"lastmq on a from index 3", "a", 3, Q("b", 1), 3},
      {"lastmq on b wraps to a", "b", 2, Q("a", 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MQMessageQueue last;
    if (!c.lastBroker.empty()) {
      last = Q(c.lastBroker, 0);
    }
    int index = c.index;
    MQMessageQueue chosen = info.selectOneMessageQueue(last, index);
    EXPECT_EQ(chosen, c.expected);
    EXPECT_EQ(index, c.expectedIndex);
  }
}

// When each queue belongs to the last broker, plain selection does not fall back to one of them.
// The caller gets a queue with id -1 and must check for it; the index stays as it was.
TEST_F(TopicPublishInfoTest, NoQueueOfAnotherBrokerGivesTheDefaultQueue) {
  info.updateMessageQueueList(Q("a", 0));
  info.updateMessageQueueList(Q("a", 1));
  int index = 1;
  EXPECT_EQ(info.selectOneMessageQueue(Q("a", 0), index).getQueueId(), -1);
  EXPECT_EQ(index, 1);
}

// Both variants answer bad input with the default queue rather than throwing. The negative index
// is left at -1, so a later call with the same variable is refused again.
TEST_F(TopicPublishInfoTest, EmptyListOrNegativeIndexGivesTheDefaultQueue) {
  int index = 0;
  EXPECT_EQ(info.selectOneMessageQueue(MQMessageQueue(), index).getQueueId(), -1);
  EXPECT_EQ(info.selectOneActiveMessageQueue(MQMessageQueue(), index).getQueueId(), -1);
  fillTwoBrokers();
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "active" : "plain");
    int negative = -1;
    MQMessageQueue chosen = active ? info.selectOneActiveMessageQueue(MQMessageQueue(), negative)
                                   : info.selectOneMessageQueue(MQMessageQueue(), negative);
    EXPECT_EQ(chosen.getQueueId(), -1);
    EXPECT_EQ(negative, -1);
  }
}

TEST_F(TopicPublishInfoTest, ActiveSelectionSkipsSetAsideQueues) {
  fillTwoBrokers();
  // Position 2 is (b,0), so the active walk has to move on to position 3 and report that.
  info.updateNonServiceMessageQueue(Q("b", 0), 3000);
  int index = 2;
  EXPECT_EQ(info.selectOneActiveMessageQueue(MQMessageQueue(), index), Q("b", 1));
  EXPECT_EQ(index, 3);

  // lastmq on a: (b,0) is set aside, so (b,1) is the only candidate.
  index = 0;
  EXPECT_EQ(info.selectOneActiveMessageQueue(Q("a", 0), index), Q("b", 1));
  EXPECT_EQ(index, 3);
}

// With all queues set aside, the active variant still returns one, as long as it is on another
// broker than the last. After a send to a, that is (b,0), the first in key order that is not on a.
TEST_F(TopicPublishInfoTest, ActiveSelectionFallsBackOnSetAsideQueueOfAnotherBroker) {
  fillTwoBrokers();
  // Set aside in reverse order: the fallback walks keys, not the order of set-aside.
  info.updateNonServiceMessageQueue(Q("b", 1), 3000);
  info.updateNonServiceMessageQueue(Q("b", 0), 3000);
  info.updateNonServiceMessageQueue(Q("a", 1), 3000);
  info.updateNonServiceMessageQueue(Q("a", 0), 3000);
  int index = 7;
  EXPECT_EQ(info.selectOneActiveMessageQueue(Q("a", 0), index), Q("b", 0));
  EXPECT_EQ(index, 7) << "the fallback must not write the index";

  // Empty lastmq: the first set-aside queue in key order.
  index = 0;
  EXPECT_EQ(info.selectOneActiveMessageQueue(MQMessageQueue(), index), Q("a", 0));
}

// The fallback also respects the last broker: the single queue is set aside and sits on a, so
// nothing qualifies.
TEST_F(TopicPublishInfoTest, ActiveSelectionWithNothingElseGivesTheDefaultQueue) {
  info.updateMessageQueueList(Q("a", 0));
  info.updateNonServiceMessageQueue(Q("a", 0), 3000);
  int index = 0;
  EXPECT_EQ(info.selectOneActiveMessageQueue(Q("a", 0), index).getQueueId(), -1);
}

TEST_F(TopicPublishInfoTest, BrokerNamesEndingInDigitsKeepTheirQueuesApart) {
  // broker-a1/2 and broker-a/12 would share the key "broker-a12" if the parts were joined.
  info.updateMessageQueueList(Q("broker-a1", 2));
  info.updateMessageQueueList(Q("broker-a", 12));
  info.updateNonServiceMessageQueue(Q("broker-a1", 2), 3000);
  EXPECT_FALSE(info.isAvailable(Q("broker-a1", 2)));
  EXPECT_TRUE(info.isAvailable(Q("broker-a", 12)));
  int index = 0;
  EXPECT_EQ(info.selectOneActiveMessageQueue(MQMessageQueue(), index), Q("broker-a", 12));
}

// Incrementing past INT_MAX would be signed overflow, which is undefined behaviour. A selection
// that looks at one queue therefore leaves the counter at 1. Both variants are checked.
TEST_F(TopicPublishInfoTest, CounterResetsAtTheLargestInt) {
  fillTwoBrokers();
  info.setSendWhichQueue(INT_MAX);
  int index = 0;
  info.selectOneMessageQueue(MQMessageQueue(), index);
  EXPECT_EQ(info.getSendWhichQueue(), 1);

  info.setSendWhichQueue(INT_MAX);
  index = 0;
  info.selectOneActiveMessageQueue(MQMessageQueue(), index);
  EXPECT_EQ(info.getSendWhichQueue(), 1);
}

TEST_F(TopicPublishInfoTest, SuccessiveSelectionsAdvanceTheCounter) {
  fillTwoBrokers();
  int index = 0;
  info.selectOneMessageQueue(MQMessageQueue(), index);
  info.selectOneMessageQueue(MQMessageQueue(), index);
  // Each of the two calls accepted the first queue it looked at, so the counter is 2. The next
  // call looks at three queues, giving 2 + 3 = 5.
  EXPECT_EQ(info.getSendWhichQueue(), 2);
  // One increment per round walked: lastmq on a walks (a,0), (a,1), (b,0).
  index = 0;
  info.selectOneMessageQueue(Q("a", 0), index);
  EXPECT_EQ(info.getSendWhichQueue(), 5);
}

TEST_F(TopicPublishInfoTest, SettingAsideTwiceKeepsTheFirstTime) {
  fillTwoBrokers();
  // -1 means the queue is not set aside.
  EXPECT_EQ(info.getNonServiceSince(Q("a", 0)), -1);
  info.updateNonServiceMessageQueue(Q("a", 0), 3000);
  int64_t first = info.getNonServiceSince(Q("a", 0));
  ASSERT_GT(first, 0);
  // Push the clock's reading apart so a refresh would show.
  for (int i = 0; i < 1000 && UtilAll::currentTimeMillis() == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  info.updateNonServiceMessageQueue(Q("a", 0), 3000);
  EXPECT_EQ(info.getNonServiceSince(Q("a", 0)), first);
}

// The limit is inclusive: 300000 ms after being set aside the queue returns, one millisecond
// earlier it does not. The 3000 passed in does not shorten this. Time is handed to the resume
// call, so the test needs no waiting.
TEST_F(TopicPublishInfoTest, ResumeBringsQueuesBackAfterFiveMinutes) {
  fillTwoBrokers();
  info.updateNonServiceMessageQueue(Q("a", 1), 3000);
  int64_t t = info.getNonServiceSince(Q("a", 1));
  struct Case {
    const char* name;
    int64_t now;
    bool available;
  } cases[] = {
      {"one millisecond short", t + 299999, false},
      {"exactly five minutes", t + 300000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    info.resumeNonServiceMessageQueueList(c.now);
    EXPECT_EQ(info.isAvailable(Q("a", 1)), c.available);
  }
  // Back in service, it can be set aside again; the new time decides its return.
  info.updateNonServiceMessageQueue(Q("a", 1), 3000);
  EXPECT_FALSE(info.isAvailable(Q("a", 1)));
  int64_t again = info.getNonServiceSince(Q("a", 1));
  // Equality is allowed because both marks may fall within the same millisecond.
  EXPECT_GE(again, t);
  info.resumeNonServiceMessageQueueList(again + 299999);
  EXPECT_FALSE(info.isAvailable(Q("a", 1)));
  info.resumeNonServiceMessageQueueList(again + 300000);
  EXPECT_TRUE(info.isAvailable(Q("a", 1)));
}

TEST_F(TopicPublishInfoTest, ManyThreadsSelectAndSetAsideSafely) {
  fillTwoBrokers();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    // Odd threads use the active selection, even ones the plain one.
    threads.emplace_back([this, t]() {
      MQMessageQueue last;
      for (int i = 0; i < 2000; ++i) {
        int index = i;
        MQMessageQueue mq = (t % 2) ? info.selectOneActiveMessageQueue(last, index)
                                    : info.selectOneMessageQueue(last, index);
        // The id check keeps the default queue from being set aside when a selection found
        // nothing.
        if (i % 100 == 0 && mq.getQueueId() >= 0) {
          info.updateNonServiceMessageQueue(mq, 3000);
        }
        if (i % 250 == 0) {
          // 400000 ms ahead is beyond the 300000 ms limit, so queues set aside shortly before
          // become available again while other threads are selecting.
          info.resumeNonServiceMessageQueueList(UtilAll::currentTimeMillis() + 400000);
        }
        last = mq;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Setting aside and resuming only change availability; the list keeps its four queues.
  EXPECT_EQ(info.getQueueList().size(), 4u);
}

TEST(TopicPublishInfoLifetimeTest, ThreadsAndDescriptorsDoNotGrowWithTheNumberOfTopics) {
  TempHome home;
  std::vector<std::unique_ptr<TopicPublishInfo>> infos;
  // The baseline is taken with one instance alive, so whatever the first one starts for shared use
  // is already counted. Fifty more must then add no thread and no descriptor.
  infos.emplace_back(new TopicPublishInfo());
  const long threadsWithOne = test::countEntries("/proc/self/task");
  const long descriptorsWithOne = test::countEntries("/proc/self/fd");
  for (int i = 0; i < 50; ++i) {
    infos.emplace_back(new TopicPublishInfo());
    infos.back()->updateMessageQueueList(Q("a", i));
  }
  EXPECT_EQ(test::countEntries("/proc/self/task"), threadsWithOne);
  EXPECT_EQ(test::countEntries("/proc/self/fd"), descriptorsWithOne);
  // Destroyed in any order, with the others' timers still armed.
  infos.erase(infos.begin() + 10, infos.begin() + 20);
  // This removes the instance that was alive at the baseline. The thread count must hold even
  // then, so the shared thread cannot belong to the first instance.
  infos.erase(infos.begin());
  EXPECT_EQ(test::countEntries("/proc/self/task"), threadsWithOne);
}

// Waiting out even one 60 s timer would break the 20 s limit, so all twenty destructors have to
// cancel theirs.
TEST(TopicPublishInfoLifetimeTest, DestructionCancelsTheResumeTimerPromptly) {
  TempHome home;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    TopicPublishInfo info;
    info.updateMessageQueueList(Q("a", 0));
  }
  // Each destructor must stop its 60 s timer instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

}  // namespace
}  // namespace ostrevia
