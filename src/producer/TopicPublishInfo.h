// The producer's view of one topic: its publish queues and the ones set aside after a
// failed send. A resume task puts set-aside queues back into service after five minutes; it
// looks once a minute. The task is one timer on the process-wide "PubInfoResume" timer
// service that every TopicPublishInfo shares, so a topic costs no thread and no descriptor.
// Called by every sending thread of every producer of a factory at once, by the factory while
// it builds the object (before it is published in the factory's table), and by the resume
// task on the timer thread. m_queueMutex guards the queue list and the three maps;
// m_sendWhichQueue is atomic. The destructor cancels the resume task first, waiting for a
// check in progress, so no check runs on a destroyed object.
// Locks: docs/THREADS.md, "Producer, client factory and client registry".
#ifndef OSTREVIA_PRODUCER_TOPICPUBLISHINFO_H_
#define OSTREVIA_PRODUCER_TOPICPUBLISHINFO_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MQMessageQueue.h"
#include "common/TimerService.h"

namespace ostrevia {

class TopicPublishInfo {
 public:
  // Broker name and queue id kept apart, so broker-a1/2 and broker-a/12 never collide.
  typedef std::pair<std::string, int> QueueKey;

  // A queue set aside this long (or longer) is back in service at the next resume run.
  static const int64_t NON_SERVICE_HOLD_MILLIS = 300000;
  static const int RESUME_PERIOD_SECONDS = 60;

  TopicPublishInfo();
  virtual ~TopicPublishInfo();
  TopicPublishInfo(const TopicPublishInfo&) = delete;
  TopicPublishInfo& operator=(const TopicPublishInfo&) = delete;

  // Only while the factory builds the object: the list is read without the lock later.
  void updateMessageQueueList(const MQMessageQueue& mq);

  // The list never changes once the object is published, so callers read it unlocked.
  const std::vector<MQMessageQueue>& getQueueList();
  bool hasQueues();

  MQMessageQueue selectOneMessageQueue(const MQMessageQueue& lastmq, int& mq_index);
  MQMessageQueue selectOneActiveMessageQueue(const MQMessageQueue& lastmq, int& mq_index);

  void updateNonServiceMessageQueue(const MQMessageQueue& mq, int timeoutMillis);
  void resumeNonServiceMessageQueueList();
  // The resume pass against a given clock, the form the timer and the tests share.
  void resumeNonServiceMessageQueueList(int64_t nowMillis);

  int getSendWhichQueue() const { return m_sendWhichQueue.load(); }
  void setSendWhichQueue(int value) { m_sendWhichQueue.store(value); }

  bool isAvailable(const MQMessageQueue& mq);
  // When the queue was last set aside (ms since the epoch), or -1 when it never was.
  int64_t getNonServiceSince(const MQMessageQueue& mq);

 private:
  static QueueKey keyOf(const MQMessageQueue& mq) {
    return QueueKey(mq.getBrokerName(), mq.getQueueId());
  }
  // Reset at the largest int32, then increment: the counter never overflows.
  void advanceSendWhichQueue();
  template <typename Accept>
  int scanQueues(int pos, bool lastBrokerKnown, int& examined, Accept accept);

  std::mutex m_queueMutex;
  std::vector<MQMessageQueue> m_queues;                  // guarded by m_queueMutex
  std::map<QueueKey, MQMessageQueue> m_availableQueues;  // guarded by m_queueMutex
  std::map<QueueKey, MQMessageQueue> m_nonServiceQueues;
  std::atomic<int> m_sendWhichQueue;
  std::map<MQMessageQueue, int64_t> m_nonServiceSince;

  TimerService::Task m_resumeTask;  // on the shared resume timer service
};

}  // namespace ostrevia

#endif  // OSTREVIA_PRODUCER_TOPICPUBLISHINFO_H_
