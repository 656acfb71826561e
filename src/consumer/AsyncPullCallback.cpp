#include "consumer/AsyncPullCallback.h"

#include "DefaultMQPushConsumer.h"
#include "consumer/ConsumeMsgService.h"
#include "consumer/PullRequest.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

// Tells the consumer that the pull is over once the outcome has been applied; the last
// thing a completion does, so a consumer waiting in shutdown may go away right after.
class PullEndedGuard {
 public:
  explicit PullEndedGuard(DefaultMQPushConsumer* consumer) : m_consumer(consumer) {}
  ~PullEndedGuard() { m_consumer->asyncPullEnded(); }
  PullEndedGuard(const PullEndedGuard&) = delete;
  PullEndedGuard& operator=(const PullEndedGuard&) = delete;

 private:
  DefaultMQPushConsumer* m_consumer;
};

}  // namespace

AsyncPullCallback::AsyncPullCallback(DefaultMQPushConsumer* consumer, PullRequest* request)
    : m_consumer(consumer), m_pullRequest(request), m_shutdown(false) {}

AsyncPullCallback::~AsyncPullCallback() {
  m_consumer = nullptr;
  m_pullRequest = nullptr;
}

void AsyncPullCallback::onSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext) {
  PullEndedGuard ended(m_consumer);
  try {
    handleSuccess(mq, result, produceNext);
  } catch (std::exception& e) {
    // Whatever went wrong, the queue must be pulled again rather than stall.
    LOG_ERROR("pull result of mq:%s could not be applied:%s", mq.toString().c_str(), e.what());
    if (produceNext && !m_shutdown.load()) {
      m_consumer->producePullMsgTaskLater(m_pullRequest, DefaultMQPushConsumer::PULL_FAILURE_DELAY_MILLIS);
    } else {
      m_pullRequest->removePullMsgEvent();
    }
  }
}

void AsyncPullCallback::handleSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext) {
  if (m_shutdown.load()) {
    LOG_INFO("pullrequest for:%s in shutdown, return", mq.toString().c_str());
    m_pullRequest->removePullMsgEvent();
    return;
  }
  switch (result.pullStatus) {
    case FOUND:
      if (m_pullRequest->isDroped()) {
        LOG_INFO("remove pullmsg event of mq:%s", mq.toString().c_str());
        m_pullRequest->removePullMsgEvent();
        return;
      }
      m_pullRequest->setNextOffset(result.nextBeginOffset);
      if (!result.foundMessages.empty()) {
        m_pullRequest->putMessage(result.foundMessages);
        m_consumer->getConsumerMsgService()->submitConsumeRequest(m_pullRequest, result.foundMessages);
      }
      LOG_DEBUG("FOUND:%s with size:%zu, nextBeginOffset:%lld", mq.toString().c_str(), result.foundMessages.size(),
                static_cast<long long>(result.nextBeginOffset));
      break;
    case NO_NEW_MSG:
    case NO_MATCHED_MSG:
      m_pullRequest->setNextOffset(result.nextBeginOffset);
      if (m_pullRequest->getCacheMsgCount() == 0 && result.nextBeginOffset > 0) {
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

void AsyncPullCallback::onException(MQException& e) {
  PullEndedGuard ended(m_consumer);
  (void)e;
  if (m_shutdown.load()) {
    LOG_INFO("pullrequest for:%s in shutdown, return", m_pullRequest->m_messageQueue.toString().c_str());
    m_pullRequest->removePullMsgEvent();
    return;
  }
  LOG_WARN("pullrequest for:%s occurs exception, reproduce it", m_pullRequest->m_messageQueue.toString().c_str());
  // A little later: a broker that keeps failing or answering garbage is not pulled in a busy loop.
  m_consumer->producePullMsgTaskLater(m_pullRequest, DefaultMQPushConsumer::PULL_FAILURE_DELAY_MILLIS);
}

}  // namespace ostrevia
