/* Push consumers as opaque handles: create, configure and subscribe before
   StartPushConsumer, register a message callback, shut down, destroy. DestroyPushConsumer
   does not shut a started consumer down: call ShutdownPushConsumer first. A library failure
   (bad configuration at start, a duplicate group) is answered CALL_FAILED, with the reason in
   the calling thread's last error (CCommon.h); no function lets an exception out. */
#ifndef OSTREVIA_C_CPUSHCONSUMER_H_
#define OSTREVIA_C_CPUSHCONSUMER_H_

#include <stdint.h>

#include "CCommon.h"
#include "CMessageExt.h"

OSTREVIA_C_BEGIN

typedef struct CPushConsumer CPushConsumer;

/* Where a newly owned queue for which the group has no stored offset begins (a stored offset
   always wins). Values for SetPushConsumerConsumeFromWhere. */
typedef enum _CConsumeFromWhere_ {
  /* The first message stored since the consumer's start (the default). */
  E_CONSUME_FROM_LAST_OFFSET = 0,
  /* The queue's first message. */
  E_CONSUME_FROM_FIRST_OFFSET = 4,
  /* The first message stored at or after SetPushConsumerConsumeTimestamp's time. */
  E_CONSUME_FROM_TIMESTAMP = 5
} CConsumeFromWhere;

/* Called on a consume thread, once per message of a batch, in order; may block as long as
   it needs. Returns a CConsumeStatus: 0 consumed; anything else stops the batch, which is
   then delivered again later. The message may be read only during the call. A callback
   written in C++ that throws counts as E_RECONSUME_LATER. */
typedef int (*MessageCallBack)(CPushConsumer* consumer, CMessageExt* msg);

/* Null for a null group; the consumer starts each newly owned queue at its last offset. */
OSTREVIA_C_API CPushConsumer* CreatePushConsumer(const char* groupId);
OSTREVIA_C_API int DestroyPushConsumer(CPushConsumer* consumer);
OSTREVIA_C_API int StartPushConsumer(CPushConsumer* consumer);
OSTREVIA_C_API int ShutdownPushConsumer(CPushConsumer* consumer);
/* Pause: no new pull and no new callback call (calls in progress finish); rebalancing,
   heartbeats and offset writes go on. Resume: each queue goes on where it stopped. Both are
   idempotent, return at once and may come before StartPushConsumer (it then starts paused);
   they must not race with DestroyPushConsumer. */
OSTREVIA_C_API int PausePushConsumer(CPushConsumer* consumer);
OSTREVIA_C_API int ResumePushConsumer(CPushConsumer* consumer);

OSTREVIA_C_API int SetPushConsumerGroupID(CPushConsumer* consumer, const char* groupId);
/* Null for a null handle; valid until the group changes. */
OSTREVIA_C_API const char* GetPushConsumerGroupID(CPushConsumer* consumer);
OSTREVIA_C_API int SetPushConsumerNameServerAddress(CPushConsumer* consumer, const char* namesrv);
OSTREVIA_C_API int Subscribe(CPushConsumer* consumer, const char* topic, const char* expression);
/* A CMessageModel value; start refuses anything else. */
OSTREVIA_C_API int SetPushConsumerMessageModel(CPushConsumer* consumer, int messageModel);
/* A CConsumeFromWhere value, before start; anything else is refused with 1 (among them 1 to 3,
   which would start no queue). */
OSTREVIA_C_API int SetPushConsumerConsumeFromWhere(CPushConsumer* consumer, int consumeFromWhere);
/* For E_CONSUME_FROM_TIMESTAMP, which start refuses without it: ms since the Unix epoch. A
   negative time is refused with 1. */
OSTREVIA_C_API int SetPushConsumerConsumeTimestamp(CPushConsumer* consumer, int64_t timestampMillis);
/* 0 is refused with 1. */
OSTREVIA_C_API int SetPushConsumerThreadCount(CPushConsumer* consumer, int threadCount);
/* 0 is refused with 1. */
OSTREVIA_C_API int SetPushConsumerMessageBatchMaxSize(CPushConsumer* consumer, int batchSize);
/* Flow control: a queue's pulls wait (and look again every second) while it caches more than
   `count` messages (default 1000; 1 to 65534, anything else is refused with 1), more than
   `bytes` of message bodies (default 64 MiB), or while all queues of the consumer together
   cache more than `bytes` (default 512 MiB). Byte bounds below 1 are refused with 1. */
OSTREVIA_C_API int SetPushConsumerMaxCachedMessagesPerQueue(CPushConsumer* consumer, int count);
OSTREVIA_C_API int SetPushConsumerMaxCachedBytesPerQueue(CPushConsumer* consumer, int64_t bytes);
OSTREVIA_C_API int SetPushConsumerMaxCachedBytes(CPushConsumer* consumer, int64_t bytes);
/* 0 (the default): a stored record the consumer cannot decode stops its queue there (the
   messages before it are delivered; the stall is logged once a minute and reported in the
   running information). Non-zero: such a record is skipped after three pulls stopped at it,
   and its offset logged at error level. */
OSTREVIA_C_API int SetPushConsumerSkipUndecodable(CPushConsumer* consumer, int skip);
OSTREVIA_C_API int SetPushConsumerInstanceName(CPushConsumer* consumer, const char* instanceName);
OSTREVIA_C_API int SetPushConsumerSessionCredentials(CPushConsumer* consumer, const char* accessKey,
                                                     const char* secretKey, const char* channel);
/* The log directory is fixed under $HOME/logs/ostrevia-cpp; the path is ignored. */
OSTREVIA_C_API int SetPushConsumerLogPath(CPushConsumer* consumer, const char* logPath);
/* Process-wide, like the producer's. */
OSTREVIA_C_API int SetPushConsumerLogFileNumAndSize(CPushConsumer* consumer, int fileNum, int64_t fileSize);
OSTREVIA_C_API int SetPushConsumerLogLevel(CPushConsumer* consumer, CLogLevel level);

/* Replaces the consumer's listener. Register before start; unregister only after
   shutdown (the consumer keeps a plain pointer to the bridge). Not thread-safe: register
   and unregister from one thread at a time. */
OSTREVIA_C_API int RegisterMessageCallback(CPushConsumer* consumer, MessageCallBack callback);
OSTREVIA_C_API int RegisterMessageCallbackOrderly(CPushConsumer* consumer, MessageCallBack callback);
/* 0 whether or not a callback was registered. */
OSTREVIA_C_API int UnregisterMessageCallback(CPushConsumer* consumer);
OSTREVIA_C_API int UnregisterMessageCallbackOrderly(CPushConsumer* consumer);

OSTREVIA_C_END

#endif /* OSTREVIA_C_CPUSHCONSUMER_H_ */
