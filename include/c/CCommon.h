/* Shared declarations of the C interface: export markers, status results, log levels,
   consume verdicts and message models. */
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

/* Every int-returning function answers OK, or NULL_POINTER when a handle (or another
   required pointer) is null; library failures leave the function as C++ exceptions. */
enum {
  OK = 0,
  NULL_POINTER = 1,
};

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
