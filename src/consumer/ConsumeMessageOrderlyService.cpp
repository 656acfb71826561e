/*
 * Hands a queue's messages to the listener in order: a job names only the queue and takes batches
 * from its cache while holding the queue's critical section. Jobs run on the consume pool and come
 * from pulls, timers and a resume after a pause. A second io service with its own thread carries
 * the periodic lock-all, which matters in clustering only, and the delayed retries, which post
 * back to the pool. A rejected batch returns to the cache and holds its queue back until a delay
 * has passed. Stopping sets m_shutdownInProgress first, and submits and timers check it before
 * adding work.
 */
#include "consumer/ConsumeMessageOrderlyService.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "DefaultMQPushConsumer.h"
#include "common/UtilAll.h"
#include "consumer/PauseGate.h"
#include "consumer/PullRequest.h"
#include "consumer/QueueStats.h"
#include "consumer/Rebalance.h"
#include "log/Logging.h"

namespace ostrevia {

// The consume pool starts here, the timer thread only in start(). When the consumer is not a push
// consumer the cast gives null, and the service then works with batches of one message and no
// pause gate.
ConsumeMessageOrderlyService::ConsumeMessageOrderlyService(MQConsumer* consumer, int threadCount,
                                                           MQMessageListener* listener)
    : m_consumer(consumer),
      m_pushConsumer(dynamic_cast<DefaultMQPushConsumer*>(consumer)),
      m_shutdownInProgress(false),
      m_messageListener(listener),
      m_listenerType(listener == nullptr ? LISTENER_DEFAULT : listener->getMessageListenerType()),
      m_maxContinuousConsumeTime(MAX_CONTINUOUS_CONSUME_TIME_MS),
      m_lockIntervalMs(static_cast<int64_t>(PullRequest::RebalanceLockInterval)),
      m_lockAllTimer(m_timerIoService.service()) {
  m_ioService.startPoolInheritingName("oderlyConsumeTP", threadCount);
}

ConsumeMessageOrderlyService::~ConsumeMessageOrderlyService() { stopThreadPool(); }

// A second call, or a call after the service was stopped, does nothing.
void ConsumeMessageOrderlyService::start() {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  if (m_shutdownInProgress || m_timerIoService.startedThreads() > 0) {
    return;
  }
  // Armed before the thread runs, so the fixed rate counts from the start of the service.
  m_lockAllTimer.expires_after(std::chrono::milliseconds(m_lockIntervalMs));
  armLockAll();
  m_timerIoService.startThread("", [this]() {
    LOG_INFO("ConsumeMessageOrderlyService::boost asio async service runing");
    m_timerIoService.service().run();
  });
}

void ConsumeMessageOrderlyService::armLockAll() {
  m_lockAllTimer.async_wait([this](const boost::system::error_code& ec) {
    // The error code covers a cancelled wait, the flag a timer that expired just as shutdown
    // began; either way the chain ends because nothing arms it again.
    if (ec || m_shutdownInProgress) {
      return;
    }
    if (isClustering()) {
      // An exception leaving the handler would come out of run() on the timer thread and end the
      // periodic locking, so it is logged and the timer is armed as usual.
      try {
        lockAllMQ();
      } catch (std::exception& e) {
        LOG_ERROR("lock all of group:%s failed:%s", m_consumer->getGroupName().c_str(), e.what());
      }
    }
    // A fixed rate: the next expiry follows the previous one, however long the lock-all took.
    m_lockAllTimer.expires_at(m_lockAllTimer.expiry() + std::chrono::milliseconds(m_lockIntervalMs));
    // An expiry already in the past fires at once, so a lock-all that took longer than the
    // interval is followed by the next without a pause.
    armLockAll();
  });
}

// The pool is stopped before the locks are given up: once unlocked, a queue may go to another
// consumer, and no job here should still be working on it.
void ConsumeMessageOrderlyService::shutdown() {
  stopThreadPool();
  if (isClustering()) {
    unlockAllMQ();
  }
}

void ConsumeMessageOrderlyService::stopThreadPool() {
  {
    // The flag is set before anything is stopped, so jobs and timer handlers still running see it.
    // The timer thread is joined ahead of the pool because its handlers post into the pool. The
    // destructor comes through here again after a shutdown().
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_shutdownInProgress = true;
  }
  m_ioService.stop();
  m_timerIoService.stop();
  m_timerIoService.join();
  stopPool(m_ioService);
}

MessageListenerType ConsumeMessageOrderlyService::getConsumeMsgSerivceListenerType() { return m_listenerType; }

bool ConsumeMessageOrderlyService::isClustering() const { return m_consumer->getMessageModel() == CLUSTERING; }

bool ConsumeMessageOrderlyService::lockOneMQ(const MQMessageQueue& mq) {
  Rebalance* rebalance = m_consumer->getRebalance();
  return rebalance != nullptr && rebalance->lock(mq);
}

void ConsumeMessageOrderlyService::lockAllMQ() {
  Rebalance* rebalance = m_consumer->getRebalance();
  if (rebalance != nullptr) {
    rebalance->lockAll();
  }
}

void ConsumeMessageOrderlyService::unlockAllMQ() {
  Rebalance* rebalance = m_consumer->getRebalance();
  if (rebalance != nullptr) {
    rebalance->unlockAll(false);
  }
}

// The messages are ignored because the caller has already cached them and the job takes them from
// there. Jobs of one queue are therefore interchangeable: whichever runs first may consume what
// several pulls brought.
void ConsumeMessageOrderlyService::submitConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs) {
  (void)msgs;
  if (request == nullptr || m_shutdownInProgress) {
    return;
  }
  boost::asio::post(m_ioService.service(), [this, request]() { ConsumeRequest(request); });
}

void ConsumeMessageOrderlyService::tryLockLaterAndReconsume(PullRequest* request, bool tryLock) {
  if (m_shutdownInProgress) {
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(
      m_timerIoService.service(), std::chrono::milliseconds(tryLock ? RELOCK_DELAY_MS : RECONSUME_DELAY_MS));
  // The handler captures the shared pointer to its own timer, which keeps the timer alive until it
  // fires; otherwise it would be destroyed on return and the wait cancelled.
  timer->async_wait([this, timer, request, tryLock](const boost::system::error_code& ec) {
    if (ec || m_shutdownInProgress) {
      return;
    }
    LOG_INFO("submit consumeRequest later for mq:%s", request->m_messageQueue.toString().c_str());
    std::vector<MQMessageExt> none;
    submitConsumeRequest(request, none);
    if (tryLock) {
      lockOneMQ(request->m_messageQueue);
    }
  });
}

// One deadline is kept per queue, and a later call replaces it. The steady clock keeps the delay
// unaffected by changes to the system time.
void ConsumeMessageOrderlyService::holdBack(PullRequest* request, int delayMillis) {
  std::lock_guard<std::mutex> lock(m_heldBackMutex);
  m_heldBackUntil[request] = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMillis);
}

// Also removes a deadline that has passed. After holdBack(request, 500) at time 0, a call at 499
// returns true, and one at 500 returns false and erases the entry.
bool ConsumeMessageOrderlyService::isHeldBack(PullRequest* request) {
  std::lock_guard<std::mutex> lock(m_heldBackMutex);
  auto it = m_heldBackUntil.find(request);
  if (it == m_heldBackUntil.end()) {
    return false;
  }
  if (std::chrono::steady_clock::now() < it->second) {
    return true;
  }
  m_heldBackUntil.erase(it);
  return false;
}

void ConsumeMessageOrderlyService::ConsumeRequest(PullRequest* request) {
  const std::string queue = request->m_messageQueue.toString();
  // Held until the function returns, so jobs of one queue take turns however many threads the pool
  // has, and batches reach the listener in cache order.
  std::unique_lock<std::timed_mutex> section(request->getPullRequestCriticalSection(), std::try_to_lock);
  // The wait runs against the system clock: that form maps to pthread_mutex_timedlock, which
  // the thread sanitizer sees (the steady-clock form it does not, and then flags each unlock).
  if (!section.owns_lock() &&
      !section.try_lock_until(std::chrono::system_clock::now() +
                              std::chrono::milliseconds(CRITICAL_SECTION_WAIT_MS))) {
    // The holder keeps taking messages until the cache is empty, these included.
    LOG_ERROR("ConsumeRequest of:%s get timed_mutex timeout", queue.c_str());
    return;
  }
  if (request->isDroped()) {
    LOG_WARN("the pull result is NULL or Had been dropped");
    request->clearAllMsgs();
    return;
  }
  if (m_messageListener == nullptr) {
    return;
  }
  // Fresh pulls go on submitting jobs for a held back queue; without this check one of them would
  // deliver the rejected batch again before its delay is over.
  if (isHeldBack(request)) {
    // The retry of a rejected batch is already on the timer.
    return;
  }
  bool clustering = isClustering();
  if (clustering && (!request->isLocked() || request->isLockExpired())) {
    LOG_ERROR("message queue:%s was not locked", queue.c_str());
    tryLockLaterAndReconsume(request, true);
    return;
  }

  int batchSize = 1;
  if (m_pushConsumer != nullptr && m_pushConsumer->getConsumeMessageBatchMaxSize() > 0) {
    batchSize = m_pushConsumer->getConsumeMessageBatchMaxSize();
  }
  const uint64_t beginTime = UtilAll::currentTimeMillis();
  while (true) {
    // Checked only between batches, so a listener call is never cut short. With a limit of 60000
    // ms, a batch begun at 59999 runs to its end and the next check gives the thread up, with a
    // timer set to go on later.
    if (UtilAll::currentTimeMillis() - beginTime > static_cast<uint64_t>(m_maxContinuousConsumeTime)) {
      LOG_INFO("continuely consume message queue:%s more than 60s, consume it later", queue.c_str());
      tryLockLaterAndReconsume(request, false);
      break;
    }
    // A queue dropped (or whose lock lapsed) while it was consumed stops before its next
    // batch: the next owner may already hold the broker lock.
    if (request->isDroped()) {
      LOG_INFO("mq:%s dropped while it was consumed", queue.c_str());
      break;
    }
    if (clustering && (!request->isLocked() || request->isLockExpired())) {
      LOG_ERROR("message queue:%s was not locked", queue.c_str());
      tryLockLaterAndReconsume(request, true);
      break;
    }
    // A paused consumer calls no listener: the queue's cache waits and is consumed on from
    // here at resume.
    if (m_pushConsumer != nullptr && m_pushConsumer->pauseGate().parkConsume([this, request]() {
          std::vector<MQMessageExt> none;
          submitConsumeRequest(request, none);
        })) {
      break;
    }
    std::vector<MQMessageExt> msgs;
    request->takeMessages(msgs, batchSize);
    // An empty cache ends the job without a retry: a pull that brings more messages caches them
    // and then submits a job of its own.
    bool stop = msgs.empty();
    if (!stop) {
      request->setLastConsumeTimestamp(UtilAll::currentTimeMillis());
      // Starts as a rejection, so a listener that throws leaves its batch to be retried.
      ConsumeStatus status = RECONSUME_LATER;
      countConsume(request, m_pushConsumer, ConsumeCount::DELIVERED, static_cast<int64_t>(msgs.size()));
      try {
        status = m_messageListener->consumeMessage(msgs);
      } catch (std::exception& e) {
        LOG_ERROR("listener of mq:%s threw:%s", queue.c_str(), e.what());
      } catch (...) {
        LOG_ERROR("listener of mq:%s threw", queue.c_str());
      }
      countConsume(request, m_pushConsumer,
                   status == RECONSUME_LATER ? ConsumeCount::RECONSUMED : ConsumeCount::CONSUMED,
                   static_cast<int64_t>(msgs.size()));
      if (status == RECONSUME_LATER) {
        // Back into the cache, first in line; retried here, never sent back.
        request->makeMessageToCosumeAgain(msgs);
        // Must come before the timer is set. Both use the same delay, so the hold lapses no later
        // than the timer fires; the other way round, the retry job could find the queue still held
        // and return, with no timer left to try again.
        holdBack(request, RECONSUME_DELAY_MS);
        tryLockLaterAndReconsume(request, false);
        stop = true;
      } else {
        // Reached for any status but RECONSUME_LATER. The batch is settled here before the next
        // one is taken, and the offset commit() returns is recorded at once.
        int64_t offset = request->commit();
        m_consumer->updateConsumeOffset(request->m_messageQueue, offset);
      }
    }
    // Tested after the batch was committed or put back, so a shutdown during the listener call
    // does not lose its result.
    if (m_shutdownInProgress) {
      LOG_INFO("shutdown inprogress, break the consuming");
      return;
    }
    if (stop) {
      break;
    }
  }
  LOG_DEBUG("consume once exit of mq:%s", queue.c_str());
}

}  // namespace ostrevia
