// The process-wide logger: one rotating text log per process under
// $HOME/logs/ostrevia-cpp/, named "<pid>_ostrevia-cpp.log.%N". logAdapter is created on
// first use (HOME is read then) and lives until exit; s_instanceMutex guards its creation.
// Any thread may log; lines are serialised by the file sink's lock. Boost.Log stays in
// Logging.cpp so that this header is cheap to include everywhere.
#ifndef OSTREVIA_LOG_LOGGING_H_
#define OSTREVIA_LOG_LOGGING_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ostrevia {

// The configured level as callers pass it (same numbers as CLogLevel). The fixed
// underlying type lets any int through: unknown values select info.
enum elogLevel : int {
  eLOG_LEVEL_FATAL = 1,
  eLOG_LEVEL_ERROR = 2,
  eLOG_LEVEL_WARN = 3,
  eLOG_LEVEL_INFO = 4,
  eLOG_LEVEL_DEBUG = 5,
  eLOG_LEVEL_TRACE = 6,
};

// Severity of one line; the numbers of boost::log::trivial::severity_level.
enum logSeverity : int {
  SEVERITY_TRACE = 0,
  SEVERITY_DEBUG = 1,
  SEVERITY_INFO = 2,
  SEVERITY_WARNING = 3,
  SEVERITY_ERROR = 4,
  SEVERITY_FATAL = 5,
};

class logAdapter {
 public:
  static constexpr int64_t DEFAULT_MAX_FILE_SIZE = 104857600;     // rotation size, 100 MiB
  static constexpr int64_t DEFAULT_MAX_TOTAL_SIZE = 209715200;    // collected files, 200 MiB
  static constexpr int64_t DEFAULT_MIN_FREE_SPACE = 314572800;    // 300 MiB

  static logAdapter* getLogInstance();

  void setLogLevel(elogLevel logLevel);
  elogLevel getLogLevel() const;

  // fileSizeBytes is in BYTES. The collector keeps at most fileNum * fileSizeBytes bytes of
  // closed files, computed in 64 bits and saturated on overflow; a non-positive count or
  // size is ignored (the limit stays as it was, 200 MiB until first set). Single files
  // still rotate at 100 MiB; the minimum-free-space guard is dropped once this is called.
  void setLogFileNumAndSize(int fileNum, int64_t fileSizeBytes);
  // The collector's limit now in force, bytes.
  int64_t getCollectedSizeLimit() const { return m_collectedSizeLimit.load(); }

  // "$HOME/logs/ostrevia-cpp/" as read when the logger was created.
  const std::string& getLogDirectory() const { return m_logDirectory; }
  // The current file: the pattern with %N resolved by the sink.
  const std::string& getLogFilePattern() const { return m_logFile; }

  // Cheap pre-check so that lines below the threshold are not formatted.
  bool isEnabled(int severity) const { return severity >= m_threshold.load(std::memory_order_relaxed); }

  void log(int severity, const char* text);

  ~logAdapter();

 private:
  logAdapter();
  logAdapter(const logAdapter&) = delete;
  logAdapter& operator=(const logAdapter&) = delete;

  struct Impl;  // Boost.Log core, severity logger and file sink

  std::atomic<int> m_logLevel;
  std::atomic<int> m_threshold;  // the logSeverity the core's filter keeps
  std::atomic<int64_t> m_collectedSizeLimit{DEFAULT_MAX_TOTAL_SIZE};
  std::string m_logDirectory;
  std::string m_logFile;
  std::unique_ptr<Impl> m_impl;

  static std::atomic<logAdapter*> alogInstance;
  static std::mutex m_imtx;  // guards creation of alogInstance
};

class LogUtil {
 public:
  // Formats into 1024 bytes (a longer line is cut to its first 1023) and writes one line.
  // The source line is accepted for the callers' sake and not written.
  static void LogMessage(int severity, int line, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  // Whether a line of that severity would be written: the LOG_ macros ask first, so the
  // arguments of a line below the level (a message described as text, say) are never built.
  static bool isEnabled(int severity) { return logAdapter::getLogInstance()->isEnabled(severity); }
};

}  // namespace ostrevia

#define OSTREVIA_LOG_AT(severity, ...)                                     \
  do {                                                                     \
    if (::ostrevia::LogUtil::isEnabled(severity)) {                        \
      ::ostrevia::LogUtil::LogMessage(severity, __LINE__, __VA_ARGS__);   \
    }                                                                      \
  } while (0)
#define LOG_TRACE(...) OSTREVIA_LOG_AT(::ostrevia::SEVERITY_TRACE, __VA_ARGS__)
#define LOG_DEBUG(...) OSTREVIA_LOG_AT(::ostrevia::SEVERITY_DEBUG, __VA_ARGS__)
#define LOG_INFO(...) OSTREVIA_LOG_AT(::ostrevia::SEVERITY_INFO, __VA_ARGS__)
#define LOG_WARN(...) OSTREVIA_LOG_AT(::ostrevia::SEVERITY_WARNING, __VA_ARGS__)
#define LOG_ERROR(...) OSTREVIA_LOG_AT(::ostrevia::SEVERITY_ERROR, __VA_ARGS__)
#define LOG_FATAL(...) OSTREVIA_LOG_AT(::ostrevia::SEVERITY_FATAL, __VA_ARGS__)

#endif  // OSTREVIA_LOG_LOGGING_H_
