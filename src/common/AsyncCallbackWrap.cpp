#include "common/AsyncCallbackWrap.h"

#include <memory>

#include "MQClientAPIImpl.h"
#include "consumer/PullResultExt.h"
#include "log/Logging.h"
#include "protocol/RemotingCommand.h"
#include "transport/ResponseFuture.h"

namespace ostrevia {

namespace {

MQException wrapException(const std::string& text, int line) {
  return MQException(text, -1, sourcePathOf(__FILE__).c_str(), line);
}

// Why a request ended without a response, in the order the remoting client can tell.
std::string noResponseReason(ResponseFuture* future) {
  if (!future->isSendRequestOK()) return "send request failed";
  if (future->isTimeOut()) return "wait response timeout";
  return "unknow reseaon";
}

}  // namespace

AsyncCallbackWrap::AsyncCallbackWrap(AsyncCallback* pAsyncCallback, MQClientAPIImpl* pclientAPI)
    : m_pAsyncCallBack(pAsyncCallback), m_pClientAPI(pclientAPI) {}

AsyncCallbackWrap::~AsyncCallbackWrap() {
  m_pAsyncCallBack = nullptr;
  m_pClientAPI = nullptr;
}

SendCallbackWrap::SendCallbackWrap(const std::string& brokerName, const MQMessage& msg,
                                   AsyncCallback* pAsyncCallback, MQClientAPIImpl* pclientAPI)
    : AsyncCallbackWrap(pAsyncCallback, pclientAPI), m_msg(msg), m_brokerName(brokerName) {}

SendCallbackWrap::~SendCallbackWrap() {}

void SendCallbackWrap::releaseCallback(bool deleteCallback) {
  // Through the base pointer: no cast may look at an object the application already freed.
  AsyncCallback* callback = m_pAsyncCallBack;
  m_pAsyncCallBack = nullptr;
  if (deleteCallback) delete callback;
}

void SendCallbackWrap::operationComplete(ResponseFuture* pResponseFuture, bool /*bProducePullRequest*/) {
  // The response is ours to delete whatever happens below.
  std::unique_ptr<RemotingCommand> response(pResponseFuture->getCommand());
  pResponseFuture->setResponse(nullptr);  // the future must not point at what we delete
  SendCallback* callback = static_cast<SendCallback*>(m_pAsyncCallBack);
  if (callback == nullptr || !claimCompletion()) return;
  // Asked before the outcome: once told, an application may free its callback at any moment.
  const bool deleteCallback = callback->getDeleteType() == SendCallback::DELETE_AFTER_CALLBACK;

  try {
    if (response) {
      bool built = false;
      SendResult result;
      try {
        result = m_pClientAPI->processSendResponse(m_brokerName, m_msg, response.get());
        built = true;
      } catch (MQException& e) {
        LOG_ERROR("%s", e.what());
        // The broker's remark and code reach the application, as for a synchronous send.
        callback->onException(e);
      }
      // Outside the try above: a throwing onSuccess must not be followed by onException.
      if (built) callback->onSuccess(result);
    } else {
      MQException exception = wrapException(noResponseReason(pResponseFuture), __LINE__);
      callback->onException(exception);
      LOG_ERROR("send failed of:%d", pResponseFuture->getOpaque());
    }
  } catch (std::exception& e) {
    LOG_ERROR("send callback of opaque:%d threw:%s", pResponseFuture->getOpaque(), e.what());
  }
  releaseCallback(deleteCallback);
}

void SendCallbackWrap::onException() {
  fail("send msg failed due to wait response timeout or network error", __LINE__);
}

void SendCallbackWrap::onShutdown() { fail(SHUTDOWN_TEXT, __LINE__); }

void SendCallbackWrap::fail(const char* text, int line) {
  SendCallback* callback = static_cast<SendCallback*>(m_pAsyncCallBack);
  if (callback == nullptr || !claimCompletion()) return;
  const bool deleteCallback = callback->getDeleteType() == SendCallback::DELETE_AFTER_CALLBACK;
  try {
    MQException exception = wrapException(text, line);
    callback->onException(exception);
  } catch (std::exception& e) {
    LOG_ERROR("send callback threw:%s", e.what());
  }
  releaseCallback(deleteCallback);
}

PullCallbackWarp::PullCallbackWarp(AsyncCallback* pAsyncCallback, MQClientAPIImpl* pclientAPI, void* pArg)
    : AsyncCallbackWrap(pAsyncCallback, pclientAPI) {
  const AsyncPullContext* context = static_cast<const AsyncPullContext*>(pArg);
  if (context != nullptr) {
    m_mq = context->mq;
    m_subscriptionData = context->subscription;
    m_pPullWrapper = context->pullWrapper;
  }
}

PullCallbackWarp::~PullCallbackWarp() {}

void PullCallbackWarp::operationComplete(ResponseFuture* pResponseFuture, bool bProducePullRequest) {
  std::unique_ptr<RemotingCommand> response(pResponseFuture->getCommand());
  pResponseFuture->setResponse(nullptr);  // the future must not point at what we delete
  PullCallback* callback = static_cast<PullCallback*>(m_pAsyncCallBack);
  if (callback == nullptr) {
    LOG_ERROR("m_pAsyncCallBack is NULL, AsyncPull could not continue");
    return;
  }
  if (!claimCompletion()) return;

  try {
    if (!response) {
      std::string reason = noResponseReason(pResponseFuture);
      LOG_ERROR("Async pull exception of opaque:%d", pResponseFuture->getOpaque());
      if (bProducePullRequest) {
        MQException exception = wrapException(reason, __LINE__);
        callback->onException(exception);
      }
      return;
    }
    if (m_pPullWrapper == nullptr) {
      LOG_ERROR("pPullWrapper had been destroyed with consumer");
      return;
    }

    bool built = false;
    PullResult filtered;
    try {
      std::unique_ptr<PullResult> raw(m_pClientAPI->processPullResponse(response.get()));
      filtered = m_pPullWrapper->processPullResult(m_mq, raw.get(), &m_subscriptionData);
      built = true;
    } catch (std::exception& e) {
      // Any failure here, not only an MQException: a response that cannot be turned into a
      // result must lead to another pull, never end the queue's pulls silently.
      LOG_ERROR("%s", e.what());
      if (bProducePullRequest) {
        MQException exception = wrapException("pullResult error", __LINE__);
        callback->onException(exception);
      }
    }
    // Outside the try above: a throwing onSuccess must not be followed by onException.
    if (built) callback->onSuccess(m_mq, filtered, bProducePullRequest);
  } catch (std::exception& e) {
    LOG_ERROR("pull callback of opaque:%d threw:%s", pResponseFuture->getOpaque(), e.what());
  }
}

void PullCallbackWarp::onException() {
  PullCallback* callback = static_cast<PullCallback*>(m_pAsyncCallBack);
  if (callback == nullptr || !claimCompletion()) return;
  try {
    MQException exception = wrapException("wait response timeout", __LINE__);
    callback->onException(exception);
  } catch (std::exception& e) {
    LOG_ERROR("pull callback threw:%s", e.what());
  }
}

}  // namespace ostrevia
