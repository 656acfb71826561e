// The pause gate of a push consumer: what it parks, what resume hands back, what closing drops.
#include "consumer/PauseGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "consumer/PullRequest.h"

namespace ostrevia {
namespace {

TEST(PauseGateTest, NothingIsParkedUnlessPaused) {
  PauseGate gate;
  PullRequest request("G");
  request.addPullMsgEvent();
  // An open gate answers false and leaves the request's pull event set, so the caller knows to
  // carry on with the pull itself.
  EXPECT_FALSE(gate.parkPull(&request));
  EXPECT_TRUE(request.hasPullMsgEvent()) << "the chain goes on";
  EXPECT_FALSE(gate.parkConsume([]() {}));
  EXPECT_TRUE(gate.resume().pulls.empty());
}

TEST(PauseGateTest, ParkedPullsEndTheirChainAndComeBackOnceEachAtResume) {
  PauseGate gate;
  EXPECT_TRUE(gate.pause());
  EXPECT_FALSE(gate.pause()) << "already paused";
  PullRequest first("G");
  PullRequest second("G");
  first.addPullMsgEvent();
  EXPECT_TRUE(gate.parkPull(&first));
  EXPECT_FALSE(first.hasPullMsgEvent()) << "a rebalance that regains the queue need not wait for it";
  EXPECT_TRUE(gate.parkPull(&second));
  // The parked pulls behave as a set: parking the first request again still answers true, but the
  // count stays at 2 and resume hands it back once.
  EXPECT_TRUE(gate.parkPull(&first));  // its chain restarted meanwhile and parked again
  EXPECT_EQ(2u, gate.parkedPullCount());
  // The two callbacks add 1 and 10, so the sum shows which of them ran: 11 means each ran once,
  // while 12 or 21 would mean one ran twice.
  int ran = 0;
  EXPECT_TRUE(gate.parkConsume([&]() { ran += 1; }));
  EXPECT_TRUE(gate.parkConsume([&]() { ran += 10; }));

  PauseGate::Parked parked = gate.resume();
  EXPECT_FALSE(gate.isPaused());
  EXPECT_EQ(2u, parked.pulls.size());
  ASSERT_EQ(2u, parked.consumes.size());
  // The gate hands the consume callbacks back without running them; whoever calls resume has to do
  // that.
  for (auto& again : parked.consumes) again();
  EXPECT_EQ(11, ran);
  EXPECT_EQ(0u, gate.parkedPullCount());
  EXPECT_TRUE(gate.resume().pulls.empty()) << "a second resume has nothing";
}

TEST(PauseGateTest, ClosedGateDropsWhatIsParkedAndWhatComesLater) {
  PauseGate gate;
  gate.pause();
  PullRequest request("G");
  gate.parkPull(&request);
  std::atomic<int> ran{0};
  gate.parkConsume([&]() { ++ran; });
  gate.close();
  EXPECT_EQ(0u, gate.parkedPullCount());
  EXPECT_EQ(0u, gate.parkedConsumeCount());
  // The event is set again so that the check below shows a closed gate still clearing it while the
  // pause lasts.
  request.addPullMsgEvent();
  EXPECT_TRUE(gate.parkPull(&request)) << "still paused: the work stops, and is dropped";
  EXPECT_FALSE(request.hasPullMsgEvent());
  EXPECT_TRUE(gate.parkConsume([&]() { ++ran; }));
  PauseGate::Parked parked = gate.resume();
  EXPECT_TRUE(parked.pulls.empty());
  EXPECT_TRUE(parked.consumes.empty());
  EXPECT_EQ(0, ran.load());
}

TEST(PauseGateTest, WorkParkedWhileAResumeRunsIsEitherHandedBackOrNotParked) {
  // Parking checks the flag under the gate's lock: nothing parks after the resume took the
  // parked work, where no one would ever hand it back.
  for (int round = 0; round < 200; ++round) {
    PauseGate gate;
    gate.pause();
    std::atomic<bool> parked{false};
    std::thread parker([&]() { parked = gate.parkConsume([]() {}); });
    PauseGate::Parked back = gate.resume();
    parker.join();
    // If the parker gets in first, it answers true and resume returns one callback. If resume
    // comes first, the parker answers false and both sides are 0. The next check rules out a
    // callback left behind in the gate.
    EXPECT_EQ(parked.load() ? 1u : 0u, back.consumes.size() + gate.parkedConsumeCount());
    EXPECT_EQ(0u, gate.parkedConsumeCount());
  }
}

}  // namespace
}  // namespace ostrevia
