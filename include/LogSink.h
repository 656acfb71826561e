// Where the library's log lines go: by default one rotating file per process under
// $HOME/logs/ostrevia-cpp/; with a sink set, every line at or above the log level goes to the
// sink instead and no log file is written. Process-wide, like the level: the last call wins.
#ifndef OSTREVIA_LOGSINK_H_
#define OSTREVIA_LOGSINK_H_

#include <functional>

namespace ostrevia {

// level: the line's level in the numbers setLogLevel takes (1 fatal, 2 error, 3 warn, 4 info,
// 5 debug, 6 trace); text: the message, without time stamp or level, valid during the call.
// Called on the thread that logs (any thread of the library, often one that holds locks of
// its own): it must return quickly, must not block on the library and must not throw (what it
// throws is swallowed). A line the sink logs itself is dropped.
typedef std::function<void(int level, const char* text)> LogSink;

// Sets the sink (an empty one restores the log file). Once this returns no line goes to the
// sink it replaced: a call waits for the lines being handed to it. False (nothing changed)
// when called from inside a sink, which could never see itself replaced.
bool setLogSink(LogSink sink);
bool hasLogSink();

}  // namespace ostrevia

#endif  // OSTREVIA_LOGSINK_H_
