/*
 * Checks which log lines reach an installed sink and what happens when the sink is swapped under
 * load, logs or swaps from inside itself, or throws. The sink is installed through the C function
 * with a context pointer, or through the C++ one with a lambda. Logger and sink are shared by the
 * whole process, so the fixture resets both after each test. HOME must be redirected before the
 * first line is logged, and the file check needs the first test to run first.
 */
#include "LogSink.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "TempHome.h"
#include "c/CLogSink.h"
#include "log/Logging.h"

namespace ostrevia {
namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;

  void add(int level, const char* text) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(level, text);
  }
  std::vector<std::pair<int, std::string>> take() {
    std::lock_guard<std::mutex> lock(mutex);
    // Moving the vector out leaves it empty, so a second take() returns just the lines added since
    // the first.
    return std::move(lines);
  }
};

void recordLine(void* context, int level, const char* text) { static_cast<Recorded*>(context)->add(level, text); }

class LogSinkTest : public ::testing::Test {
 protected:
  // HOME moves before anything logs: the logger reads it once.
  static void SetUpTestSuite() { home(); }
  // Built on the first call, which SetUpTestSuite makes before any test runs.
  static TempHome& home() {
    static TempHome s_home;
    return s_home;
  }
  void TearDown() override {
    // The last two tests leave their sink installed, and the first raises the level, so both are
    // put back here.
    setLogSink(LogSink());
    logAdapter::getLogInstance()->setLogLevel(eLOG_LEVEL_INFO);
  }
  static bool anyLogFile() {
    const std::string dir = home().path() + "/logs/ostrevia-cpp/";
    if (!boost::filesystem::exists(dir)) return false;
    // The underscore matters: without it, process 12 would also match files of process 123.
    const std::string prefix = std::to_string(::getpid()) + "_";
    for (boost::filesystem::directory_iterator it(dir), end; it != end; ++it) {
      if (it->path().filename().string().compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }
};

// Runs first (gtest keeps file order): nothing has opened the log file yet.
TEST_F(LogSinkTest, LinesAtOrAboveTheLevelGoToTheSinkWithTheirLevelsAndNoFileIsWritten) {
  Recorded recorded;
  ASSERT_EQ(OK, SetLogSink(recordLine, &recorded));
  logAdapter::getLogInstance()->setLogLevel(eLOG_LEVEL_DEBUG);
  LOG_TRACE("sink-trace");
  LOG_DEBUG("sink-debug %d", 5);
  LOG_INFO("sink-info");
  LOG_WARN("sink-warn");
  LOG_ERROR("sink-error");
  LOG_FATAL("sink-fatal");
  const std::vector<std::pair<int, std::string>> expected = {
      {E_LOG_LEVEL_DEBUG, "sink-debug 5"}, {E_LOG_LEVEL_INFO, "sink-info"}, {E_LOG_LEVEL_WARN, "sink-warn"},
      {E_LOG_LEVEL_ERROR, "sink-error"},   {E_LOG_LEVEL_FATAL, "sink-fatal"}};
  EXPECT_EQ(expected, recorded.take());
  EXPECT_FALSE(anyLogFile());

  // Restored: lines go to the file again, and the sink hears nothing more.
  ASSERT_EQ(OK, SetLogSink(nullptr, nullptr));
  LOG_INFO("to-the-file");
  EXPECT_TRUE(recorded.take().empty());
  EXPECT_TRUE(anyLogFile());
}

TEST_F(LogSinkTest, AReplacedSinkIsNeverCalledAfterTheSwapReturns) {
  // Threads log all the time while the sink changes; once a swap returns, the old sink's
  // context is dead and any call into it would be caught here.
  std::atomic<bool> stop(false);
  std::atomic<int> lateCalls(0);
  // Lives for one round, while the counter late points to is declared outside the loop and gathers
  // the late calls of all rounds.
  struct Guarded {
    std::atomic<bool> alive{true};
    std::atomic<int>* late;
    std::atomic<int> calls{0};
  };
  std::vector<std::thread> loggers;
  for (int i = 0; i < 4; ++i) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) LOG_INFO("busy line");
    });
  }
  for (int round = 0; round < 200; ++round) {
    Guarded guarded;
    guarded.late = &lateCalls;
    setLogSink([&guarded](int, const char*) {
      if (!guarded.alive.load()) guarded.late->fetch_add(1);
      guarded.calls.fetch_add(1);
    });
    std::this_thread::yield();
    setLogSink(LogSink());
    // Cleared only after the swap has returned, so a logger still inside the old sink at that
    // point would be counted as late.
    guarded.alive.store(false);
  }
  // Must come before the joins, since the loggers loop until they see it.
  stop.store(true);
  for (std::thread& t : loggers) t.join();
  EXPECT_EQ(0, lateCalls.load());
}

TEST_F(LogSinkTest, ASinkThatLogsOrSwapsFromInsideIsRefusedAndLosesNothingElse) {
  int calls = 0;
  bool swapRefused = false;
  int nested = 0;
  setLogSink([&](int, const char* text) {
    ++calls;
    if (std::string(text) == "outer") {
      LOG_WARN("from inside the sink");  // dropped, neither recursive nor written to a file
      swapRefused = !setLogSink(LogSink());
      swapRefused = swapRefused && SetLogSink(nullptr, nullptr) == CALL_FAILED;
      ++nested;
    }
  });
  LOG_INFO("outer");
  LOG_INFO("after");
  // Two calls, for "outer" and "after": the line logged from inside was dropped, not queued for
  // later.
  EXPECT_EQ(2, calls);
  EXPECT_EQ(1, nested);
  EXPECT_TRUE(swapRefused);
  EXPECT_TRUE(hasLogSink());
}

TEST_F(LogSinkTest, ASinkThatThrowsLosesTheLineNotTheCaller) {
  int calls = 0;
  setLogSink([&calls](int, const char*) {
    ++calls;
    throw std::runtime_error("sink failed");
  });
  EXPECT_NO_THROW(LOG_ERROR("first"));
  EXPECT_NO_THROW(LOG_ERROR("second"));
  // The second call shows that a throw does not remove the sink.
  EXPECT_EQ(2, calls);
}

}  // namespace
}  // namespace ostrevia
