// The push consumer: subscribes to topics, shares their queues with the other consumers of
// its group (rebalance), pulls each owned queue with long polling, caches what arrives per
// queue and hands it to the registered listener on the consume service's threads, and keeps
// the consume offsets (on the brokers when clustering, in a local file when broadcasting).
// Owns: the rebalance (subscriptions and process queues), the pull wrapper, the offset store,
// the consume service, the pull task queue and its dispatcher thread, the delayed-pull timer
// service and its thread, and one asynchronous pull callback per queue.
// Threads that call in: the application (configuration before start(), start, shutdown), the
// client factory's timer and request threads (rebalance, offset persistence, route updates,
// running information), pull task threads, remoting callback threads (pull completions),
// consume threads (offset updates, send back). Configuration fields take no lock.
// m_asyncCallbackLock guards m_asyncPullCallbacks. m_shutdownMutex serialises start() and
// shutdown(). Late asynchronous pull completions pass the gate of m_inFlightPulls (see
// InFlightPulls) before using the consumer. m_queueStalls (with its own mutex) records the
// owned queues held back and why; m_pauseGate (with its own mutex) the work a pause holds.
// Locks: docs/THREADS.md, "Push consumer".
#ifndef OSTREVIA_DEFAULTMQPUSHCONSUMER_H_
#define OSTREVIA_DEFAULTMQPUSHCONSUMER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncCallback.h"
#include "ConsumeType.h"
#include "ConsumerStats.h"
#include "MQConsumer.h"
#include "MQMessageExt.h"
#include "MQMessageListener.h"
#include "MQMessageQueue.h"
#include "PullResult.h"

namespace ostrevia {

class AsyncPullCallback;
class ConsumeMsgService;
class InFlightPulls;
class OffsetStore;
class PauseGate;
class PullAPIWrapper;
class PullRequest;
class QueueStalls;
class Rebalance;
struct QueueStall;
class SubscriptionData;
class TaskQueue;
class ConsumerRunningInfo;
struct ConsumeCounters;

class DefaultMQPushConsumer : public MQConsumer {
 public:
  // A pull that failed is tried again after this, so that a broker that is down or answers
  // garbage is not pulled in a busy loop.
  static constexpr int PULL_FAILURE_DELAY_MILLIS = 1000;
  // With setSkipUndecodable(true), a record that cannot be decoded is given up after this
  // many pulls in a row stopped at it.
  static constexpr int SKIP_UNDECODABLE_ATTEMPTS = 3;

  // An empty group name becomes "DEFAULT_CONSUMER", which start() refuses.
  explicit DefaultMQPushConsumer(const std::string& groupName);
  ~DefaultMQPushConsumer() override;

  // Ignores SIGPIPE on every call; builds and starts everything on the first call only.
  void start() override;
  // Does nothing unless running; waits for the consume threads and persists the offsets.
  void shutdown() override;

  // MQConsumer
  void sendMessageBack(MQMessageExt& msg, int delayLevel) override;
  void fetchSubscribeMessageQueues(const std::string& topic, std::vector<MQMessageQueue>& mqs) override;
  void doRebalance() override;
  void persistConsumerOffset() override;
  void persistConsumerOffsetByResetOffset() override;
  void updateTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& info) override;
  void updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) override;
  void removeConsumeOffset(const MQMessageQueue& mq) override;
  ConsumeType getConsumeType() override;
  ConsumeFromWhere getConsumeFromWhere() override;
  void getSubscriptions(std::vector<SubscriptionData>& out) override;
  // Queues one pull of the request's queue, or logs and ends the queue's pulls when not running.
  void producePullMsgTask(PullRequest* request) override;
  // The same after a delay (flow control, failed pulls); dropped when the consumer stops first.
  void producePullMsgTaskLater(PullRequest* request, int delayMillis);
  Rebalance* getRebalance() const override;
  // A push consumer offers no direct pulls: a default result, and nothing.
  PullResult pull(const MQMessageQueue& mq, const std::string& subExpression, int64_t offset,
                  int maxNums) override;
  void pull(const MQMessageQueue& mq, const std::string& subExpression, int64_t offset, int maxNums,
            PullCallback* pullCallback) override;
  // Properties of this consumer, its subscriptions and every process queue not dropped.
  ConsumerRunningInfo* getConsumerRunningInfo() override;
  bool resetProcessQueue(const MQMessageQueue& mq, int64_t offset) override;
  MessageModel getMessageModel() const override;

  // False once shutdown() has begun, so that no new pull or rebalance starts.
  bool isServiceStateOk() override;

  // No new pull and no new listener call while paused: listener calls in progress finish,
  // pull tasks and consume batches that would start are parked (PauseGate) and run again by
  // resume(), from where each queue stopped; messages that a pull in flight brings meanwhile
  // are left for the pull after resume. Rebalances, heartbeats and offset writes go on. Both
  // are idempotent and may come before start() (which then starts paused); any thread.
  void pause();
  void resume();
  bool isPaused() const;
  PauseGate& pauseGate() const { return *m_pauseGate; }

  // Like sendMessageBack, but tells the caller whether the broker took the message.
  virtual bool trySendMessageBack(MQMessageExt& msg, int delayLevel);

  // Configuration, before start().
  void subscribe(const std::string& topic, const std::string& subExpression);
  // A null listener is ignored; a second one replaces the first. Not owned.
  void registerMessageListener(MQMessageListener* messageListener);
  MQMessageListener* getMessageListener() const { return m_messageListener; }
  MessageListenerType getMessageListenerType();
  // Stored unchecked; start() refuses anything but BROADCASTING and CLUSTERING. The int form
  // takes any number a caller passes without first making it an enumerator it may not be.
  void setMessageModel(MessageModel messageModel);
  void setMessageModel(int messageModel);
  // Where a newly owned queue without a stored offset begins; a stored offset always wins.
  // Stored unchanged. 1 to 3 start no queue (see RebalancePush::computePullFromWhere).
  void setConsumeFromWhere(ConsumeFromWhere consumeFromWhere);
  // For CONSUME_FROM_TIMESTAMP: ms since the epoch; such a queue begins at the first message
  // stored at or after it. Negative values are ignored with an error log. Unset (-1) by
  // default, which start() refuses under CONSUME_FROM_TIMESTAMP.
  void setConsumeTimestamp(int64_t timestampMillis);
  int64_t getConsumeTimestamp() const { return m_consumeTimestamp; }
  // Values below 1 are refused with an error log.
  void setConsumeThreadCount(int threadCount);
  int getConsumeThreadCount() const;
  // Messages per listener call of the orderly service; the concurrent service hands each pull's
  // messages to one call whatever this says. Values below 1 are ignored.
  void setConsumeMessageBatchMaxSize(int consumeMessageBatchMaxSize);
  int getConsumeMessageBatchMaxSize() const;
  // Only 1 to 65534 are taken.
  void setMaxCacheMsgSizePerQueue(int maxCacheSize);
  int getMaxCacheMsgSizePerQueue() const;
  // Body bytes one queue may cache before its pulls wait (default 64 MiB); values below 1 are
  // ignored.
  void setMaxCacheBytesPerQueue(int64_t maxCacheBytes);
  int64_t getMaxCacheBytesPerQueue() const;
  // Body bytes all queues of this consumer may cache before their pulls wait (default
  // 512 MiB); values below 1 are ignored.
  void setMaxCacheBytes(int64_t maxCacheBytes);
  int64_t getMaxCacheBytes() const;
  // Body bytes cached now, all queues together.
  int64_t getCachedBytes();
  // Off by default: a record that cannot be decoded stops its queue until it can be. On: it is
  // skipped (logged at error level) after SKIP_UNDECODABLE_ATTEMPTS pulls stopped at it.
  void setSkipUndecodable(bool skip);
  bool isSkipUndecodable() const { return m_skipUndecodable; }
  void setPullMsgThreadPoolCount(int threadCount);
  int getPullMsgThreadPoolCount() const;
  void setAsyncPull(bool asyncFlag);
  bool isAsyncPull() const { return m_asyncPull; }
  int64_t getStartTimestamp() const { return m_startTimestamp; }
  // When start() was last called, ms (0 before): a queue without a stored offset begins at
  // the first message stored from then on.
  int64_t getStartedAtMillis() const { return m_startedAtMillis.load(); }
  // Per owned queue and in total (include/ConsumerStats.h); cheap: no remote call, no copy of
  // a message. The totals only while not running. Any thread.
  ConsumerStats getStats();
  // The consumer's totals, counted by the consume services (consumer/QueueStats.h).
  ConsumeCounters& consumeCounters() const { return *m_consumeCounters; }

  // The queues held back on purpose and why (consumer/QueueStall.h), a copy.
  std::map<MQMessageQueue, QueueStall> getQueueStalls() const;
  QueueStalls& queueStalls() const { return *m_queueStalls; }
  const std::map<std::string, std::string>& getTopicExpressions() const { return m_topicExpressions; }

  virtual OffsetStore* getOffsetStore() const;
  ConsumeMsgService* getConsumerMsgService() const;

  // The pull loop: run on pull task threads (and the delayed-pull thread).
  void pullMessage(PullRequest* request);
  void pullMessageAsync(PullRequest* request);
  // Null in synchronous mode or for a null request; otherwise the queue's one callback.
  AsyncPullCallback* getAsyncPullCallBack(PullRequest* request, MQMessageQueue mq);
  void shutdownAsyncPullCallBack();
  // A FOUND result whose batch ended at an undecodable record: caches and hands on the messages
  // before it, keeps the queue at the record (pulled again after PULL_FAILURE_DELAY_MILLIS) or
  // skips it when that is enabled and due, and queues the next pull (produceNext) or ends the
  // chain.
  void stopAtUndecodable(PullRequest* request, PullResult& result, bool produceNext);
  // While paused, a FOUND result is not applied: the queue stays at the offset the pull began
  // at and its next pull is parked (produceNext) or its chain ends. False otherwise.
  bool leaveFoundForResume(PullRequest* request, const PullResult& result, bool produceNext);
  // A pull result that moved the queue: ends its stall, if it had one.
  void noteQueueMoved(PullRequest* request);

 protected:
  std::string notRunningText() const override;

 private:
  struct AsyncIoService;

  void checkConfig();
  void copySubscription();
  // start() and shutdown() with m_shutdownMutex held.
  void startLocked();
  void shutdownLocked();
  // After a failed start: stops what runs and gives the factory back (and the registration).
  void releaseFactory(bool registered);
  void releaseAfterFailedStart();
  // Deletes what a start built before the registration was refused.
  void discardComponents();
  void stopPullTaskQueue();
  // The common first part of both pull tasks; false when the task ends there.
  bool preparePull(PullRequest* request, SubscriptionData** subscription, int64_t* commitOffset,
                   int* sysFlag, bool suspend);

  int m_messageModel;  // a MessageModel, or whatever number was set (refused at start)
  int64_t m_startTimestamp;
  std::atomic<int64_t> m_startedAtMillis;
  ConsumeFromWhere m_consumeFromWhere;
  int64_t m_consumeTimestamp;  // -1: none
  std::map<std::string, std::string> m_topicExpressions;
  int m_consumeThreadCount;
  // Owned, like every component below: made by start(), deleted by the destructor (or when a
  // start fails halfway).
  OffsetStore* m_offsetStore;  // owned
  Rebalance* m_rebalance;  // owned
  PullAPIWrapper* m_pullApiWrapper;  // owned; the destructor hands it to m_inFlightPulls to free
  ConsumeMsgService* m_consumeService;  // owned
  MQMessageListener* m_messageListener;  // not owned: the application's, registered before start
  int m_consumeMessageBatchMaxSize;
  int m_maxCacheMsgSizePerQueue;
  int64_t m_maxCacheBytesPerQueue;
  int64_t m_maxCacheBytes;
  bool m_skipUndecodable;
  AsyncIoService* m_asyncIoService;  // owned: the delayed-pull timers and their thread
  // Owned, one per queue; guarded by m_asyncCallbackLock; freed through m_inFlightPulls.
  std::map<MQMessageQueue, AsyncPullCallback*> m_asyncPullCallbacks;
  std::mutex m_asyncCallbackLock;
  bool m_asyncPull;
  int m_asyncPullTimeout;
  int m_pullMsgThreadPoolCount;
  TaskQueue* m_pullTaskQueue;  // owned
  std::thread m_pullTaskThread;  // the pull task dispatcher: joined (or detached, on itself) once its queue closes
  std::mutex m_shutdownMutex;
  std::atomic<bool> m_shuttingDown;
  // Asynchronous pulls still out. Owned until the destructor retires it; then it frees itself
  // with the last late completion, so it may outlive this consumer.
  InFlightPulls* m_inFlightPulls;
  std::unique_ptr<QueueStalls> m_queueStalls;
  std::unique_ptr<PauseGate> m_pauseGate;
  std::unique_ptr<ConsumeCounters> m_consumeCounters;
};

}  // namespace ostrevia

#endif  // OSTREVIA_DEFAULTMQPUSHCONSUMER_H_
