// The C form of the log sink: a function and its context in place of a std::function.
#include "c/CLogSink.h"

#include "LogSink.h"
#include "MQClientException.h"
#include "extern/CLastError.h"

using ostrevia::cinterface::guardedStatus;

int SetLogSink(CLogSinkCallback sink, void* context) {
  return guardedStatus([&]() {
    ostrevia::LogSink wrapped;
    if (sink != nullptr) {
      wrapped = [sink, context](int level, const char* text) { sink(context, level, text); };
    }
    if (!ostrevia::setLogSink(std::move(wrapped))) {
      THROW_MQEXCEPTION(ostrevia::MQClientException, "the log sink cannot be replaced from inside a sink", -1);
    }
    return static_cast<int>(OK);
  });
}
