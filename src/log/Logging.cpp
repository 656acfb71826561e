/*
 * Formats log lines and passes them to the installed log sink or, without one, through Boost.Log
 * to a rotating file. A line goes from LogUtil::LogMessage, which checks the level and formats
 * into a stack buffer, to logAdapter::log, which picks the destination. The level is kept both as
 * an atomic threshold for the cheap check and as the Boost core's filter, and the two have to
 * change together. If the file cannot be set up, the adapter still exists and can still feed a log
 * sink.
 */
#include "log/Logging.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <boost/log/support/date_time.hpp>

#include "common/UtilAll.h"
#include "log/LogSinkSlot.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
namespace trivial = boost::log::trivial;

namespace ostrevia {

namespace {
using file_sink = sinks::synchronous_sink<sinks::text_file_backend>;

const int LOG_BUFFER_SIZE = 1024;

// Clamps out-of-range numbers, so -1 becomes trace and 9 becomes fatal. The cast relies on
// logSeverity and Boost's levels sharing their numbers.
trivial::severity_level toBoostSeverity(int severity) {
  if (severity < SEVERITY_TRACE) return trivial::trace;
  if (severity > SEVERITY_FATAL) return trivial::fatal;
  return static_cast<trivial::severity_level>(severity);
}

// The two scales run in opposite directions: level 1 (fatal) maps to severity 5 and level 6
// (trace) to severity 0. Any other number, such as 9, falls back to info.
int thresholdOf(int level) {
  switch (level) {
    case eLOG_LEVEL_FATAL: return SEVERITY_FATAL;
    case eLOG_LEVEL_ERROR: return SEVERITY_ERROR;
    case eLOG_LEVEL_WARN: return SEVERITY_WARNING;
    case eLOG_LEVEL_INFO: return SEVERITY_INFO;
    case eLOG_LEVEL_DEBUG: return SEVERITY_DEBUG;
    case eLOG_LEVEL_TRACE: return SEVERITY_TRACE;
    default: return SEVERITY_INFO;
  }
}
}  // namespace

struct logAdapter::Impl {
  boost::shared_ptr<logging::core> core;
  logging::sources::severity_logger_mt<trivial::severity_level> logger;
  boost::shared_ptr<file_sink> sink;  // null when the log directory could not be set up
};

std::atomic<logAdapter*> logAdapter::alogInstance(nullptr);
std::mutex logAdapter::m_imtx;

// Double-checked creation: the acquire load pairs with the release store, so a thread that sees
// the pointer also sees the finished object. The second load may be relaxed because m_imtx already
// orders it.
logAdapter* logAdapter::getLogInstance() {
  logAdapter* instance = alogInstance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  std::lock_guard<std::mutex> lock(m_imtx);
  instance = alogInstance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    instance = new logAdapter();  // lives until exit: lines may be written from static destructors
    alogInstance.store(instance, std::memory_order_release);
  }
  return instance;
}

logAdapter::logAdapter() : m_logLevel(eLOG_LEVEL_INFO), m_threshold(SEVERITY_INFO), m_impl(new Impl) {
  m_logDirectory = UtilAll::getHomeDirectory() + "/logs/ostrevia-cpp/";
  m_logFile = m_logDirectory + UtilAll::to_string(::getpid()) + "_ostrevia-cpp.log.%N";

  m_impl->core = logging::core::get();
  try {
    boost::filesystem::create_directories(m_logDirectory);

    // A file is closed at midnight or on reaching 100 MiB, whichever comes first. auto_flush
    // pushes out each record as it is written, so a crash does not lose buffered lines.
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = m_logFile, keywords::rotation_size = DEFAULT_MAX_FILE_SIZE,
        keywords::time_based_rotation = sinks::file::rotation_at_time_point(0, 0, 0),
        keywords::auto_flush = true);
    backend->set_file_collector(sinks::file::make_collector(keywords::target = m_logDirectory,
                                                            keywords::max_size = DEFAULT_MAX_TOTAL_SIZE,
                                                            keywords::min_free_space = DEFAULT_MIN_FREE_SPACE));
    // Only this process's "<pid>_..." files match, so other processes' logs are never deleted.
    backend->scan_for_files();

    auto sink = boost::make_shared<file_sink>(backend);
    // "[time](severity):message", built from expressions rather than a parsed format string,
    // so that the library needs no formatter parser (and what that parser links in).
    namespace expr = boost::log::expressions;
    sink->set_formatter(expr::stream << "[" << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S.%f") << "]("
                                     << trivial::severity << "):" << expr::smessage);
    // A full disk or an unwritable file must not turn a log line into an exception.
    sink->set_exception_handler(logging::make_exception_suppressor());
    // Registered only once the formatter and exception handler are in place, since other threads
    // may log through the core as soon as it knows the sink. m_impl->sink is set last, so non-null
    // means registered.
    m_impl->core->add_sink(sink);
    m_impl->sink = sink;
  } catch (const std::exception& e) {
    // Goes to stderr because LogMessage would call getLogInstance, whose mutex this thread already
    // holds during construction.
    std::fprintf(stderr, "ostrevia: cannot log to %s: %s\n", m_logDirectory.c_str(), e.what());
  }

  // Must agree with the initial m_threshold. The common attributes added next supply the
  // "TimeStamp" that the formatter prints.
  m_impl->core->set_filter(trivial::severity >= trivial::info);
  logging::add_common_attributes();
}

logAdapter::~logAdapter() {
  if (m_impl && m_impl->sink) m_impl->core->remove_sink(m_impl->sink);
}

// eLOG_LEVEL_WARN gives threshold 3, which keeps severities 3 to 5. Both copies are updated:
// isEnabled reads m_threshold, and the core's filter guards the file. Lines bound for a log sink
// never reach that filter.
void logAdapter::setLogLevel(elogLevel logLevel) {
  m_logLevel.store((int)logLevel);
  const int threshold = thresholdOf((int)logLevel);
  m_threshold.store(threshold);
  m_impl->core->set_filter(trivial::severity >= toBoostSeverity(threshold));
}

// Returns the number as it was set, even an unknown one for which the threshold fell back to info.
elogLevel logAdapter::getLogLevel() const { return static_cast<elogLevel>(m_logLevel.load()); }

void logAdapter::setLogFileNumAndSize(int fileNum, int64_t fileSizeBytes) {
  if (fileNum <= 0 || fileSizeBytes <= 0) {
    LogUtil::LogMessage(SEVERITY_WARNING, __LINE__, "ignore log file setting num:%d, size:%lld", fileNum,
                        (long long)fileSizeBytes);
    return;
  }
  // Dividing first avoids the overflow it tests for: 3 files of 100 bytes give 300, while 4 files
  // of 2^62 bytes exceed INT64_MAX / 4 and saturate.
  const int64_t maxTotal = fileSizeBytes > INT64_MAX / fileNum ? INT64_MAX : fileSizeBytes * fileNum;
  if (!m_impl->sink) return;
  try {
    auto collector = sinks::file::make_collector(keywords::target = m_logDirectory,
                                                 keywords::max_size = (uintmax_t)maxTotal,
                                                 keywords::min_free_space = 0);
    // locked_backend holds the sink's lock for the whole statement, so no line is written during
    // the swap. The limit is stored afterwards, so a failure leaves the old value reported.
    m_impl->sink->locked_backend()->set_file_collector(collector);
    m_collectedSizeLimit.store(maxTotal);
  } catch (const std::exception& e) {
    LogUtil::LogMessage(SEVERITY_ERROR, __LINE__, "set log file collector failed:%s", e.what());
  }
}

// Does not consult m_threshold: a direct caller's line reaches a log sink at any severity, while
// the file path still applies the core's filter.
void logAdapter::log(int severity, const char* text) {
  // With a sink set the line goes there and no file is opened or written.
  if (logsink::deliver(severity, text)) return;
  try {
    if (!m_impl->core->get_logging_enabled()) return;
    // open_record applies the filter and yields an empty record for a rejected line. The stream
    // buffers its text, so it must be flushed before the record is moved away.
    logging::record rec = m_impl->logger.open_record(keywords::severity = toBoostSeverity(severity));
    if (rec) {
      logging::record_ostream strm(rec);
      strm << text;
      strm.flush();
      m_impl->logger.push_record(boost::move(rec));
    }
  } catch (...) {
    // Logging never fails its caller: background threads log from their catch blocks.
  }
}

void LogUtil::LogMessage(int severity, int /*line*/, const char* format, ...) {
  if (format == nullptr) return;
  logAdapter* adapter = logAdapter::getLogInstance();
  // Needed although the LOG_ macros ask first, because some callers, such as setLogFileNumAndSize,
  // call LogMessage directly.
  if (!adapter->isEnabled(severity)) return;  // skip formatting lines the filter would drop

  char buffer[LOG_BUFFER_SIZE];  // a longer line is cut to its first 1023 bytes
  va_list args;
  va_start(args, format);
  // The result is the length the full line would have had, so 1500 still means success with a cut
  // line; only a negative value is an error.
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (written < 0) return;
  adapter->log(severity, buffer);
}

}  // namespace ostrevia
