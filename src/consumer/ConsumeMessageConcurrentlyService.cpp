#include "consumer/ConsumeMessageConcurrentlyService.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>

#include "DefaultMQPushConsumer.h"
#include "MQMessage.h"
#include "common/UtilAll.h"
#include "consumer/PauseGate.h"
#include "consumer/PullRequest.h"
#include "consumer/QueueStats.h"
#include "log/Logging.h"

namespace ostrevia {

ConsumeMessageConcurrentlyService::ConsumeMessageConcurrentlyService(MQConsumer* consumer, int threadCount,
                                                                     MQMessageListener* listener)
    : m_consumer(consumer),
      m_pushConsumer(dynamic_cast<DefaultMQPushConsumer*>(consumer)),
      m_messageListener(listener),
      m_listenerType(listener == nullptr ? LISTENER_DEFAULT : listener->getMessageListenerType()),
      m_stopped(false),
      m_consumeAgainDelayMs(CONSUME_AGAIN_DELAY_MS) {
  m_ioService.startPoolInheritingName("ConsumeTP", threadCount);
}

ConsumeMessageConcurrentlyService::~ConsumeMessageConcurrentlyService() { stopThreadPool(); }

void ConsumeMessageConcurrentlyService::start() {}

void ConsumeMessageConcurrentlyService::shutdown() { stopThreadPool(); }

void ConsumeMessageConcurrentlyService::stopThreadPool() {
  {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_stopped = true;
  }
  stopPool(m_ioService);
}

MessageListenerType ConsumeMessageConcurrentlyService::getConsumeMsgSerivceListenerType() { return m_listenerType; }

void ConsumeMessageConcurrentlyService::submitConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs) {
  // One pull's messages (at most 32) are one listener call: the listener answers for the whole
  // batch, and a rejected batch is sent back whole.
  postConsumeRequest(request, std::move(msgs));
}

void ConsumeMessageConcurrentlyService::postConsumeRequest(PullRequest* request, std::vector<MQMessageExt> msgs) {
  boost::asio::post(m_ioService.service(),
                    [this, request, msgs = std::move(msgs)]() mutable { ConsumeRequest(request, msgs); });
}

void ConsumeMessageConcurrentlyService::postConsumeRequestLater(PullRequest* request, std::vector<MQMessageExt> msgs,
                                                                int delayMillis) {
  auto timer =
      std::make_shared<boost::asio::steady_timer>(m_ioService.service(), std::chrono::milliseconds(delayMillis));
  timer->async_wait([this, timer, request, msgs](const boost::system::error_code& ec) mutable {
    if (!ec) {
      ConsumeRequest(request, msgs);
    }
  });
}

bool ConsumeMessageConcurrentlyService::anyFromRetryTopic(const std::vector<MQMessageExt>& msgs) const {
  const std::string retryTopic = UtilAll::getRetryTopic(m_consumer->getGroupName());
  for (const MQMessageExt& msg : msgs) {
    if (msg.getTopic() == retryTopic && !msg.getProperty(MQMessage::PROPERTY_RETRY_TOPIC).empty()) {
      return true;
    }
  }
  return false;
}

void ConsumeMessageConcurrentlyService::resetRetryTopic(std::vector<MQMessageExt>& msgs) {
  std::string retryTopic = UtilAll::getRetryTopic(m_consumer->getGroupName());
  for (MQMessageExt& msg : msgs) {
    std::string originalTopic = msg.getProperty(MQMessage::PROPERTY_RETRY_TOPIC);
    // Both conditions are needed: a message pulled from an ordinary topic keeps its topic even if
    // it carries the property.
    if (!originalTopic.empty() && msg.getTopic() == retryTopic) {
      msg.setTopic(originalTopic);
    }
  }
}

// Only the push consumer reports failure through its result; with any other consumer a call that
// returns counts as sent back.
bool ConsumeMessageConcurrentlyService::sendMessageBack(MQMessageExt& msg) {
  if (m_pushConsumer != nullptr) {
    return m_pushConsumer->trySendMessageBack(msg, 0);
  }
  m_consumer->sendMessageBack(msg, 0);
  return true;
}

void ConsumeMessageConcurrentlyService::ConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs) {
  if (request == nullptr || request->isDroped()) {
    LOG_WARN("the pull result is NULL or Had been dropped");
    if (request != nullptr) {
      request->clearAllMsgs();
    }
    return;
  }
  if (msgs.empty()) {
    LOG_WARN("the msg of pull result is NULL,its mq:%s", request->m_messageQueue.toString().c_str());
    return;
  }
  // A paused consumer calls no listener: the batch waits, cached, and is posted again at resume.
  if (m_pushConsumer != nullptr &&
      m_pushConsumer->pauseGate().parkConsume([this, request, msgs]() { postConsumeRequest(request, msgs); })) {
    return;
  }

  // The listener sees the message as it was first sent; what is sent back or removed below
  // are the messages as pulled, so the retry topic and the queue offsets stay intact. Only a
  // batch that holds a redelivered message is copied for that.
  std::vector<MQMessageExt> asSent;
  const std::vector<MQMessageExt>* delivered = &msgs;
  if (anyFromRetryTopic(msgs)) {
    asSent = msgs;
    resetRetryTopic(asSent);
    delivered = &asSent;
  }
  request->setLastConsumeTimestamp(UtilAll::currentTimeMillis());
  ConsumeStatus status = CONSUME_SUCCESS;
  countConsume(request, m_pushConsumer, ConsumeCount::DELIVERED, static_cast<int64_t>(msgs.size()));
  if (m_messageListener != nullptr) {
    try {
      status = m_messageListener->consumeMessage(*delivered);
    } catch (std::exception& e) {
      LOG_ERROR("listener of mq:%s threw:%s", request->m_messageQueue.toString().c_str(), e.what());
      status = RECONSUME_LATER;
    } catch (...) {
      LOG_ERROR("listener of mq:%s threw", request->m_messageQueue.toString().c_str());
      status = RECONSUME_LATER;
    }
  }
  bool failed = status != CONSUME_SUCCESS;
  countConsume(request, m_pushConsumer, failed ? ConsumeCount::RECONSUMED : ConsumeCount::CONSUMED,
               static_cast<int64_t>(msgs.size()));

  // What leaves the cache: the whole batch (no copy of it) unless some of it is kept.
  std::vector<MQMessageExt> done;
  std::vector<MQMessageExt> keep;
  std::vector<MQMessageExt>* consumed = &done;
  if (!failed) {
    consumed = &msgs;
  } else if (m_consumer->getMessageModel() == BROADCASTING) {
    // There is no retry topic to send back to: the batch is consumed here again a little
    // later (the offset stays below it), and only a message refused this often is dropped.
    for (MQMessageExt& msg : msgs) {
      if (msg.getReconsumeTimes() >= MAX_BROADCAST_RECONSUME_TIMES) {
        done.push_back(msg);
      } else {
        msg.setReconsumeTimes(msg.getReconsumeTimes() + 1);
        keep.push_back(msg);
      }
    }
    if (!done.empty()) {
      LOG_WARN("BROADCASTING, the message consume failed, drop it:%s (%zu messages refused %d times)",
               request->m_messageQueue.toString().c_str(), done.size(), MAX_BROADCAST_RECONSUME_TIMES + 1);
    }
  } else if (m_consumer->getMessageModel() == CLUSTERING) {
    for (size_t i = 0; i < msgs.size(); ++i) {
      MQMessageExt& msg = msgs[i];
      LOG_WARN("consume fail, MQ is:%s, its msgId is:%s, index is:%zu, reconsume times is:%d",
               request->m_messageQueue.toString().c_str(), msg.getMsgId().c_str(), i, msg.getReconsumeTimes());
      if (sendMessageBack(msg)) {
        countConsume(request, m_pushConsumer, ConsumeCount::SENT_BACK, 1);
        done.push_back(msg);
      } else {
        keep.push_back(msg);
      }
    }
  } else {
    consumed = &msgs;
  }

  if (!consumed->empty()) {
    std::lock_guard<std::mutex> commit(request->commitLock());
    int64_t offset = request->removeMessage(*consumed);
    if (offset >= 0) {
      m_consumer->updateConsumeOffset(request->m_messageQueue, offset);
    } else {
      LOG_WARN("Note: accumulation consume occurs on mq:%s", request->m_messageQueue.toString().c_str());
    }
  }
  if (!keep.empty()) {
    // Committing past a message the broker did not take back (or, broadcasting, one not
    // consumed) would lose it: keep it cached (the offset stays below it) and consume it here
    // again a little later.
    if (m_consumer->getMessageModel() == BROADCASTING) {
      LOG_WARN("BROADCASTING, %zu messages of mq:%s not consumed, consume them again in %d ms", keep.size(),
               request->m_messageQueue.toString().c_str(), m_consumeAgainDelayMs);
    } else {
      LOG_WARN("send back of %zu messages of mq:%s failed, consume them again in %d ms", keep.size(),
               request->m_messageQueue.toString().c_str(), m_consumeAgainDelayMs);
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    if (!m_stopped) {
      postConsumeRequestLater(request, keep, m_consumeAgainDelayMs);
    }
  }
}

}  // namespace ostrevia
