// The log sink slot: readers (the threads that log) hand a line to the sink under a shared
// lock, setLogSink swaps it under the exclusive one, so once a swap returns the old sink is no
// longer called. s_inSink marks a thread inside the sink: a line it logs there is dropped, and
// a swap from there is refused (it would wait for itself). Locks: docs/THREADS.md, "Logging".
#include "log/LogSinkSlot.h"

#include <atomic>
#include <mutex>
#include <memory>
#include <shared_mutex>

#include "LogSink.h"

namespace ostrevia {

namespace {

std::shared_timed_mutex s_sinkMutex;
std::shared_ptr<const LogSink> s_sink;  // guarded by s_sinkMutex
// Set and read without the lock, so that a process without a sink pays one load per line.
std::atomic<bool> s_hasSink(false);
thread_local bool s_inSink = false;

// The CLogLevel / elogLevel number of a severity (0 trace ... 5 fatal).
int levelOf(int severity) {
  switch (severity) {
    case 5: return 1;
    case 4: return 2;
    case 3: return 3;
    case 2: return 4;
    case 1: return 5;
    default: return 6;
  }
}

}  // namespace

bool setLogSink(LogSink sink) {
  if (s_inSink) return false;
  std::shared_ptr<const LogSink> next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::shared_ptr<const LogSink> previous;  // destroyed after the lock is let go
  std::unique_lock<std::shared_timed_mutex> lock(s_sinkMutex);
  previous.swap(s_sink);
  s_sink = std::move(next);
  s_hasSink.store(static_cast<bool>(s_sink), std::memory_order_release);
  return true;
}

bool hasLogSink() { return s_hasSink.load(std::memory_order_acquire); }

namespace logsink {

bool deliver(int severity, const char* text) {
  if (!s_hasSink.load(std::memory_order_acquire)) return false;
  if (s_inSink) return true;  // logged by the sink itself: dropped, never written to a file
  std::shared_lock<std::shared_timed_mutex> lock(s_sinkMutex);
  if (!s_sink) return false;
  s_inSink = true;
  try {
    (*s_sink)(levelOf(severity), text);
  } catch (...) {
    // A sink that throws loses the line, never the caller.
  }
  s_inSink = false;
  return true;
}

}  // namespace logsink
}  // namespace ostrevia
