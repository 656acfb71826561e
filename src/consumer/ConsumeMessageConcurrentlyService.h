// Runs a concurrent listener on a pool of "ConsumeTP" threads: several batches at once, of
// one queue or many, in any order. After each listener call the batch is acknowledged: a
// rejected batch is sent back to the broker for redelivery through the group's retry topic
// (clustering) or consumed here again after a short delay, its reconsume times counted, and
// dropped with a warning only after MAX_BROADCAST_RECONSUME_TIMES redeliveries
// (broadcasting), and the queue's consume offset moves to the lowest message still cached. A message whose send back fails stays cached and is
// handed to the listener again after a short delay, so the offset never passes it.
// Owns: the job queue and its threads. The consumer and listener are not owned.
// Called from: pull task threads and network pool threads (submitConsumeRequest), the
// consumer's start() and shutdown(); jobs run on the pool threads. m_stateMutex guards
// m_stopped. Locks: docs/THREADS.md, "Push consumer".
#ifndef OSTREVIA_CONSUMER_CONSUMEMESSAGECONCURRENTLYSERVICE_H_
#define OSTREVIA_CONSUMER_CONSUMEMESSAGECONCURRENTLYSERVICE_H_

#include <mutex>
#include <vector>

#include "MQConsumer.h"
#include "MQMessageExt.h"
#include "MQMessageListener.h"
#include "common/ThreadUtil.h"
#include "consumer/ConsumeMsgService.h"

namespace ostrevia {

class DefaultMQPushConsumer;
class PullRequest;

class ConsumeMessageConcurrentlyService : public ConsumeMsgService {
 public:
  // Delay before messages whose send back failed (or, broadcasting, that were not consumed)
  // are consumed again locally.
  static constexpr int CONSUME_AGAIN_DELAY_MS = 1000;
  // Broadcasting: a message is handed to the listener again until it was refused this many
  // times more than once (the brokers' usual bound on redeliveries); then it is dropped.
  static constexpr int MAX_BROADCAST_RECONSUME_TIMES = 16;

  // Starts threadCount pool threads at once (at least one).
  ConsumeMessageConcurrentlyService(MQConsumer* consumer, int threadCount, MQMessageListener* listener);
  ~ConsumeMessageConcurrentlyService() override;

  void start() override;
  void shutdown() override;
  // A job that is running finishes; jobs still queued are discarded. Joins the pool.
  void stopThreadPool() override;
  // Queues the messages, one pull's worth, as one batch for one listener call and returns at
  // once; takes them (msgs is left empty), since the process queue holds its own copies. The
  // consumer's batch size plays no part here (it sizes the orderly service's batches).
  void submitConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs) override;
  MessageListenerType getConsumeMsgSerivceListenerType() override;

  // Messages redelivered through the group's retry topic get back the topic they were sent to.
  void resetRetryTopic(std::vector<MQMessageExt>& msgs);
  // True when resetRetryTopic would change one of them.
  bool anyFromRetryTopic(const std::vector<MQMessageExt>& msgs) const;

  void setConsumeAgainDelay(int millis) { m_consumeAgainDelayMs = millis; }

 private:
  void ConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs);
  void postConsumeRequest(PullRequest* request, std::vector<MQMessageExt> msgs);
  void postConsumeRequestLater(PullRequest* request, std::vector<MQMessageExt> msgs, int delayMillis);
  // True when the broker took the message back.
  bool sendMessageBack(MQMessageExt& msg);

  MQConsumer* m_consumer;                     // not owned
  DefaultMQPushConsumer* m_pushConsumer;      // the same object when it is one; not owned
  MQMessageListener* m_messageListener;       // not owned
  // Asked once: every pull asks for it, and only consume threads should call the listener.
  const MessageListenerType m_listenerType;
  IoServiceThreads m_ioService;  // the job queue with its keep-alive token and the pool
  std::mutex m_stateMutex;
  bool m_stopped;  // guarded by m_stateMutex
  int m_consumeAgainDelayMs;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_CONSUMEMESSAGECONCURRENTLYSERVICE_H_
