/*
 * Turns the outcome of one pull into changes to its queue, then queues the next pull or ends the
 * queue's pull chain. Success and failure open with the same two guards, one for the count of
 * pulls and one for the shutdown gate; behind a closed gate the consumer is left alone and the
 * pull event is just removed. Inside the gate a successful result goes first to the two cases that
 * take it over whole, a resume and undecodable data, and then to a switch on its status.
 */
#include "consumer/AsyncPullCallback.h"

#include <exception>

#include "DefaultMQPushConsumer.h"
#include "consumer/ConsumeMsgService.h"
#include "consumer/InFlightPulls.h"
#include "consumer/PullRequest.h"
#include "consumer/QueueStats.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

// Ends the pull in the consumer's count as the very last step of a completion: after it the
// consumer, and with it this callback, may be freed.
class PullEnd {
 public:
  explicit PullEnd(InFlightPulls* pulls) : m_pulls(pulls) {}
  ~PullEnd() { m_pulls->end(); }
  PullEnd(const PullEnd&) = delete;
  PullEnd& operator=(const PullEnd&) = delete;

 private:
  InFlightPulls* m_pulls;
};

// Holds the gate open while a completion uses the consumer.
class Inside {
 public:
  // The answer of enter() is kept, so the destructor calls leave() only for an entry that was
  // granted.
  explicit Inside(InFlightPulls* pulls) : m_pulls(pulls), m_entered(pulls->enter()) {}
  ~Inside() {
    if (m_entered) m_pulls->leave();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  bool entered() const { return m_entered; }

 private:
  InFlightPulls* m_pulls;
  bool m_entered;
};

}  // namespace

AsyncPullCallback::AsyncPullCallback(DefaultMQPushConsumer* consumer, PullRequest* request, InFlightPulls* pulls)
    : m_consumer(consumer), m_pullRequest(request), m_pulls(pulls) {}

AsyncPullCallback::~AsyncPullCallback() {}

void AsyncPullCallback::onSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext) {
  // Declared before the gate guard because destructors run in reverse order: on each way out,
  // early returns included, the gate is left first and the pull is ended last.
  PullEnd end(m_pulls);
  Inside inside(m_pulls);
  if (!inside.entered()) {
    LOG_INFO("pullrequest for:%s in shutdown, return", mq.toString().c_str());
    m_pullRequest->removePullMsgEvent();
    return;
  }
  try {
    handleSuccess(mq, result, produceNext);
  } catch (std::exception& e) {
    // Whatever went wrong, the queue is pulled again rather than left stalled.
    LOG_ERROR("pull result of mq:%s could not be applied:%s", mq.toString().c_str(), e.what());
    if (produceNext) {
      m_consumer->producePullMsgTaskLater(m_pullRequest, DefaultMQPushConsumer::PULL_FAILURE_DELAY_MILLIS);
    } else {
      m_pullRequest->removePullMsgEvent();
    }
  }
}

void AsyncPullCallback::handleSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext) {
  notePullMaxOffset(m_pullRequest, result.maxOffset);
  if (m_consumer->leaveFoundForResume(m_pullRequest, result, produceNext)) {
    return;
  }
  // A dropped queue skips this branch and reaches the FOUND case, which just ends its pull chain.
  if (result.pullStatus == FOUND && !result.undecodableReason.empty() && !m_pullRequest->isDroped()) {
    m_consumer->stopAtUndecodable(m_pullRequest, result, produceNext);
    return;
  }
  m_consumer->noteQueueMoved(m_pullRequest);
  switch (result.pullStatus) {
    case FOUND:
      if (m_pullRequest->isDroped()) {
        LOG_INFO("remove pullmsg event of mq:%s", mq.toString().c_str());
        m_pullRequest->removePullMsgEvent();
        return;
      }
      m_pullRequest->setNextOffset(result.nextBeginOffset);
      LOG_DEBUG("FOUND:%s with size:%zu, nextBeginOffset:%lld", mq.toString().c_str(), result.foundMessages.size(),
                static_cast<long long>(result.nextBeginOffset));
      if (!result.foundMessages.empty()) {
        // Cache first, submit second: the concurrent service moves the messages out of the vector,
        // and the orderly service ignores the vector and reads the cache.
        m_pullRequest->putMessage(result.foundMessages);
        m_consumer->getConsumerMsgService()->submitConsumeRequest(m_pullRequest, result.foundMessages);
      }
      break;
    case NO_NEW_MSG:
    case NO_MATCHED_MSG:
      m_pullRequest->setNextOffset(result.nextBeginOffset);
      // With nothing cached, the offsets the broker skipped can be recorded as consumed. If the
      // next offset is 120 and the cache is empty, 120 is recorded; if message 95 is still cached,
      // it is not, since that would pass 95.
      if (m_pullRequest->isAllConsumed() && result.nextBeginOffset > 0) {
        m_consumer->updateConsumeOffset(mq, result.nextBeginOffset);
      }
      break;
    case OFFSET_ILLEGAL:
      m_pullRequest->setNextOffset(result.nextBeginOffset);
      break;
    case BROKER_TIMEOUT:
      LOG_ERROR("impossible BROKER_TIMEOUT Occurs");
      m_pullRequest->setNextOffset(result.nextBeginOffset);
      break;
    default:
      break;
  }
  if (produceNext) {
    m_consumer->producePullMsgTask(m_pullRequest);
  } else {
    m_pullRequest->removePullMsgEvent();
  }
}

// There is no produceNext here, so a failure inside the gate leads to another pull whatever the
// caller wanted on success.
void AsyncPullCallback::onException(MQException& e) {
  PullEnd end(m_pulls);
  Inside inside(m_pulls);
  const std::string mq = m_pullRequest->m_messageQueue.toString();
  if (!inside.entered()) {
    LOG_INFO("pullrequest for:%s in shutdown, return", mq.c_str());
    m_pullRequest->removePullMsgEvent();
    return;
  }
  LOG_WARN("pullrequest for:%s occurs exception, reproduce it", mq.c_str());
  LOG_DEBUG("%s", e.what());
  // A little later: a broker that keeps failing or answering garbage is not pulled in a busy loop.
  m_consumer->producePullMsgTaskLater(m_pullRequest, DefaultMQPushConsumer::PULL_FAILURE_DELAY_MILLIS);
}

}  // namespace ostrevia
