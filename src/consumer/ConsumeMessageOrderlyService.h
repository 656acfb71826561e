// Runs an orderly listener on a pool of "oderlyConsumeTP" threads: each queue is consumed in
// queue-offset order, one batch at a time, by at most one thread at once (the queue's critical
// section), and in clustering only while this consumer holds the queue's broker lock. A batch
// the listener accepts is committed before the next is taken; a rejected one goes back into
// the cache and is consumed again about 100 ms later, before any later offset, and is never
// sent back to the broker. A queue consumed without pause for 60 s is handed back to the pool.
// Owns: the consume job queue and its threads, the timer job queue and its thread (the
// periodic lock-all and the delayed resubmissions). The consumer and listener are not owned.
// Called from: pull task threads and network pool threads (submitConsumeRequest), the
// consumer's start() and shutdown(); consume jobs run on the pool threads, the lock-all and
// resubmissions on the timer thread. m_stateMutex guards the start of the timer thread and
// the lock-all timer's expiry, m_heldBackMutex the retry times of rejected batches; a
// queue's critical section (PullRequest) serialises its consumption.
// Locks: docs/THREADS.md, "Orderly consume service".
#ifndef OSTREVIA_CONSUMER_CONSUMEMESSAGEORDERLYSERVICE_H_
#define OSTREVIA_CONSUMER_CONSUMEMESSAGEORDERLYSERVICE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "MQConsumer.h"
#include "MQMessageExt.h"
#include "MQMessageListener.h"
#include "MQMessageQueue.h"
#include "common/ThreadUtil.h"
#include "consumer/ConsumeMsgService.h"

namespace ostrevia {

class DefaultMQPushConsumer;
class PullRequest;

class ConsumeMessageOrderlyService : public ConsumeMsgService {
 public:
  // Longest time one consume request keeps a queue before other queues get their turn.
  static constexpr int64_t MAX_CONTINUOUS_CONSUME_TIME_MS = 60000;
  // Wait for a queue's critical section before giving up: its holder consumes what came.
  static constexpr int CRITICAL_SECTION_WAIT_MS = 1000;
  // Resubmission delays: with a fresh lock attempt (queue not locked), and without (a
  // rejected batch, or a queue handed back after continuous consumption).
  static constexpr int RELOCK_DELAY_MS = 500;
  static constexpr int RECONSUME_DELAY_MS = 100;

  // Starts threadCount pool threads at once (at least one); the timer thread starts in start().
  ConsumeMessageOrderlyService(MQConsumer* consumer, int threadCount, MQMessageListener* listener);
  ~ConsumeMessageOrderlyService() override;

  // Starts the timer thread; the first lock-all runs one lock interval from now.
  void start() override;
  // stopThreadPool(), then releases every broker lock of the consumer (clustering).
  void shutdown() override;
  // A listener call that runs finishes; queued consume requests and pending timers are
  // discarded. Joins the pool and the timer thread.
  void stopThreadPool() override;
  // Posts one consume request for the queue and returns at once; msgs is not used, the
  // request takes its messages from the process queue.
  void submitConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs) override;
  MessageListenerType getConsumeMsgSerivceListenerType() override;

  // Broker locks through the consumer's rebalance; virtual so that a test can stand in.
  virtual bool lockOneMQ(const MQMessageQueue& mq);
  virtual void lockAllMQ();
  virtual void unlockAllMQ();

  // Resubmits the request after RELOCK_DELAY_MS with a lock attempt (tryLock) or after
  // RECONSUME_DELAY_MS without one.
  void tryLockLaterAndReconsume(PullRequest* request, bool tryLock);

  // Before start(): shorter periods for tests.
  void setLockInterval(int64_t millis) { m_lockIntervalMs = millis; }
  void setMaxContinuousConsumeTime(int64_t millis) { m_maxContinuousConsumeTime = millis; }

 private:
  void ConsumeRequest(PullRequest* request);
  // A rejected batch waits its delay even when a pull brings a new consume request sooner.
  void holdBack(PullRequest* request, int delayMillis);
  bool isHeldBack(PullRequest* request);
  void armLockAll();
  bool isClustering() const;

  MQConsumer* m_consumer;                 // not owned
  DefaultMQPushConsumer* m_pushConsumer;  // the same object when it is one; not owned
  std::atomic<bool> m_shutdownInProgress;
  MQMessageListener* m_messageListener;  // not owned
  // Asked once: every pull asks for it, and only consume threads should call the listener.
  const MessageListenerType m_listenerType;
  int64_t m_maxContinuousConsumeTime;
  int64_t m_lockIntervalMs;

  IoServiceThreads m_ioService;       // the consume job queue and the pool
  IoServiceThreads m_timerIoService;  // the timer job queue and its thread
  // Only touched on the timer thread once it runs.
  boost::asio::steady_timer m_lockAllTimer;

  std::mutex m_stateMutex;
  // Guards m_heldBackUntil: queues whose rejected batch must not be consumed before then.
  std::mutex m_heldBackMutex;
  std::map<PullRequest*, std::chrono::steady_clock::time_point> m_heldBackUntil;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_CONSUMEMESSAGEORDERLYSERVICE_H_
