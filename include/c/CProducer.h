/* Producers as opaque handles: create, configure before StartProducer, send, shut down,
   destroy. DestroyProducer does not shut a started producer down: call ShutdownProducer
   first. A library failure (no route, time-out, broker error, invalid message, a refused
   start) is answered CALL_FAILED, with the reason in the calling thread's last error
   (CCommon.h); no function lets an exception out. */
#ifndef OSTREVIA_C_CPRODUCER_H_
#define OSTREVIA_C_CPRODUCER_H_

#include <stdint.h>

#include "CCommon.h"
#include "CMessage.h"
#include "CSendResult.h"

OSTREVIA_C_BEGIN

typedef struct CProducer CProducer;

/* Chooses a queue for SendMessageOrderly: returns an index from 0 to size - 1. */
typedef int (*QueueSelectorCallback)(int size, CMessage* msg, void* arg);

/* Null for a null group. */
OSTREVIA_C_API CProducer* CreateProducer(const char* groupId);
OSTREVIA_C_API int DestroyProducer(CProducer* producer);
OSTREVIA_C_API int StartProducer(CProducer* producer);
OSTREVIA_C_API int ShutdownProducer(CProducer* producer);

OSTREVIA_C_API int SetProducerNameServerAddress(CProducer* producer, const char* namesrv);
OSTREVIA_C_API int SetProducerGroupName(CProducer* producer, const char* groupName);
OSTREVIA_C_API int SetProducerInstanceName(CProducer* producer, const char* instanceName);
OSTREVIA_C_API int SetProducerSessionCredentials(CProducer* producer, const char* accessKey,
                                                 const char* secretKey, const char* channel);
/* The log directory is fixed under $HOME/logs/ostrevia-cpp; the path is ignored. */
OSTREVIA_C_API int SetProducerLogPath(CProducer* producer, const char* logPath);
/* Process-wide: fileSize is in bytes per file; the logger keeps fileNum * fileSize bytes. */
OSTREVIA_C_API int SetProducerLogFileNumAndSize(CProducer* producer, int fileNum, int64_t fileSize);
OSTREVIA_C_API int SetProducerLogLevel(CProducer* producer, CLogLevel level);
OSTREVIA_C_API int SetProducerSendMsgTimeout(CProducer* producer, int timeout);
OSTREVIA_C_API int SetProducerCompressMsgBodyOverHowmuch(CProducer* producer, int howmuch);
OSTREVIA_C_API int SetProducerCompressLevel(CProducer* producer, int level);
OSTREVIA_C_API int SetProducerMaxMessageSize(CProducer* producer, int size);

OSTREVIA_C_API int SendMessageSync(CProducer* producer, CMessage* msg, CSendResult* result);
OSTREVIA_C_API int SendMessageOneway(CProducer* producer, CMessage* msg);
/* Refuses (returns 1) a null arg; an index outside 0..size-1 fails the send (CALL_FAILED).
   The selector runs on the calling thread, inside the send; a selector written in C++ that
   throws fails the send the same way. */
OSTREVIA_C_API int SendMessageOrderly(CProducer* producer, CMessage* msg, QueueSelectorCallback callback,
                                      void* arg, int autoRetryTimes, CSendResult* result);

OSTREVIA_C_END

#endif /* OSTREVIA_C_CPRODUCER_H_ */
