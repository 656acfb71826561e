// The statistics snapshots of the C interface: the library's records, owned by the handle.
#include "c/CStats.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "ConsumerStats.h"
#include "DefaultMQProducer.h"
#include "DefaultMQPushConsumer.h"
#include "MQMessageExt.h"
#include "ProducerStats.h"
#include "extern/CLastError.h"

using ostrevia::cinterface::guarded;
using ostrevia::cinterface::guardedStatus;

// The record is held by value, so text pointers taken from its fields end with the handle. C
// callers see just an opaque pointer.
struct CConsumerStats {
  ostrevia::ConsumerStats stats;
};

struct CProducerStats {
  ostrevia::ProducerStats stats;
};

// The unique_ptr frees the snapshot if getStats throws; release() then hands it to the caller, who
// must end it with DestroyConsumerStats. The numbers are those of the moment of the call; fresher
// ones need a new snapshot.
CConsumerStats* GetPushConsumerStats(CPushConsumer* consumer) {
  return guarded<CConsumerStats*>(nullptr, [&]() -> CConsumerStats* {
    if (consumer == nullptr) return nullptr;
    std::unique_ptr<CConsumerStats> snapshot(new CConsumerStats());
    // The cast checks nothing, so the handle must really be the address of a
    // DefaultMQPushConsumer.
    snapshot->stats = reinterpret_cast<ostrevia::DefaultMQPushConsumer*>(consumer)->getStats();
    return snapshot.release();
  });
}

// Copies plain numbers only, so the filled struct stays usable after the snapshot is destroyed.
// queueCount is the upper bound for the index of GetConsumerStatsQueue.
int GetConsumerStatsTotals(const CConsumerStats* stats, CConsumerStatsTotals* totals) {
  return guardedStatus([&]() {
    if (stats == nullptr || totals == nullptr) return static_cast<int>(NULL_POINTER);
    const ostrevia::ConsumerStats& s = stats->stats;
    totals->queueCount = static_cast<int>(s.queues.size());
    totals->blockedQueues = s.blockedQueues;
    totals->paused = s.paused ? 1 : 0;
    totals->cachedMessages = s.cachedMessages;
    totals->cachedBytes = s.cachedBytes;
    totals->lag = s.lag;
    totals->delivered = s.delivered;
    totals->consumed = s.consumed;
    totals->reconsumed = s.reconsumed;
    totals->sentBack = s.sentBack;
    return static_cast<int>(OK);
  });
}

// Valid indexes run from 0 to queueCount - 1. With 3 queues, 2 is accepted, while 3 and -1 give
// NULL_POINTER, the same code as a null argument, and leave the output struct untouched.
int GetConsumerStatsQueue(const CConsumerStats* stats, int index, CQueueStats* queue) {
  return guardedStatus([&]() {
    if (stats == nullptr || queue == nullptr || index < 0 || static_cast<size_t>(index) >= stats->stats.queues.size()) {
      return static_cast<int>(NULL_POINTER);
    }
    const ostrevia::QueueStatsEntry& q = stats->stats.queues[static_cast<size_t>(index)];
    // Text is passed as bare c_str() pointers, not copied: the caller must neither free them nor
    // use them after DestroyConsumerStats.
    queue->topic = q.queue.getTopic().c_str();
    queue->brokerName = q.queue.getBrokerName().c_str();
    queue->queueId = q.queue.getQueueId();
    queue->committedOffset = q.committedOffset;
    queue->pulledOffset = q.pulledOffset;
    queue->maxOffset = q.maxOffset;
    queue->lag = q.lag;
    queue->cachedMessages = q.cachedMessages;
    queue->cachedBytes = q.cachedBytes;
    queue->delivered = q.delivered;
    queue->consumed = q.consumed;
    queue->reconsumed = q.reconsumed;
    queue->sentBack = q.sentBack;
    queue->lastPullMillis = q.lastPullMillis;
    queue->lastConsumeMillis = q.lastConsumeMillis;
    // A null reason tells the caller that none is recorded, whereas blockedDetail is at worst an
    // empty string and never null.
    queue->blockedReason = q.blocked.reason.empty() ? nullptr : q.blocked.reason.c_str();
    queue->blockedOffset = q.blocked.offset;
    queue->blockedDetail = q.blocked.detail.c_str();
    return static_cast<int>(OK);
  });
}

// A null handle is reported as NULL_POINTER rather than ignored. Call it once per snapshot, after
// the last use of any text obtained from it.
int DestroyConsumerStats(CConsumerStats* stats) {
  return guardedStatus([&]() {
    if (stats == nullptr) return static_cast<int>(NULL_POINTER);
    delete stats;
    return static_cast<int>(OK);
  });
}

// Follows GetPushConsumerStats: the handle must be a DefaultMQProducer, and the caller owns the
// result until DestroyProducerStats.
CProducerStats* GetProducerStats(CProducer* producer) {
  return guarded<CProducerStats*>(nullptr, [&]() -> CProducerStats* {
    if (producer == nullptr) return nullptr;
    std::unique_ptr<CProducerStats> snapshot(new CProducerStats());
    snapshot->stats = reinterpret_cast<ostrevia::DefaultMQProducer*>(producer)->getStats();
    return snapshot.release();
  });
}

int GetProducerStatsTotals(const CProducerStats* stats, CProducerStatsTotals* totals) {
  return guardedStatus([&]() {
    if (stats == nullptr || totals == nullptr) return static_cast<int>(NULL_POINTER);
    const ostrevia::ProducerStats& s = stats->stats;
    totals->succeeded = s.succeeded;
    totals->failed = s.failed;
    totals->retried = s.retried;
    totals->timedOut = s.timedOut;
    totals->inFlight = s.inFlight;
    totals->brokerCount = static_cast<int>(s.brokers.size());
    return static_cast<int>(OK);
  });
}

// The index runs from 0 to brokerCount - 1 as given by GetProducerStatsTotals. brokerName points
// into the snapshot, so copy it if it must outlive the handle.
int GetProducerStatsBroker(const CProducerStats* stats, int index, CBrokerLatency* broker) {
  return guardedStatus([&]() {
    if (stats == nullptr || broker == nullptr || index < 0 || static_cast<size_t>(index) >= stats->stats.brokers.size()) {
      return static_cast<int>(NULL_POINTER);
    }
    const ostrevia::BrokerSendLatency& b = stats->stats.brokers[static_cast<size_t>(index)];
    broker->brokerName = b.brokerName.c_str();
    broker->samples = b.samples;
    broker->p50Millis = b.p50Millis;
    broker->p99Millis = b.p99Millis;
    return static_cast<int>(OK);
  });
}

int DestroyProducerStats(CProducerStats* stats) {
  return guardedStatus([&]() {
    if (stats == nullptr) return static_cast<int>(NULL_POINTER);
    delete stats;
    return static_cast<int>(OK);
  });
}

// Returns -1 for a null message or one without a positive receive stamp. The stamp is compared
// with the steady clock, so it must be a steady-clock value too; wall-clock time would give a
// meaningless age. A stamp of 5,000,000 read at 5,250,000 gives 250,000, and a stamp ahead of now
// gives 0.
int64_t GetMessageReceivedAgeMicros(CMessageExt* msg) {
  return guarded<int64_t>(-1, [&]() -> int64_t {
    if (msg == nullptr) return -1;
    const int64_t at = reinterpret_cast<ostrevia::MQMessageExt*>(msg)->getReceivedAtMicros();
    if (at <= 0) return -1;
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return now > at ? now - at : 0;
  });
}

int SetProducerSendTracing(CProducer* producer, int on) {
  return guardedStatus([&]() {
    if (producer == nullptr) return static_cast<int>(NULL_POINTER);
    reinterpret_cast<ostrevia::DefaultMQProducer*>(producer)->setSendTracing(on != 0);
    return static_cast<int>(OK);
  });
}

// size counts the terminating NUL, so it must be at least 1. When no trace is found the result is
// CALL_FAILED and neither output is written.
int TakeProducerSendTrace(CProducer* producer, const char* msgId, char* brokerName, int size, int* attempts) {
  return guardedStatus([&]() {
    if (producer == nullptr || msgId == nullptr || brokerName == nullptr || size < 1 || attempts == nullptr) {
      return static_cast<int>(NULL_POINTER);
    }
    std::string broker;
    int count = 0;
    if (!reinterpret_cast<ostrevia::DefaultMQProducer*>(producer)->takeSendTrace(msgId, broker, count)) {
      return static_cast<int>(CALL_FAILED);
    }
    // Keeps one byte for the NUL and cuts a longer name silently: with size 8, "broker-a" is
    // stored as "broker-". The size check above keeps size - 1 from going negative before the
    // cast.
    const size_t length = std::min(broker.size(), static_cast<size_t>(size - 1));
    std::memcpy(brokerName, broker.data(), length);
    brokerName[length] = '\0';
    *attempts = count;
    return static_cast<int>(OK);
  });
}
