// The completion of one queue's asynchronous pulls: applies the outcome to the queue's
// process queue, hands found messages to the consume service and queues the next pull.
// One per queue, created on the queue's first asynchronous pull and kept by the consumer
// until it is destroyed; at most one pull of the queue is in flight at a time.
// Called on network pool threads. No lock of its own: an outcome uses the consumer only
// inside the gate of the consumer's InFlightPulls, which shutdown closes; after that it only
// ends the queue's pull chain. The process queue guards itself.
#ifndef OSTREVIA_CONSUMER_ASYNCPULLCALLBACK_H_
#define OSTREVIA_CONSUMER_ASYNCPULLCALLBACK_H_

#include "AsyncCallback.h"
#include "MQClientException.h"
#include "MQMessageQueue.h"
#include "PullResult.h"

namespace ostrevia {

class DefaultMQPushConsumer;
class InFlightPulls;
class PullRequest;

class AsyncPullCallback : public PullCallback {
 public:
  AsyncPullCallback(DefaultMQPushConsumer* consumer, PullRequest* request, InFlightPulls* pulls);
  ~AsyncPullCallback() override;
  AsyncPullCallback(const AsyncPullCallback&) = delete;
  AsyncPullCallback& operator=(const AsyncPullCallback&) = delete;

  void onSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext) override;
  void onException(MQException& e) override;

  PullRequest* getPullRequest() const { return m_pullRequest; }

 private:
  void handleSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext);

  DefaultMQPushConsumer* m_consumer;  // not owned
  PullRequest* m_pullRequest;         // not owned: the rebalance owns it
  InFlightPulls* m_pulls;             // not owned
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_ASYNCPULLCALLBACK_H_
