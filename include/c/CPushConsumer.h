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

OSTREVIA_C_API int SetPushConsumerGroupID(CPushConsumer* consumer, const char* groupId);
/* Null for a null handle; valid until the group changes. */
OSTREVIA_C_API const char* GetPushConsumerGroupID(CPushConsumer* consumer);
OSTREVIA_C_API int SetPushConsumerNameServerAddress(CPushConsumer* consumer, const char* namesrv);
OSTREVIA_C_API int Subscribe(CPushConsumer* consumer, const char* topic, const char* expression);
/* A CMessageModel value; start refuses anything else. */
OSTREVIA_C_API int SetPushConsumerMessageModel(CPushConsumer* consumer, int messageModel);
/* 0 is refused with 1. */
OSTREVIA_C_API int SetPushConsumerThreadCount(CPushConsumer* consumer, int threadCount);
/* 0 is refused with 1. */
OSTREVIA_C_API int SetPushConsumerMessageBatchMaxSize(CPushConsumer* consumer, int batchSize);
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
