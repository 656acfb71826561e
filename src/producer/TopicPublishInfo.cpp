#include "producer/TopicPublishInfo.h"

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

#include "common/UtilAll.h"
#include "log/Logging.h"

namespace ostrevia {

const int64_t TopicPublishInfo::NON_SERVICE_HOLD_MILLIS;
// Needs this definition outside the class because std::chrono::seconds takes its argument by
// reference.
const int TopicPublishInfo::RESUME_PERIOD_SECONDS;

namespace {

// The timer service every TopicPublishInfo of the process shares: made by the first one, its
// thread joined when the last one goes. Its holder is never destroyed, so a TopicPublishInfo
// made or destroyed during process exit still finds it.
std::shared_ptr<TimerService> resumeTimerService() {
  static std::mutex* const mutex = new std::mutex();
  static std::weak_ptr<TimerService>* const current = new std::weak_ptr<TimerService>();
  std::lock_guard<std::mutex> lock(*mutex);
  std::shared_ptr<TimerService> service = current->lock();
  if (!service) {
    service = TimerService::create("PubInfoResume");
    *current = service;
  }
  return service;
}

}  // namespace

TopicPublishInfo::TopicPublishInfo() : m_sendWhichQueue(0) {
  // Fixed rate: the first check a minute after construction, then once a minute.
  const std::chrono::milliseconds period = std::chrono::seconds(RESUME_PERIOD_SECONDS);
  m_resumeTask = resumeTimerService()->schedule(period, period, [this]() { resumeNonServiceMessageQueueList(); });
}

TopicPublishInfo::~TopicPublishInfo() {
  // Before any member goes: a check in progress ends first, and none starts afterwards.
  m_resumeTask.cancel();
}

void TopicPublishInfo::updateMessageQueueList(const MQMessageQueue& mq) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // A queue added twice gets two entries here, and so two turns in a scan, but one in the map.
  m_queues.push_back(mq);
  QueueKey key = keyOf(mq);
  m_availableQueues[key] = mq;
  m_nonServiceQueues.erase(key);
}

const std::vector<MQMessageQueue>& TopicPublishInfo::getQueueList() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_queues;
}

bool TopicPublishInfo::hasQueues() {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return !m_queues.empty();
}

void TopicPublishInfo::advanceSendWhichQueue() {
  // Only a counter at INT_MAX matches and becomes 0, so it reads 1 after the add.
  int expected = INT_MAX;
  m_sendWhichQueue.compare_exchange_strong(expected, 0);
  m_sendWhichQueue.fetch_add(1);
}

// Walks the list once from pos, advancing the round-robin counter per step, and returns the
// index of the first queue accept() takes, or -1; examined is the last index looked at. Called
// under m_queueMutex with a non-empty list.
template <typename Accept>
int TopicPublishInfo::scanQueues(int pos, bool lastBrokerKnown, int& examined, Accept accept) {
  const int n = static_cast<int>(m_queues.size());
  for (int i = 0; i < n; ++i, ++pos) {
    advanceSendWhichQueue();
    // With 4 queues and a start at 3, the order is 3, 0, 1, 2.
    if (pos >= n) {
      pos = pos % n;
    }
    LOG_DEBUG("lastmq broker %s, m_sendWhichQueue:%d, pos:%d", lastBrokerKnown ? "not empty" : "empty",
              m_sendWhichQueue.load(), pos);
    examined = pos;
    if (accept(m_queues[pos])) return pos;
  }
  return -1;
}

// Without a broker name in lastmq this takes the queue at mq_index modulo the size (5 with 4
// queues gives 1), in service or not. mq_index receives the index of the queue returned, not the
// one after it, and keeps its value on failure.
MQMessageQueue TopicPublishInfo::selectOneMessageQueue(const MQMessageQueue& lastmq, int& mq_index) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  if (m_queues.empty()) {
    LOG_ERROR("m_queues empty");
    return MQMessageQueue();
  }
  LOG_DEBUG("selectOneMessageQueue Enter, queue size:%zu", m_queues.size());
  if (mq_index < 0) {
    LOG_ERROR("mq_index is negative");
    return MQMessageQueue();
  }
  const int n = static_cast<int>(m_queues.size());
  int pos = mq_index % n;
  if (!lastmq.getBrokerName().empty()) {
    int examined = pos;
    const int found = scanQueues(pos, true, examined, [&](const MQMessageQueue& mq) {
      return mq.getBrokerName() != lastmq.getBrokerName();
    });
    if (found >= 0) {
      mq_index = found;
      return m_queues[found];
    }
    LOG_ERROR("could not find property mq");
    return MQMessageQueue();
  }
  advanceSendWhichQueue();
  LOG_DEBUG("lastmq broker empty, m_sendWhichQueue:%d, pos:%d", m_sendWhichQueue.load(), pos);
  mq_index = pos;
  return m_queues[pos];
}

MQMessageQueue TopicPublishInfo::selectOneActiveMessageQueue(const MQMessageQueue& lastmq, int& mq_index) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  if (m_queues.empty()) {
    LOG_ERROR("m_queues empty");
    return MQMessageQueue();
  }
  if (mq_index < 0) {
    LOG_ERROR("mq_index is negative");
    return MQMessageQueue();
  }
  const int n = static_cast<int>(m_queues.size());
  const int pos = mq_index % n;
  auto available = [&](const MQMessageQueue& mq) { return m_availableQueues.count(keyOf(mq)) != 0; };
  if (!lastmq.getBrokerName().empty()) {
    int examined = pos;
    const int found = scanQueues(pos, true, examined, [&](const MQMessageQueue& mq) {
      return mq.getBrokerName() != lastmq.getBrokerName() && available(mq);
    });
    if (found >= 0) {
      mq_index = found;
      return m_queues[found];
    }
    // Nothing in service on another broker: a set-aside queue there beats the failed one.
    for (const auto& entry : m_nonServiceQueues) {
      // The map is sorted by broker name, then queue id, so the lowest match wins; it stays set
      // aside, and mq_index is left as passed in.
      if (entry.second.getBrokerName() != lastmq.getBrokerName()) {
        return entry.second;
      }
    }
    LOG_ERROR("can not find property mq");
    return MQMessageQueue();
  }
  int examined = pos;
  const int found = scanQueues(pos, false, examined, available);
  // Stored even when no queue was available: from 1 with 4 queues the scan ends at 0, and mq_index
  // becomes 0.
  mq_index = examined;
  if (found >= 0) {
    return m_queues[found];
  }
  for (const auto& entry : m_nonServiceQueues) {
    if (!entry.second.getBrokerName().empty()) {
      return entry.second;
    }
  }
  LOG_ERROR("can not find property mq");
  return MQMessageQueue();
}

void TopicPublishInfo::updateNonServiceMessageQueue(const MQMessageQueue& mq, int /*timeoutMillis*/) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  QueueKey key = keyOf(mq);
  // A repeated report keeps the first time, so it does not lengthen the hold.
  if (m_nonServiceQueues.count(key) != 0) {
    return;
  }
  LOG_INFO("updateNonServiceMessageQueue of mq:%s", mq.toString().c_str());
  m_nonServiceSince[mq] = UtilAll::currentTimeMillis();
  m_nonServiceQueues[key] = mq;
  m_availableQueues.erase(key);
}

void TopicPublishInfo::resumeNonServiceMessageQueueList() {
  resumeNonServiceMessageQueueList(UtilAll::currentTimeMillis());
}

void TopicPublishInfo::resumeNonServiceMessageQueueList(int64_t nowMillis) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  // Entries remain here after their queue returns, which lets getNonServiceSince still report the
  // last time.
  for (const auto& entry : m_nonServiceSince) {
    // With a run every 60 s, a queue set aside 10 s after one is 290 s old at the fifth and stays
    // out; the sixth, at 350 s, brings it back.
    if (nowMillis - entry.second >= NON_SERVICE_HOLD_MILLIS) {
      QueueKey key = keyOf(entry.first);
      // Only a queue still set aside comes back; one in service stays as it is.
      if (m_nonServiceQueues.erase(key) != 0) {
        m_availableQueues[key] = entry.first;
      }
    }
  }
}

bool TopicPublishInfo::isAvailable(const MQMessageQueue& mq) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  return m_availableQueues.count(keyOf(mq)) != 0;
}

int64_t TopicPublishInfo::getNonServiceSince(const MQMessageQueue& mq) {
  std::lock_guard<std::mutex> lock(m_queueMutex);
  auto it = m_nonServiceSince.find(mq);
  return it == m_nonServiceSince.end() ? -1 : it->second;
}

}  // namespace ostrevia
