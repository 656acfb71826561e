/* Shared declarations of the C interface: export markers, status results, the calling
   thread's last error, log levels, consume verdicts and message models. */
#ifndef OSTREVIA_C_CCOMMON_H_
#define OSTREVIA_C_CCOMMON_H_

#ifdef __cplusplus
#define OSTREVIA_C_BEGIN extern "C" {
#define OSTREVIA_C_END }
#else
#define OSTREVIA_C_BEGIN
#define OSTREVIA_C_END
#endif

#define OSTREVIA_C_API __attribute__((visibility("default")))

OSTREVIA_C_BEGIN

/* Status of every int-returning function that is not a getter. No function of the C
   interface lets an exception out: a failure inside the library (no route, no answer in time,
   a broker's refusal, an invalid message, a refused start) is answered CALL_FAILED, and the
   failure stays readable through the GetLatestError functions below. */
enum {
  OK = 0,
  NULL_POINTER = 1, /* a handle or another required pointer was null: nothing was done */
  CALL_FAILED = 2,  /* the library failed the call: GetLatestErrorMessage() tells why */
};

/* The calling thread's last error.
   Every function of the C interface except these readers first clears the calling thread's
   last error, so it always tells about the thread's latest call: empty after a call that
   succeeded (or answered NULL_POINTER), set after one that failed. A failing function answers
   CALL_FAILED; one that returns a pointer answers null (so a null from CreateProducer with an
   empty GetLatestErrorMessage() means a null argument); a received-message getter answers
   null or 0. Texts are valid until the thread's next call of the C interface (these readers
   excepted): copy what you keep. The same thread must read them: a call on another thread
   has a last error of its own. */

/* The failure's text; "" when the latest call did not fail. For a failure of the library
   the text reads "msg: <message>,error:<code>,in file <source> line:<line>". */
OSTREVIA_C_API const char* GetLatestErrorMessage(void);
/* 1 when the latest call failed with a failure of the library, which carries an error code;
   0 when it did not fail, or failed otherwise (out of memory, say: text only). */
OSTREVIA_C_API int GetLatestErrorHasCode(void);
/* The library's error code: -1 for a failure found on the client side, the peer's response
   code for a name server's or broker's refusal; 0 when GetLatestErrorHasCode() is 0. */
OSTREVIA_C_API int GetLatestErrorCode(void);
/* How many failures lie behind the latest one, each the cause of the one before (for a send
   that retried, the last attempt's failure; at most 8 are kept); 0 when none, or the latest
   call did not fail. */
OSTREVIA_C_API int GetLatestErrorCauseCount(void);
/* Text and code of the failure `depth` steps behind the latest one: 1 is its cause, up to
   GetLatestErrorCauseCount(); 0 is the latest failure itself. Null and 0 when there is no
   such failure. Causes are always failures of the library, so each has a code. */
OSTREVIA_C_API const char* GetLatestErrorCauseMessage(int depth);
OSTREVIA_C_API int GetLatestErrorCauseCode(int depth);

/* Name server lists ("host:port;host:port"): how many items the library's reading of such a
   list would drop (no port, a port of 0 or not a number, an empty host; blank items are not
   counted), with the first of them copied into `first` (at most size - 1 bytes and a NUL)
   when `first` is not null and size is above 0. 0 for a null list. */
OSTREVIA_C_API int CountUnusableAddresses(const char* list, char* first, int size);

typedef enum _CLogLevel_ {
  E_LOG_LEVEL_FATAL = 1,
  E_LOG_LEVEL_ERROR = 2,
  E_LOG_LEVEL_WARN = 3,
  E_LOG_LEVEL_INFO = 4,
  E_LOG_LEVEL_DEBUG = 5,
  E_LOG_LEVEL_TRACE = 6,
  E_LOG_LEVEL_LEVEL_NUM = 7
} CLogLevel;

/* A listener's verdict on the messages it was handed: consumed, or to be delivered again. */
typedef enum _CConsumeStatus_ { E_CONSUME_SUCCESS = 0, E_RECONSUME_LATER = 1 } CConsumeStatus;

/* Values for SetPushConsumerMessageModel. */
typedef enum _CMessageModel_ { E_BROADCASTING = 0, E_CLUSTERING = 1 } CMessageModel;

OSTREVIA_C_END

#endif /* OSTREVIA_C_CCOMMON_H_ */
