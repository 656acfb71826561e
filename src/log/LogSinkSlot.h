// The logger's side of the log sink (include/LogSink.h).
#ifndef OSTREVIA_LOG_LOGSINKSLOT_H_
#define OSTREVIA_LOG_LOGSINKSLOT_H_

namespace ostrevia {
namespace logsink {

// Hands one kept line (severity 0 trace ... 5 fatal) to the sink; false when no sink is set,
// so the line goes to the file.
bool deliver(int severity, const char* text);

}  // namespace logsink
}  // namespace ostrevia

#endif  // OSTREVIA_LOG_LOGSINKSLOT_H_
