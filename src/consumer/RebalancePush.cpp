/*
 * Brings the process queues of one topic in line with the queues allocated to this consumer.
 * updateRequestTableInRebalance first drops the lost queues, which persists their offsets, then
 * walks the allocated ones and keeps, resumes or creates a request for each. A queue gets a pull
 * task only after computePullFromWhere has given an offset of 0 or more; a negative one leaves it
 * for a later pass. Failed offset reads are also noted in the consumer's stall record, and a later
 * success ends the entry. Everything that needs a push consumer goes through a dynamic_cast of
 * m_consumer and falls back when that gives null.
 */
#include "consumer/RebalancePush.h"

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "DefaultMQPushConsumer.h"
#include "MQClientException.h"
#include "MQMessageListener.h"
#include "common/UtilAll.h"
#include "consumer/OffsetStore.h"
#include "consumer/PullRequest.h"
#include "consumer/QueueStall.h"
#include "log/Logging.h"

namespace ostrevia {

RebalancePush::RebalancePush(MQConsumer* consumer, MQClientFactory* factory) : Rebalance(consumer, factory) {}

RebalancePush::~RebalancePush() {}

// Required by the base class, but a push consumer takes no action here; the casts to void only
// silence unused parameter warnings.
void RebalancePush::messageQueueChanged(const std::string& topic, std::vector<MQMessageQueue>& mqAll,
                                        std::vector<MQMessageQueue>& allocated) {
  (void)topic;
  (void)mqAll;
  (void)allocated;
}

bool RebalancePush::isOrderlyClustering() {
  // The listener type is asked of the push consumer, so for another kind of consumer the cast
  // gives null and the answer is false before the message model is looked at.
  DefaultMQPushConsumer* consumer = dynamic_cast<DefaultMQPushConsumer*>(m_consumer);
  return consumer != nullptr && consumer->getMessageListenerType() == LISTENER_ORDERLY &&
         m_consumer->getMessageModel() == CLUSTERING;
}

// The order matters: wait for the running batch, persist, forget the in-memory offset, and free
// the broker lock last. Removing the offset before persist would leave persist nothing to send,
// and unlocking earlier would let another consumer take the queue before its offset was sent.
void RebalancePush::removeUnnecessaryMessageQueue(const MQMessageQueue& mq) {
  OffsetStore* store = getOffsetStore();
  PullRequest* request = getPullRequest(mq);
  // Declared outside the if block so that the critical section, once taken, stays held through
  // persist and unlock until the method returns. Inside the block it would be released before the
  // offset is written.
  std::unique_lock<std::timed_mutex> section;
  bool handOver = true;
  // Only locked consumption has to wait here. The wait blocks the rebalancing thread for up to
  // DROP_CONSUME_WAIT_MS per lost queue, so three busy queues can delay a pass by about 3 seconds.
  if (isOrderlyClustering() && request != nullptr) {
    // A batch being consumed must commit before the offset is written and the broker lock
    // freed; otherwise the next owner consumes the queue beside it, from an older offset.
    section = std::unique_lock<std::timed_mutex>(request->getPullRequestCriticalSection(), std::defer_lock);
    // Against the system clock, the timed form the thread sanitizer understands.
    handOver = section.try_lock_until(std::chrono::system_clock::now() +
                                      std::chrono::milliseconds(DROP_CONSUME_WAIT_MS));
    if (!handOver) {
      LOG_WARN("mq:%s is still being consumed, its broker lock is left to expire", mq.toString().c_str());
    }
  }
  // Runs after a timed-out wait too, so what has been committed by then is still sent; only the
  // unlock depends on handOver.
  if (store != nullptr) {
    store->persist(mq, m_consumer->getSessionCredentials());
    store->removeOffset(mq);
  }
  DefaultMQPushConsumer* consumer = dynamic_cast<DefaultMQPushConsumer*>(m_consumer);
  if (handOver && consumer != nullptr && consumer->getMessageListenerType() == LISTENER_ORDERLY) {
    unlock(mq);
  }
}

int64_t RebalancePush::queryMaxOffset(const MQMessageQueue& mq) { return m_consumer->maxOffset(mq); }

int64_t RebalancePush::querySearchOffset(const MQMessageQueue& mq, int64_t timestampMillis) {
  return m_consumer->searchOffset(mq, timestampMillis);
}

// Turns an MQException into -1 so that callers need to test only the sign. Other exception types
// are not caught and pass on to the caller.
int64_t RebalancePush::readMaxOffset(const MQMessageQueue& mq) {
  try {
    return queryMaxOffset(mq);
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
    return -1;
  }
}

int64_t RebalancePush::readStartOffset(const MQMessageQueue& mq) {
  DefaultMQPushConsumer* consumer = dynamic_cast<DefaultMQPushConsumer*>(m_consumer);
  // 0 stands for an unknown start time and skips the search, leaving only the max offset.
  const int64_t startedAt = consumer != nullptr ? consumer->getStartedAtMillis() : 0;
  const std::string queue = mq.toString();
  if (startedAt > 0) {
    // What was stored since this consumer started is for it: the queue's max offset of the
    // moment it is first owned would skip what arrived before (a route or a pass that came
    // late, a topic made by its first send).
    try {
      // Example: the consumer starts at time 1000, offset 42 is the first message stored after
      // that, and the queue is first owned when its max offset is 60. The search gives 42, while
      // the max offset would skip 42 to 59.
      int64_t offset = querySearchOffset(mq, startedAt);
      if (offset >= 0) {
        LOG_INFO("CONSUME_FROM_LAST_OFFSET, offset of mq:%s at the consumer's start %lld is:%lld", queue.c_str(),
                 static_cast<long long>(startedAt), static_cast<long long>(offset));
        return offset;
      }
      LOG_WARN("searchOffset of mq:%s answered %lld, using its max offset", queue.c_str(),
               static_cast<long long>(offset));
    } catch (MQException& e) {
      LOG_WARN("searchOffset of mq:%s failed, using its max offset: %s", queue.c_str(), e.what());
    }
  }
  // Reached when there is no start time, when the search threw, or when it answered a negative
  // offset. If this read fails as well, the -1 goes back to computePullFromWhere, which records
  // the stall.
  int64_t maxOffset = readMaxOffset(mq);
  if (maxOffset >= 0) {
    LOG_INFO("CONSUME_FROM_LAST_OFFSET, maxOffset of mq:%s is:%lld", queue.c_str(), static_cast<long long>(maxOffset));
  }
  return maxOffset;
}

// Unlike readStartOffset, this has no fallback to the max offset: starting there could skip
// messages stored since the requested time. A failed search therefore holds the queue back.
int64_t RebalancePush::readTimestampOffset(const MQMessageQueue& mq) {
  DefaultMQPushConsumer* consumer = dynamic_cast<DefaultMQPushConsumer*>(m_consumer);
  const int64_t timestamp = consumer != nullptr ? consumer->getConsumeTimestamp() : -1;
  const std::string queue = mq.toString();
  if (timestamp < 0) {
    LOG_ERROR("CONSUME_FROM_TIMESTAMP error, no consume timestamp is set, mq:%s is not started", queue.c_str());
    noteStartOutcome(mq, QueueStallReason::START_OFFSET_UNREADABLE, true, -1, "no consume timestamp is set");
    return -1;
  }
  // The detail is kept as a string because the exception and its cause end with the catch block,
  // while the stall is noted after it. The code stays -1 when the broker answers a negative offset
  // without raising an exception.
  std::string detail;
  int32_t code = -1;
  int64_t offset = -1;
  try {
    offset = querySearchOffset(mq, timestamp);
    if (offset < 0) {
      detail = "the broker answered offset " + std::to_string(offset) + " for the consume timestamp";
    }
  } catch (MQException& e) {
    offset = -1;
    // The broker's own answer, when the failure carries it, says why.
    const MQException& why = e.GetCause() != nullptr ? *e.GetCause() : e;
    code = why.GetError();
    detail = std::string("the offset at the consume timestamp could not be read: ") + why.what();
  }
  // One call serves both outcomes: a negative offset records the failure, any other ends an
  // earlier stall of this reason.
  noteStartOutcome(mq, QueueStallReason::START_OFFSET_UNREADABLE, offset < 0, code, detail);
  if (offset < 0) {
    LOG_ERROR("CONSUME_FROM_TIMESTAMP error, searchOffset of mq:%s at %lld failed, try it in the next pass",
              queue.c_str(), static_cast<long long>(timestamp));
    return -1;
  }
  LOG_INFO("CONSUME_FROM_TIMESTAMP, offset of mq:%s at %lld is:%lld", queue.c_str(), static_cast<long long>(timestamp),
           static_cast<long long>(offset));
  return offset;
}

// The pointer refers to the record inside the consumer, so callers must not delete it.
QueueStalls* RebalancePush::queueStalls() {
  DefaultMQPushConsumer* consumer = dynamic_cast<DefaultMQPushConsumer*>(m_consumer);
  return consumer == nullptr ? nullptr : &consumer->queueStalls();
}

// Stalls are kept per queue and reason, so ending one reason leaves the other in place. Without a
// stall record, the call does nothing.
void RebalancePush::noteStartOutcome(const MQMessageQueue& mq, QueueStallReason reason, bool failed, int32_t code,
                                     const std::string& detail) {
  QueueStalls* stalls = queueStalls();
  if (stalls == nullptr) {
    return;
  }
  const std::string queue = mq.toString();
  if (failed) {
    int failures = stalls->record(mq, reason, -1, code, detail);
    LOG_WARN("mq:%s is not started (%s): %d failure(s), the last with code %d: %s", queue.c_str(),
             queueStallReasonName(reason), failures, code, detail.c_str());
    return;
  }
  // A count of 0 means there was no stall to end, so the usual successful start logs nothing here.
  int failures = stalls->clear(mq, reason);
  if (failures > 0) {
    LOG_INFO("mq:%s can start after %d failure(s) (%s)", queue.c_str(), failures, queueStallReasonName(reason));
  }
}

// Reads the stored offset first, and it wins under every ConsumeFromWhere value; the setting
// decides only where a queue without one begins. With 500 stored, all three settings return 500.
// With nothing stored, an ordinary topic gets 0 under CONSUME_FROM_FIRST_OFFSET, and a broker
// query decides under the other two.
int64_t RebalancePush::computePullFromWhere(const MQMessageQueue& mq) {
  ConsumeFromWhere where = m_consumer->getConsumeFromWhere();
  // Other settings are refused before the store is read or a stall noted, so the default branch of
  // the switch below is only a fallback.
  if (where != CONSUME_FROM_LAST_OFFSET && where != CONSUME_FROM_FIRST_OFFSET && where != CONSUME_FROM_TIMESTAMP) {
    return -1;
  }
  OffsetStore* store = getOffsetStore();
  if (store == nullptr) {
    return -1;
  }
  const std::string queue = mq.toString();
  // The result has three meanings: 0 or more is a stored offset, exactly -1 means none is stored,
  // and anything lower is a failed read. Treating the last two alike would restart a queue
  // elsewhere on a passing broker error.
  int64_t lastOffset = store->readOffset(mq, READ_STORE, m_consumer->getSessionCredentials());
  if (lastOffset < -1) {
    // Held back, not started elsewhere: an unreadable offset is no first start.
    OffsetReadFailure failure;
    if (!store->lastReadFailure(mq, failure)) {
      failure.text = "the consume offset could not be read";
    }
    noteStartOutcome(mq, QueueStallReason::CONSUME_OFFSET_UNREADABLE, true, failure.code, failure.text);
  } else {
    noteStartOutcome(mq, QueueStallReason::CONSUME_OFFSET_UNREADABLE, false, 0, std::string());
  }
  // With a stored offset the start offset searches below are not run, so a stall left by an
  // earlier failed search has to be ended here.
  if (lastOffset >= 0) {
    noteStartOutcome(mq, QueueStallReason::START_OFFSET_UNREADABLE, false, 0, std::string());
  }
  bool retryTopic = UtilAll::startsWith_retry(mq.getTopic());
  switch (where) {
    case CONSUME_FROM_LAST_OFFSET:
      if (lastOffset >= 0) {
        LOG_INFO("CONSUME_FROM_LAST_OFFSET, lastOffset of mq:%s is:%lld", queue.c_str(),
                 static_cast<long long>(lastOffset));
        return lastOffset;
      }
      if (lastOffset == -1) {
        LOG_WARN("CONSUME_FROM_LAST_OFFSET, lastOffset of mq:%s is -1", queue.c_str());
        // A retry topic without a stored offset begins at 0 here, with no query for the start time
        // or the max offset.
        if (retryTopic) {
          LOG_INFO("CONSUME_FROM_LAST_OFFSET, lastOffset of mq:%s is 0", queue.c_str());
          return 0;
        }
        int64_t startOffset = readStartOffset(mq);
        noteStartOutcome(mq, QueueStallReason::START_OFFSET_UNREADABLE, startOffset < 0, -1,
                         "neither the offset at the consumer's start nor the max offset could be read");
        if (startOffset >= 0) {
          return startOffset;
        }
      }
      // Two cases end here: a failed store read, and a missing offset for which readStartOffset
      // found no start. Both return -1, so the caller leaves the queue stopped.
      LOG_ERROR("CONSUME_FROM_LAST_OFFSET error, lastOffset  of mq:%s is -1", queue.c_str());
      return -1;
    case CONSUME_FROM_FIRST_OFFSET:
      if (lastOffset >= 0) {
        LOG_INFO("CONSUME_FROM_FIRST_OFFSET, lastOffset of mq:%s is:%lld", queue.c_str(),
                 static_cast<long long>(lastOffset));
        return lastOffset;
      }
      // Offset 0 needs no broker query, so only a failed store read can hold a queue back under
      // this setting.
      if (lastOffset == -1) {
        LOG_INFO("CONSUME_FROM_FIRST_OFFSET, lastOffset of mq:%s, return 0", queue.c_str());
        return 0;
      }
      LOG_ERROR("CONSUME_FROM_FIRST_OFFSET, lastOffset of mq:%s, return -1", queue.c_str());
      return -1;
    case CONSUME_FROM_TIMESTAMP:
      if (lastOffset >= 0) {
        LOG_INFO("CONSUME_FROM_TIMESTAMP, lastOffset of mq:%s is:%lld", queue.c_str(),
                 static_cast<long long>(lastOffset));
        return lastOffset;
      }
      if (lastOffset == -1) {
        // Only ordinary topics are searched by the consume timestamp; a retry topic begins at its
        // max offset.
        if (!retryTopic) {
          return readTimestampOffset(mq);
        }
        int64_t maxOffset = readMaxOffset(mq);
        if (maxOffset >= 0) {
          LOG_INFO("CONSUME_FROM_TIMESTAMP, maxOffset  of mq:%s is:%lld", queue.c_str(),
                   static_cast<long long>(maxOffset));
          return maxOffset;
        }
        LOG_ERROR("CONSUME_FROM_TIMESTAMP error, lastOffset  of mq:%s is -1", queue.c_str());
        return -1;
      }
      LOG_ERROR("CONSUME_FROM_TIMESTAMP error, lastOffset  of mq:%s, return -1", queue.c_str());
      return -1;
    default:
      return -1;
  }
}

// Example: nothing is stored and the search gives 120. Memory has no entry, so 120 is recorded and
// the next persist can send it. A stored offset that the read has already cached is left as it is.
void RebalancePush::recordStartOffset(const MQMessageQueue& mq, int64_t offset) {
  // Until the first batch is acknowledged the store has nothing for the queue; without this
  // a next owner starting from the broker's max offset would skip what arrived meanwhile.
  int64_t inMemory = -1;
  OffsetStore* store = getOffsetStore();
  if (store != nullptr) {
    inMemory = store->readOffset(mq, READ_MEMORY, m_consumer->getSessionCredentials());
  }
  if (inMemory < 0) {
    m_consumer->updateConsumeOffset(mq, offset);
  }
}

// Dropping comes before starting, and both work on m_pullRequestTable through its accessors. An
// empty mqs is only warned about: the drop loop still runs and drops every queue of the topic.
bool RebalancePush::updateRequestTableInRebalance(const std::string& topic, std::vector<MQMessageQueue>& mqs) {
  LOG_DEBUG("updateRequestTableInRebalance Enter");
  if (mqs.empty()) {
    LOG_WARN("allocated queue is empty for topic:%s", topic.c_str());
  }
  bool changed = false;
  std::set<MQMessageQueue> wanted(mqs.begin(), mqs.end());
  if (QueueStalls* stalls = queueStalls()) {
    // A queue held back that another consumer owns now is no longer this one's concern.
    stalls->retainOwned(topic, wanted);
  }

  // Iterates over a copy of the table, so the table lock is not held during the waits and broker
  // calls that a drop can bring.
  for (const auto& entry : getPullRequestTable()) {
    const MQMessageQueue& mq = entry.first;
    PullRequest* request = entry.second;
    // The table holds the queues of all topics. Without the topic test, a pass for one topic would
    // drop the queues of the others.
    if (mq.getTopic() != topic || wanted.count(mq) != 0) {
      continue;
    }
    changed = true;
    // A request dropped in an earlier pass is skipped, so its offset is not persisted again and
    // its broker lock not released twice.
    if (request != nullptr && !request->isDroped()) {
      request->setDroped(true);
      removeUnnecessaryMessageQueue(mq);
      // The cached messages go only after the wait for a running batch and the persist are over.
      request->clearAllMsgs();
      LOG_INFO("drop mq:%s", mq.toString().c_str());
    }
  }

  const bool orderly = isOrderlyClustering();
  std::vector<PullRequest*> started;
  for (const MQMessageQueue& mq : mqs) {
    PullRequest* request = getPullRequest(mq);
    if (request != nullptr && !request->isDroped()) {
      continue;
    }
    if (request != nullptr) {
      // Orderly in clustering: a queue is taken only under its broker lock, and its offset read
      // after the lock, once the previous owner has written its last commit.
      if (orderly && !lock(mq)) {
        LOG_INFO("mq:%s not locked on its broker, try it in the next pass", mq.toString().c_str());
        continue;
      }
      LOG_DEBUG("before resume the pull handle of this pullRequest, its mq is:%s, its offset is:%lld",
                mq.toString().c_str(), static_cast<long long>(request->getNextOffset()));
      OffsetStore* store = getOffsetStore();
      if (store != nullptr) {
        // An in-memory offset left from the earlier ownership would make recordStartOffset keep it
        // instead of the offset computed now.
        store->removeOffset(mq);
      }
      int64_t offset = computePullFromWhere(mq);
      if (offset < 0) {
        LOG_ERROR("get fatel error QueryOffset of mq:%s, do not reconsume this queue", mq.toString().c_str());
        continue;
      }
      // The old chain of pulls must have ended before a new one starts on the same request.
      bool idle = true;
      while (!request->addPullMsgEvent()) {
        // Without this check, a pull that never ends during shutdown would keep the rebalancing
        // thread in the loop for good.
        if (!m_consumer->isServiceStateOk()) {
          idle = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(RESUME_WAIT_STEP_MS));
        LOG_INFO("pullRequest with mq :%s has unfinished pullMsgEvent", mq.toString().c_str());
      }
      if (!idle) {
        LOG_WARN("consumer stopping, mq:%s stays dropped", mq.toString().c_str());
        continue;
      }
      request->setDroped(false);
      request->setNextOffset(offset);
      request->updateQueueMaxOffset(offset);
      recordStartOffset(mq, offset);
      LOG_INFO("after resume the pull handle of this pullRequest, its mq is:%s, its offset is:%lld",
               mq.toString().c_str(), static_cast<long long>(offset));
      // Queued last, after the request is no longer dropped and has its new offset, so the pull
      // cannot start from the old state.
      m_consumer->producePullMsgTask(request);
      changed = true;
      continue;
    }
    LOG_INFO("updateRequestTableInRebalance Doesn't find old mq");
    // This method owns the request until addPullRequest takes it; a path that gives up before that
    // must delete it.
    PullRequest* created = new PullRequest(m_consumer->getGroupName());
    created->m_messageQueue = mq;
    if (orderly) {
      // The lock marks the request in the table: enter it dropped, and resume it from there
      // (here or in a later pass) once the broker grants the lock.
      created->setDroped(true);
      addPullRequest(mq, created);
      if (!lock(mq)) {
        LOG_INFO("mq:%s not locked on its broker, try it in the next pass", mq.toString().c_str());
        continue;
      }
      int64_t offset = computePullFromWhere(mq);
      // The offset is tested first, so a failed read does not claim the pull event. A claimed
      // event with no pull to end it would make the resume loop of a later pass wait. The request
      // stays in the table, dropped, and is not deleted because the table owns it.
      if (offset < 0 || !created->addPullMsgEvent()) {
        continue;
      }
      created->setDroped(false);
      created->setNextOffset(offset);
      created->updateQueueMaxOffset(offset);
      recordStartOffset(mq, offset);
      LOG_INFO("add mq:%s, request initiall offset:%lld", mq.toString().c_str(), static_cast<long long>(offset));
      started.push_back(created);
      changed = true;
      continue;
    }
    // Computed before the request enters the table. A queue that cannot start leaves no entry, and
    // the next pass that allocates it creates a new request.
    int64_t offset = computePullFromWhere(mq);
    if (offset < 0) {
      delete created;
      continue;
    }
    created->setNextOffset(offset);
    recordStartOffset(mq, offset);
    addPullRequest(mq, created);
    started.push_back(created);
    LOG_INFO("add mq:%s, request initiall offset:%lld", mq.toString().c_str(), static_cast<long long>(offset));
    changed = true;
  }

  // New requests get their first pull only after the whole list has been handled, so a slow offset
  // read or lock delays them all. Resumed requests were queued inside the loop.
  for (PullRequest* request : started) {
    LOG_DEBUG("start pull request");
    m_consumer->producePullMsgTask(request);
  }
  LOG_DEBUG("updateRequestTableInRebalance exit");
  return changed;
}

}  // namespace ostrevia
