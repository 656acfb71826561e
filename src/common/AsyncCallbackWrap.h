// Completion of asynchronous sends and pulls. A wrapper is created per asynchronous request
// and owned by its ResponseFuture once invokeAsync accepted it. operationComplete runs on a
// "networkTP" pool thread, onException on the remoting client's async service thread (or on
// the caller's thread when the request could not start), onShutdown on the thread that stops
// the remoting client (sends still pending then); the future lets only one of them
// through, and each wrapper also refuses a second completion of its own.
#ifndef OSTREVIA_COMMON_ASYNCCALLBACKWRAP_H_
#define OSTREVIA_COMMON_ASYNCCALLBACKWRAP_H_

#include <atomic>
#include <string>

#include "AsyncCallback.h"
#include "MQMessage.h"
#include "MQMessageQueue.h"
#include "PullResult.h"
#include "consumer/SubscriptionData.h"

namespace ostrevia {

class MQClientAPIImpl;
class ResponseFuture;

enum asyncCallBackType { asyncCallbackWrap = 0, sendCallbackWrap = 1, pullCallbackWrap = 2 };

class AsyncCallbackWrap {
 public:
  AsyncCallbackWrap(AsyncCallback* pAsyncCallback, MQClientAPIImpl* pclientAPI);
  virtual ~AsyncCallbackWrap();

  AsyncCallbackWrap(const AsyncCallbackWrap&) = delete;
  AsyncCallbackWrap& operator=(const AsyncCallbackWrap&) = delete;

  // A response arrived, or the request ended without one.
  virtual void operationComplete(ResponseFuture* pResponseFuture, bool bProducePullRequest) = 0;
  // The request timed out, could not start, or its connection was lost.
  virtual void onException() = 0;
  virtual asyncCallBackType getCallbackType() = 0;
  // The client shut down before a response came; a failure like onException unless a wrapper
  // has something clearer to say.
  virtual void onShutdown() { onException(); }
  // True when the answer's handling is short and never waits: the remoting client then hands
  // such answers to its pool in batches (one pool task for all that arrived meanwhile) rather
  // than one task, and one thread woken, per answer.
  virtual bool handlesAnswerQuickly() const { return false; }
  // True when the answer's handling never blocks, takes only leaf locks, writes to no
  // connection and stops or joins nothing: the remoting client then runs operationComplete
  // right on the thread that read the answer (the connection's read thread, or a synchronous
  // caller reading its own answer), sparing the hand-off to its pool.
  virtual bool handlesAnswerOnReadThread() const { return false; }

 protected:
  // True for the first completion only; later ones must do nothing.
  bool claimCompletion() { return !m_completed.exchange(true); }

  AsyncCallback* m_pAsyncCallBack;  // not owned (see SendCallback::getDeleteType)
  MQClientAPIImpl* m_pClientAPI;    // not owned

 private:
  std::atomic<bool> m_completed{false};
};

// Turns the raw result of one pull response into the decoded, tag-filtered result that the
// pull callback receives; the push consumer's pull wrapper implements it. Declared here so
// that the completion below reaches the consumer without including its headers. Called on
// network pool threads, for several queues at once.
class PullResultProcessor {
 public:
  virtual ~PullResultProcessor() = default;
  // pullResult is read, not deleted; subscriptionData may be null (no filtering). A null or
  // malformed result raises MQException.
  virtual PullResult processPullResult(const MQMessageQueue& mq, PullResult* pullResult,
                                       SubscriptionData* subscriptionData) = 0;
};

// What an asynchronous pull carries to its completion: copied by PullCallbackWarp at once,
// so the caller may keep it on its stack.
struct AsyncPullContext {
  MQMessageQueue mq;
  SubscriptionData subscription;
  PullResultProcessor* pullWrapper = nullptr;  // the consumer's pull wrapper, not owned
};

class SendCallbackWrap : public AsyncCallbackWrap {
 public:
  SendCallbackWrap(const std::string& brokerName, const MQMessage& msg, AsyncCallback* pAsyncCallback,
                   MQClientAPIImpl* pclientAPI);
  ~SendCallbackWrap() override;

  void operationComplete(ResponseFuture* pResponseFuture, bool bProducePullRequest) override;
  void onException() override;
  asyncCallBackType getCallbackType() override { return sendCallbackWrap; }
  void onShutdown() override;

  // What a send pending at the client's shutdown is failed with.
  static constexpr const char* SHUTDOWN_TEXT = "the client was shut down before a response came";

 private:
  void fail(const char* text, int line);
  // Forgets the application callback, deleting it when it asked for that (getDeleteType() 1,
  // read before the outcome was delivered).
  void releaseCallback(bool deleteCallback);

  MQMessage m_msg;
  std::string m_brokerName;
};

class PullCallbackWarp : public AsyncCallbackWrap {
 public:
  PullCallbackWarp(AsyncCallback* pAsyncCallback, MQClientAPIImpl* pclientAPI, void* pArg);
  ~PullCallbackWarp() override;

  void operationComplete(ResponseFuture* pResponseFuture, bool bProducePullRequest) override;
  void onException() override;
  asyncCallBackType getCallbackType() override { return pullCallbackWrap; }
  // The pull completion decodes the messages, hands them to the consume pool and queues the
  // next pull, all without waiting (see AsyncPullCallback).
  bool handlesAnswerOnReadThread() const override { return true; }

 private:
  MQMessageQueue m_mq;
  SubscriptionData m_subscriptionData;
  PullResultProcessor* m_pPullWrapper = nullptr;  // not owned
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_ASYNCCALLBACKWRAP_H_
