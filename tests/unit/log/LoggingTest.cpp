/*
 * Logs through the LOG_ macros into a real file under a temporary home, then reads that file back
 * to check format, filtering, truncation and concurrent use. The tests share one logger and one
 * file, so each searches for text of its own and the level is put back to info around each test.
 * Lines are looked for right after logging, which requires a line to have reached the file when
 * its macro returns.
 */
#include "log/Logging.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "TempHome.h"

namespace ostrevia {
namespace {

class LoggingTest : public ::testing::Test {
 protected:
  // The logger reads HOME once, at its first line, so HOME moves before anything logs.
  static void SetUpTestSuite() { home(); }

  // Built on the first call and kept until the process exits, so the path stays valid for all the
  // helpers, whatever order they run in.
  static TempHome& home() {
    static TempHome s_home;
    return s_home;
  }

  // The level belongs to the shared logger and outlives a fixture object. LevelTable, for
  // instance, ends at -1.
  void SetUp() override { logAdapter::getLogInstance()->setLogLevel(eLOG_LEVEL_INFO); }
  void TearDown() override { logAdapter::getLogInstance()->setLogLevel(eLOG_LEVEL_INFO); }

  static std::string logDirectory() { return home().path() + "/logs/ostrevia-cpp/"; }

  // Only the file ending in .0 is read, so the helpers would not find a line that went to a file
  // with another index.
  static std::string logFile() {
    return logDirectory() + std::to_string(::getpid()) + "_ostrevia-cpp.log.0";
  }

  // Opens the file anew on each call and so sees what was logged since the last one. If the file
  // does not exist, the result is empty.
  static std::vector<std::string> logLines() {
    std::ifstream in(logFile());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // The message parts of the lines whose message starts with the marker.
  static std::vector<std::string> messagesWith(const std::string& marker) {
    std::vector<std::string> found;
    for (const std::string& line : logLines()) {
      // The first "):" closes the severity, and the message starts two characters later. In
      // "(info):abc" it is found at 5, so the message begins at 7. A later "):" inside the message
      // does no harm.
      const std::string::size_type at = line.find("):");
      if (at != std::string::npos && line.compare(at + 2, marker.size(), marker) == 0) {
        found.push_back(line.substr(at + 2));
      }
    }
    return found;
  }
};

TEST_F(LoggingTest, LinesLandInThePerProcessFileWithTheFormat) {
  LOG_INFO("format-check %d %s", 42, "ok");

  EXPECT_EQ(logDirectory(), logAdapter::getLogInstance()->getLogDirectory());
  ASSERT_TRUE(boost::filesystem::exists(logFile()));
  for (const auto& entry : boost::filesystem::directory_iterator(logDirectory())) {
    // Finding the text at position 0 means the name starts with it, so a file with another prefix
    // in this directory fails the test.
    EXPECT_EQ(0u, entry.path().filename().string().find(std::to_string(::getpid()) + "_ostrevia-cpp.log."));
  }

  const std::regex format(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+\]\(info\):format-check 42 ok)");
  int matching = 0;
  // regex_match must cover the whole line, so extra text before the bracket or after the message
  // is not counted.
  for (const std::string& line : logLines()) {
    if (std::regex_match(line, format)) ++matching;
  }
  EXPECT_EQ(1, matching);
}

TEST_F(LoggingTest, DefaultLevelKeepsInfoAndDropsDebug) {
  EXPECT_EQ(eLOG_LEVEL_INFO, logAdapter::getLogInstance()->getLogLevel());
  LOG_DEBUG("default-level debug");
  LOG_INFO("default-level info");
  LOG_WARN("default-level warn");
  EXPECT_TRUE(messagesWith("default-level debug").empty());
  EXPECT_EQ(1u, messagesWith("default-level info").size());
  EXPECT_EQ(1u, messagesWith("default-level warn").size());
}

TEST_F(LoggingTest, LevelTable) {
  struct Case {
    int level;
    // Levels run opposite to severities: raising the level from 1 to 6 lowers this bound from
    // fatal to trace. Numbers outside that range filter like info.
    int lowestKept;  // logSeverity
  };
  const std::vector<Case> cases = {
      {1, SEVERITY_FATAL}, {2, SEVERITY_ERROR}, {3, SEVERITY_WARNING}, {4, SEVERITY_INFO},
      {5, SEVERITY_DEBUG}, {6, SEVERITY_TRACE}, {9, SEVERITY_INFO},    {0, SEVERITY_INFO},
      {-1, SEVERITY_INFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    logAdapter::getLogInstance()->setLogLevel(static_cast<elogLevel>(c.level));
    // Values out of range are read back as given, even though filtering treats them as info.
    EXPECT_EQ(c.level, (int)logAdapter::getLogInstance()->getLogLevel());
    // The number keeps the lines of one round apart from those of earlier rounds in the same file.
    const std::string marker = "table " + std::to_string(c.level) + " ";
    LOG_TRACE("%ssev0", marker.c_str());
    LOG_DEBUG("%ssev1", marker.c_str());
    LOG_INFO("%ssev2", marker.c_str());
    LOG_WARN("%ssev3", marker.c_str());
    LOG_ERROR("%ssev4", marker.c_str());
    LOG_FATAL("%ssev5", marker.c_str());
    for (int severity = SEVERITY_TRACE; severity <= SEVERITY_FATAL; ++severity) {
      SCOPED_TRACE(severity);
      // The digits in the messages must equal the SEVERITY_ values. At level 3 the bound is
      // warning, so sev3 to sev5 are expected once and sev0 to sev2 not at all.
      const size_t expected = severity >= c.lowestKept ? 1 : 0;
      EXPECT_EQ(expected, messagesWith(marker + "sev" + std::to_string(severity)).size());
    }
  }
}

TEST_F(LoggingTest, SeverityNamesInTheFile) {
  logAdapter::getLogInstance()->setLogLevel(eLOG_LEVEL_TRACE);
  LOG_TRACE("names");
  LOG_DEBUG("names");
  LOG_INFO("names");
  LOG_WARN("names");
  LOG_ERROR("names");
  LOG_FATAL("names");
  std::vector<std::string> names;
  for (const std::string& line : logLines()) {
    const std::string::size_type open = line.find("](");
    const std::string::size_type close = line.find("):names");
    // The 2 skips the "](" in front of the name. In "](info):names" open is 0 and close is 6,
    // which leaves four characters.
    if (open != std::string::npos && close != std::string::npos) names.push_back(line.substr(open + 2, close - open - 2));
  }
  EXPECT_EQ((std::vector<std::string>{"trace", "debug", "info", "warning", "error", "fatal"}), names);
}

TEST_F(LoggingTest, LongMessageIsCutTo1023Bytes) {
  // Each added digit is its own position modulo 10, so a gap or shift would show. The text grows
  // by one byte at a time to exactly 2000, of which 977 are cut.
  std::string text = "long-line:";
  while (text.size() < 2000) text += std::to_string(text.size() % 10);
  LOG_INFO("%s", text.c_str());
  const std::vector<std::string> found = messagesWith("long-line:");
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(text.substr(0, 1023), found[0]);
}

TEST_F(LoggingTest, FileSettingsAcceptLargeAndNonPositiveValues) {
  logAdapter* adapter = logAdapter::getLogInstance();
  adapter->setLogFileNumAndSize(3, 104857600);          // what the binding passes by default
  adapter->setLogFileNumAndSize(INT_MAX, INT64_MAX);    // saturates instead of overflowing
  adapter->setLogFileNumAndSize(1000, 4294967296LL);    // beyond 32 bits
  adapter->setLogFileNumAndSize(0, 104857600);          // ignored
  adapter->setLogFileNumAndSize(3, -1);                 // ignored
  // The setters are judged only by this: logging still works after them.
  LOG_INFO("after file settings");
  EXPECT_EQ(1u, messagesWith("after file settings").size());
}

TEST_F(LoggingTest, ConcurrentLinesStayWhole) {
  const int threads = 8;
  const int perThread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    workers.emplace_back([t] {
      for (int i = 0; i < perThread; ++i) LOG_INFO("concurrent t%d i%d end", t, i);
    });
  }
  // All 1600 lines must have been logged before the file is read.
  for (auto& w : workers) w.join();

  const std::regex whole(R"(concurrent t\d+ i\d+ end)");
  const std::vector<std::string> found = messagesWith("concurrent ");
  // A line that lost its beginning lowers the count; one damaged further on fails the pattern
  // below.
  EXPECT_EQ((size_t)(threads * perThread), found.size());
  for (const std::string& message : found) EXPECT_TRUE(std::regex_match(message, whole)) << message;
}

TEST_F(LoggingTest, OneInstancePerProcess) {
  std::vector<logAdapter*> seen(8, nullptr);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
    workers.emplace_back([&seen, i] { seen[i] = logAdapter::getLogInstance(); });
  }
  for (auto& w : workers) w.join();
  for (logAdapter* p : seen) EXPECT_EQ(logAdapter::getLogInstance(), p);
}

}  // namespace
}  // namespace ostrevia
