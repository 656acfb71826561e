/* Statistics of producers and push consumers, as snapshots: take one, read it, destroy it.
   A snapshot costs no remote call and copies no message; it may be taken on any thread, at
   any time, as often as once a second or more. Texts in it are valid until it is destroyed. */
#ifndef OSTREVIA_C_CSTATS_H_
#define OSTREVIA_C_CSTATS_H_

#include <stdint.h>

#include "CCommon.h"
#include "CMessageExt.h"
#include "CProducer.h"
#include "CPushConsumer.h"

OSTREVIA_C_BEGIN

typedef struct CConsumerStats CConsumerStats;
typedef struct CProducerStats CProducerStats;

/* One owned queue of a push consumer. Offsets are -1 while unknown. */
typedef struct _CQueueStats_ {
  const char* topic;
  const char* brokerName;
  int queueId;
  int64_t committedOffset; /* the consume offset as the consumer holds it */
  int64_t pulledOffset;    /* where the next pull begins: everything below was pulled */
  int64_t maxOffset;       /* the broker's max offset as the last pull answer told it */
  int64_t lag;             /* maxOffset - committedOffset (at least 0), -1 while either is unknown */
  int cachedMessages;
  int64_t cachedBytes;
  int64_t delivered;       /* handed to the listener */
  int64_t consumed;        /* of them consumed */
  int64_t reconsumed;      /* of them to be delivered again */
  int64_t sentBack;        /* of those, handed back to the broker for a later delivery */
  int64_t lastPullMillis;    /* ms since the epoch, 0: never */
  int64_t lastConsumeMillis; /* ms since the epoch, 0: never */
  /* Null when the queue moves; else "UNDECODABLE_RECORD", "OFFSET_QUERY_FAILED" or
     "LOCK_NOT_GRANTED", with the offset the queue is held at (-1 when none is known) and the
     last failure's text ("" when none). */
  const char* blockedReason;
  int64_t blockedOffset;
  const char* blockedDetail;
} CQueueStats;

typedef struct _CConsumerStatsTotals_ {
  int queueCount;
  int blockedQueues;
  int paused;             /* 1 while paused */
  int64_t cachedMessages; /* over the owned queues */
  int64_t cachedBytes;
  int64_t lag;            /* over the owned queues whose lag is known */
  int64_t delivered;      /* since the start, over every queue ever owned */
  int64_t consumed;
  int64_t reconsumed;
  int64_t sentBack;
} CConsumerStatsTotals;

/* Null for a null consumer (or when out of memory: the last error tells). While the consumer
   does not run (before start, after shutdown, while either runs) it holds the totals only. */
OSTREVIA_C_API CConsumerStats* GetPushConsumerStats(CPushConsumer* consumer);
OSTREVIA_C_API int GetConsumerStatsTotals(const CConsumerStats* stats, CConsumerStatsTotals* totals);
/* Queue `index`, 0 to queueCount - 1, in queue order (topic, broker name, queue id); 1 for a
   null argument or an index out of range. */
OSTREVIA_C_API int GetConsumerStatsQueue(const CConsumerStats* stats, int index, CQueueStats* queue);
OSTREVIA_C_API int DestroyConsumerStats(CConsumerStats* stats);

/* How a producer's sends ended (synchronous sends and sends with a completion). */
typedef struct _CProducerStatsTotals_ {
  int64_t succeeded;
  int64_t failed;   /* time-outs included */
  int64_t retried;  /* attempts after the first one of a send */
  int64_t timedOut; /* failed sends their deadline ended */
  int64_t inFlight;
  int brokerCount;  /* brokers in the latency table */
} CProducerStatsTotals;

/* One broker's answer times over the last minute: from an attempt's request to its answer. */
typedef struct _CBrokerLatency_ {
  const char* brokerName;
  int64_t samples;
  double p50Millis;
  double p99Millis;
} CBrokerLatency;

OSTREVIA_C_API CProducerStats* GetProducerStats(CProducer* producer);
OSTREVIA_C_API int GetProducerStatsTotals(const CProducerStats* stats, CProducerStatsTotals* totals);
OSTREVIA_C_API int GetProducerStatsBroker(const CProducerStats* stats, int index, CBrokerLatency* broker);
OSTREVIA_C_API int DestroyProducerStats(CProducerStats* stats);

/* Send tracing, off by default. On: each send that succeeds (SendMessageSync,
   SendMessageWithCompletion) records the broker that stored it and its attempt count under its message id, until
   TakeProducerSendTrace takes it; at most 4096 records wait, the oldest are dropped. Off drops them. */
OSTREVIA_C_API int SetProducerSendTracing(CProducer* producer, int on);
/* The record of msgId, removed: the broker's name (at most size - 1 bytes and a NUL) and the
   attempts. OK; CALL_FAILED when there is none (nothing written); NULL_POINTER for a null
   argument or a size below 1. */
OSTREVIA_C_API int TakeProducerSendTrace(CProducer* producer, const char* msgId, char* brokerName, int size,
                                         int* attempts);

/* Tracing: the microseconds since the pull answer that brought a received message was decoded
   (its hand-off from the network to whoever reads it now); -1 when unknown or for null. */
OSTREVIA_C_API int64_t GetMessageReceivedAgeMicros(CMessageExt* msg);

OSTREVIA_C_END

#endif /* OSTREVIA_C_CSTATS_H_ */
