// The completion of one queue's asynchronous pulls: applies the outcome to the queue's
// process queue, hands found messages to the consume service and queues the next pull.
// One per queue, created on the queue's first asynchronous pull and kept by the consumer
// until it is destroyed; at most one pull of the queue is in flight at a time.
// Called on network pool threads (outcomes) and by the consumer's shutdown (setShutdown).
// No lock of its own: the shut-down flag is atomic, the process queue guards itself.
#ifndef OSTREVIA_CONSUMER_ASYNCPULLCALLBACK_H_
#define OSTREVIA_CONSUMER_ASYNCPULLCALLBACK_H_

#include <atomic>

#include "AsyncCallback.h"
#include "MQClientException.h"
#include "MQMessageQueue.h"
#include "PullResult.h"

namespace ostrevia {

class DefaultMQPushConsumer;
class PullRequest;

class AsyncPullCallback : public PullCallback {
 public:
  AsyncPullCallback(DefaultMQPushConsumer* consumer, PullRequest* request);
  ~AsyncPullCallback() override;
  AsyncPullCallback(const AsyncPullCallback&) = delete;
  AsyncPullCallback& operator=(const AsyncPullCallback&) = delete;

  void onSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext) override;
  void onException(MQException& e) override;

  // After this, outcomes only end the queue's pull chain.
  void setShutdown(bool shutdown) { m_shutdown.store(shutdown); }
  bool isShutdown() const { return m_shutdown.load(); }
  PullRequest* getPullRequest() const { return m_pullRequest; }

 private:
  void handleSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext);

  DefaultMQPushConsumer* m_consumer;  // not owned
  PullRequest* m_pullRequest;         // not owned: the rebalance owns it
  std::atomic<bool> m_shutdown;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_ASYNCPULLCALLBACK_H_
