/* Producers as opaque handles: create, configure before StartProducer, send, shut down,
   destroy. DestroyProducer does not shut a started producer down: call ShutdownProducer
   first. Sends wait on the calling thread (SendMessageSync, SendMessageOrderly), or report to a
   completion without any thread waiting (SendMessageWithCompletion). A library failure (no route, time-out, broker error, invalid message, a refused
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

/* Sends without a thread waiting for it: SendMessageWithCompletion.
   What ended a send that failed, for telling failures apart without reading texts. */
typedef enum _CSendErrorKind_ {
  E_SEND_ERROR_NONE = 0,            /* no failure */
  E_SEND_ERROR_TIMEOUT = 1,         /* the deadline passed first: no answer, or a connect or route lookup still under way */
  E_SEND_ERROR_BROKER_REFUSED = 2,  /* the broker answered with an error code, or a status other than E_SEND_OK */
  E_SEND_ERROR_CONNECT_FAILED = 3,  /* no connection to the broker could be made */
  E_SEND_ERROR_CONNECTION_LOST = 4, /* the connection closed (or could not be written) before the answer came */
  E_SEND_ERROR_NO_ROUTE = 5,        /* the topic has no route, no queue to send to, or its broker no address */
  E_SEND_ERROR_SHUT_DOWN = 6,       /* the producer is not running, or shut down before the send ended */
  E_SEND_ERROR_INVALID = 7          /* the message was refused before any network work (topic, body) */
} CSendErrorKind;

/* How many causes a CSendError carries at most. */
#define C_SEND_ERROR_MAX_CAUSES 8

/* The failure of a send with a completion: the same text, code and causes the thread's last
   error would hold had SendMessageSync failed the same way. Valid only during the completion
   call: copy what you keep. */
typedef struct _CSendError_ {
  CSendErrorKind kind;
  int retriable;       /* 1 when sending the same message again may well succeed (a time-out, a
                          connection failed or lost, no route yet, a broker that is busy or not
                          available); 0 for a shut-down producer, an invalid message, a status
                          other than E_SEND_OK (the broker stored it) and the other refusals */
  int code;            /* -1 for a failure found on the client side, else the peer's response code */
  const char* message; /* "msg: <message>,error:<code>,in file <source> line:<line>" */
  int causeCount;      /* causes below, each the cause of the one before; at most C_SEND_ERROR_MAX_CAUSES */
  const char* causeMessages[C_SEND_ERROR_MAX_CAUSES]; /* causeMessages[0] is the cause of message */
  int causeCodes[C_SEND_ERROR_MAX_CAUSES];
} CSendError;

/* A send's end: exactly one of result (status, msgId, offset, as SendMessageSync fills them)
   and error is set. Both live only during the call. Called on a thread of the library, or on
   the thread that calls ShutdownProducer (E_SEND_ERROR_SHUT_DOWN), never on the thread that
   called SendMessageWithCompletion while that call runs. It must not shut its producer down or
   wait for another send to end; it may send again. */
typedef void (*CSendCompletion)(void* context, const CSendResult* result, const CSendError* error);

/* Sends msg (copied: it may be destroyed or reused as soon as this returns) the way
   SendMessageSync does, with its retries and within its deadline (the send message time-out,
   counted from this call), but without holding the calling thread or any other while it waits.
   OK: completion will be called exactly once, with context, also when the deadline passes while
   a connect or route lookup is still under way, and at the latest before ShutdownProducer
   returns. CALL_FAILED: refused at once (an invalid message, a producer not started or shut
   down): completion is not called; the calling thread's last error tells why, and
   GetLatestSendErrorKind() what kind of refusal it was. NULL_POINTER for a null producer, msg
   or completion (context may be null). The completion runs on a library thread; keep it
   short: the completions of other sends answered meanwhile may run after it on that thread. */
OSTREVIA_C_API int SendMessageWithCompletion(CProducer* producer, CMessage* msg, CSendCompletion completion,
                                             void* context);
/* SendMessageWithCompletion with a deadline of timeoutMillis from this call in place of the
   send message time-out, for a caller that held the send back and counts its deadline from
   earlier. At 0 (or less) the deadline has passed: the completion reports E_SEND_ERROR_TIMEOUT
   without any request made. Refusals and completion as for SendMessageWithCompletion. */
OSTREVIA_C_API int SendMessageWithCompletionTimeout(CProducer* producer, CMessage* msg, int timeoutMillis,
                                                    CSendCompletion completion, void* context);
/* Sends with a completion made on the calling thread between BeginSendBatch and the matching
   EndSendBatch (they nest) are written to their brokers together when the outermost
   EndSendBatch runs, one write per connection, rather than one by one; those that go to the
   library's threads (beyond a few of the producer's under way) wake them once, at the outermost
   EndSendBatch, for all of them. For a thread that makes several sends in a row; nothing is
   written until EndSendBatch, so call it soon after. */
OSTREVIA_C_API void BeginSendBatch(void);
OSTREVIA_C_API void EndSendBatch(void);
/* The kind of the calling thread's latest failure when it was a SendMessageWithCompletion
   refused at once (E_SEND_ERROR_INVALID or E_SEND_ERROR_SHUT_DOWN); E_SEND_ERROR_NONE otherwise.
   One of the last-error readers: it clears nothing. */
OSTREVIA_C_API CSendErrorKind GetLatestSendErrorKind(void);

OSTREVIA_C_END

#endif /* OSTREVIA_C_CPRODUCER_H_ */
