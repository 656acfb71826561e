/*
 * Checks that callers missing the same topic share one lookup: the first leads and runs the
 * function it passed, while the others wait for its end or their own deadline and receive its
 * failure text. The tests hold a leader inside its function with a pair of promises, bring in more
 * callers, then release it and join the threads before reading results. The last test does the
 * same with joinAsync, where a handler replaces the waiting thread and a Finish callback ends the
 * lookup.
 */
#include "RouteLookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Deadlines are absolute, so the time starts counting when this is called, not when the lookup
// begins.
RouteLookup::Deadline in(milliseconds ms) { return steady_clock::now() + ms; }

// A leader's lookup that runs until the test lets it go.
struct HeldLookup {
  // Both promises can be set only once, so one HeldLookup serves a single lookup.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below release, whose future it takes while the struct is being initialised.
  std::shared_future<void> released{release.get_future().share()};
  // Starts the lookup of topic on a thread of its own and returns once it runs; it ends with
  // text as its failure when released.
  std::thread lead(RouteLookup& lookups, const std::string& topic, const std::string& text) {
    // topic and text are copied because the thread outlives this call; lookups and this object are
    // not, so the caller must join the thread before either goes.
    std::thread leader([this, &lookups, topic, text]() {
      lookups.join(topic, in(milliseconds(60000)), [&](std::string& failure) {
        entered.set_value();
        released.wait();
        failure = text;
      });
    });
    // Without this wait the test's next join could arrive first and become the leader itself.
    entered.get_future().wait();
    return leader;
  }
};

TEST(RouteLookupTest, LeaderReturnsItsOwnFailureAndEachLookupStartsAfresh) {
  RouteLookup lookups;
  int runs = 0;
  auto failing = [&](std::string& failure) {
    ++runs;
    failure = "name server silent";
  };
  EXPECT_EQ(lookups.join("t", in(milliseconds(1000)), failing), "name server silent");
  EXPECT_EQ(lookups.join("t", in(milliseconds(1000)), failing), "name server silent");
  EXPECT_EQ(runs, 2) << "a lookup that ended is not joined by the next miss";
  // A synchronous leader gets its string back as it left it, here empty, and not the default text
  // that others are given.
  EXPECT_EQ(lookups.join("t", in(milliseconds(1000)), [](std::string&) {}), "")
      << "a leader that says nothing gets nothing";
}

TEST(RouteLookupTest, WaiterGivesUpAtItsDeadlineAndOtherTopicsLeadTheirOwn) {
  RouteLookup lookups;
  HeldLookup held;
  std::thread leader = held.lead(lookups, "t", "late answer");

  std::atomic<bool> waiterLed(false);
  // The leader stays held until release is set, so only the 50 ms deadline can end this call.
  std::string why = lookups.join("t", in(milliseconds(50)), [&](std::string&) { waiterLed = true; });
  EXPECT_FALSE(waiterLed.load()) << "a second caller for the topic must not ask again";
  EXPECT_EQ(why, "route lookup of topic t not answered within the send's deadline");

  std::atomic<bool> otherLed(false);
  EXPECT_EQ(lookups.join("u", in(milliseconds(1000)), [&](std::string& failure) {
    otherLed = true;
    failure = "u failed";
  }), "u failed");
  EXPECT_TRUE(otherLed.load()) << "a lookup of another topic runs while the first is held";

  held.release.set_value();
  leader.join();
}

TEST(RouteLookupTest, WaitersGetTheLeadersFailureText) {
  RouteLookup lookups;
  HeldLookup held;
  std::thread leader = held.lead(lookups, "t", "no route of t");
  std::atomic<int> waitersLed(0);
  std::string whys[3];
  std::thread waiters[3];
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop goes on changing it; each thread writes its own
    // element of whys, which is read only after the joins.
    waiters[i] = std::thread([&, i]() {
      whys[i] = lookups.join("t", in(milliseconds(60000)), [&](std::string&) { ++waitersLed; });
    });
  }
  // The waiters only need to be scheduled meanwhile; the leader is held this long at most.
  std::this_thread::sleep_for(milliseconds(1000));
  // A waiter that reached join only after this lookup ended would lead its own and raise
  // waitersLed, hence the long sleep before it.
  held.release.set_value();
  leader.join();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(waitersLed.load(), 0) << "concurrent callers share the one lookup";
  for (const std::string& why : whys) EXPECT_EQ(why, "no route of t");
}

TEST(RouteLookupTest, LeaderThatThrowsLetsWaitersGoWithTheDefaultText) {
  RouteLookup lookups;
  std::promise<void> entered;
  std::promise<void> release;
  std::thread leader([&]() {
    // Shows that join passes the exception on to the leader's caller, and catches it here, since
    // one escaping a thread's function terminates the process.
    EXPECT_THROW(lookups.join("t", in(milliseconds(60000)),
                              [&](std::string&) {
                                entered.set_value();
                                release.get_future().wait();
                                throw std::runtime_error("lookup failed");
                              }),
                 std::runtime_error);
  });
  entered.get_future().wait();
  std::string why;
  std::thread waiter([&]() { why = lookups.join("t", in(milliseconds(60000)), [](std::string&) {}); });
  std::this_thread::sleep_for(milliseconds(1000));
  release.set_value();
  leader.join();
  waiter.join();
  // Waiters get the default text with the topic filled in, not the exception's own "lookup
  // failed".
  EXPECT_EQ(why, "route lookup of topic t failed");
  bool led = false;
  lookups.join("t", in(milliseconds(1000)), [&](std::string&) { led = true; });
  EXPECT_TRUE(led) << "after a thrown lookup the next miss leads a new one";
}

TEST(RouteLookupTest, HandlersJoinALookupWithoutWaitingWhoeverLeadsIt) {
  RouteLookup lookups;
  // A synchronous leader: the handler joined meanwhile is told its end, on its thread.
  HeldLookup held;
  std::thread leader = held.lead(lookups, "t", "sync answer");
  std::string told;
  std::thread::id toldOn;
  bool started = false;
  lookups.joinAsync("t", [&](RouteLookup::Finish) { started = true; },
                    [&](const std::string& why) {
                      told = why;
                      toldOn = std::this_thread::get_id();
                    });
  EXPECT_FALSE(started) << "joined the lookup under way";
  EXPECT_EQ("", told);
  // Taken before the join, after which the thread object no longer holds an id.
  const std::thread::id leaderId = leader.get_id();
  held.release.set_value();
  leader.join();
  EXPECT_EQ("sync answer", told);
  EXPECT_EQ(leaderId, toldOn);

  // A leader without waiting: a synchronous waiter and a second handler hear its one end.
  RouteLookup::Finish finish;
  int handled = 0;
  // Storing f keeps the lookup open after joinAsync returns; it ends when the test calls finish.
  lookups.joinAsync("t", [&](RouteLookup::Finish f) { finish = f; }, [&](const std::string&) { ++handled; });
  lookups.joinAsync("t", [&](RouteLookup::Finish) { ADD_FAILURE() << "second leader"; },
                    [&](const std::string& why) {
                      ++handled;
                      told = why;
                    });
  ASSERT_TRUE(static_cast<bool>(finish));
  std::string waited;
  std::thread waiter([&]() { waited = lookups.join("t", in(milliseconds(60000)), [](std::string&) {}); });
  // Time for the waiter to join; arriving after finish, it would lead a new lookup and get an
  // empty string.
  std::this_thread::sleep_for(milliseconds(100));
  finish("async answer");
  waiter.join();
  finish("a second end");  // ignored
  // One call for each of the two handlers; a second end that was not ignored would raise the count
  // or change told.
  EXPECT_EQ(2, handled);
  EXPECT_EQ("async answer", told);
  EXPECT_EQ("async answer", waited);

  bool led = false;
  // Here the lookup ends inside its own start function, and the empty text reaches the handler as
  // the default one.
  lookups.joinAsync("t", [&](RouteLookup::Finish f) {
    led = true;
    f(std::string());
  }, [&](const std::string& why) { told = why; });
  EXPECT_TRUE(led) << "an ended lookup is not joined";
  EXPECT_EQ("route lookup of topic t failed", told) << "a leader that says nothing gets the default text";
}

}  // namespace
}  // namespace ostrevia
