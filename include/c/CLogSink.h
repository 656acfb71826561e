/* Where the library's log lines go (process-wide, like the log level): by default a rotating
   file per process under $HOME/logs/ostrevia-cpp/; with a sink set, every line at or above the
   log level is handed to the sink instead and no log file is written. */
#ifndef OSTREVIA_C_CLOGSINK_H_
#define OSTREVIA_C_CLOGSINK_H_

#include "CCommon.h"

OSTREVIA_C_BEGIN

/* One line: its level (a CLogLevel: E_LOG_LEVEL_FATAL ... E_LOG_LEVEL_TRACE) and its text
   (the message without time stamp or level, valid only during the call). Called on the
   thread that logs, any thread of the library, often while it holds locks of its own: return
   quickly, do not call the library from it (a line it logs is dropped). */
typedef void (*CLogSinkCallback)(void* context, int level, const char* text);

/* Sets the sink with its context; a null sink restores the log file. Once this returns, the
   sink it replaced is not called any more (the call waits for the lines being handed to it),
   so its context may be freed. CALL_FAILED when called from inside a sink. */
OSTREVIA_C_API int SetLogSink(CLogSinkCallback sink, void* context);

OSTREVIA_C_END

#endif /* OSTREVIA_C_CLOGSINK_H_ */
