// setLogger(logger): the library's log lines handed to a JavaScript logger (any object with
// the methods error, warn, info and debug) instead of the log file.
// The C log sink (include/c/CLogSink.h) runs on library threads: it only queues the line under
// the environment's logger mutex and signals the environment's async handle; the event loop
// drains every queued line per wake-up and calls the logger's method for it, in order. At most
// MAX_PENDING_LINES wait; lines beyond are counted and told as one warn line with the next
// drain. A method that throws drops the logger (files again) with one process warning.
// Process-wide like every log setting: the last setLogger of any environment wins. The logger
// belongs to the environment that set it: its teardown takes the sink away (files again), and
// lines are never handed to another environment's thread.
// Threads: OnLine on any library thread; everything else on the environment's JavaScript
// thread. s_installMutex (Logger.cpp) guards which state holds the sink and is held across
// SetLogSink; each state's mutex guards its queue and drop count (a leaf, taken inside the
// sink's shared lock). Locks: docs/THREADS.md, "Logging".
#ifndef OSTREVIA_BINDING_LOGGER_H_
#define OSTREVIA_BINDING_LOGGER_H_

#include <nan.h>

#include "EnvironmentData.h"

namespace __node_ostrevia__ {

class Logger {
 public:
  static constexpr size_t MAX_PENDING_LINES = 10000;

  static void Init(v8::Local<v8::Object> target, EnvironmentData* env);
  // Teardown: the sink, if this environment's, is taken away (JavaScript may not run).
  static void StopEnvironment(EnvironmentData* env);
  // Cleanup hook: the async handle closes; the state is freed in its close callback.
  static void CloseEnvironment(EnvironmentData* env);
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_LOGGER_H_
