// Sends messages to the brokers of a topic: validates each message, finds the topic's
// publish information through the client factory, picks a queue, compresses large bodies
// on the wire copy, stamps a fresh unique id and sends synchronously, asynchronously or
// one-way. Settings are written before start() and only read while sending; sends may run
// on many threads at once. A send outside the running state is refused with
// MQClientException, and shutdown() waits for sends in progress before it releases the
// factory (see MQClient's call gate).
// Every send ends by a deadline of sendMsgTimeout from its call, route lookups and retries
// included: attempts run while time is left, each request waits only for what is left.
// sendWithDeadline is the asynchronous form of send(msg) that holds no thread while it waits
// (docs/THREADS.md, docs/TIMEOUTS.md).
#ifndef OSTREVIA_DEFAULTMQPRODUCER_H_
#define OSTREVIA_DEFAULTMQPRODUCER_H_

#include <chrono>
#include <memory>
#include <string>

#include "AsyncCallback.h"
#include "MQMessage.h"
#include "MQMessageQueue.h"
#include "MQProducer.h"
#include "MQSelector.h"
#include "ProducerStats.h"
#include "SendCompletion.h"
#include "SendResult.h"

namespace ostrevia {

class DeadlineSend;
class DeadlineSends;
class ProducerCounters;
class SendMessageRequestHeader;
class TopicPublishInfo;

class DefaultMQProducer : public MQProducer {
 public:
  explicit DefaultMQProducer(const std::string& groupname);
  ~DefaultMQProducer() override;

  // Ignores SIGPIPE on every call; does nothing unless the state is STATE_CREATED.
  void start() override;
  void shutdown() override;

  SendResult send(MQMessage& msg, bool bSelectActiveBroker = false) override;
  SendResult send(MQMessage& msg, const MQMessageQueue& mq) override;
  SendResult send(MQMessage& msg, MessageQueueSelector* selector, void* arg) override;
  SendResult send(MQMessage& msg, MessageQueueSelector* selector, void* arg, int autoRetryTimes,
                  bool bActiveBroker = false) override;
  void send(MQMessage& msg, SendCallback* sendCallback, bool bSelectActiveBroker = false) override;
  void send(MQMessage& msg, const MQMessageQueue& mq, SendCallback* sendCallback) override;
  void send(MQMessage& msg, MessageQueueSelector* selector, void* arg, SendCallback* sendCallback) override;
  void sendOneway(MQMessage& msg, bool bSelectActiveBroker = false) override;
  void sendOneway(MQMessage& msg, const MQMessageQueue& mq) override;
  void sendOneway(MQMessage& msg, MessageQueueSelector* selector, void* arg) override;

  // The default path of send(msg, bSelectActiveBroker) without a thread waiting for it: the same
  // attempts (up to the retry count, each on the next queue avoiding the broker that just
  // failed), route lookups and connects joined by completion, every attempt bounded by what is
  // left of the deadline, sendMsgTimeout from this call. completion runs exactly once:
  // - refused at once (invalid message: SEND_FAILURE_INVALID; producer not running:
  //   SEND_FAILURE_SHUT_DOWN): on the calling thread, before this returns;
  // - otherwise never on the calling thread: on a "networkTP" thread of the client factory (the
  //   result, the last failure, the deadline passing with something still under way), or on
  //   the thread that calls shutdown() (SEND_FAILURE_SHUT_DOWN, before shutdown() returns).
  // The first steps (route from the table, connect started, request written) run on the
  // calling thread while at most 16 of this producer's deadline sends are under way, and on
  // "networkTP" beyond, so that a thread making many sends pays only for the copy and the
  // hand-off; sends under way at once may then be written in another order than their calls.
  // The message is copied at the call: the application may reuse or free it at once (its own
  // object gets no unique id; the result's message id is the one sent). A completion must not
  // shut this producer down or wait for another send to end. An empty completion is refused
  // with MQClientException; nothing else is thrown.
  void sendWithDeadline(MQMessage& msg, SendCompletion completion, bool bSelectActiveBroker = false);
  // sendWithDeadline with the deadline timeoutMillis from this call in place of sendMsgTimeout:
  // for a caller that held the send back before making it and counts its deadline from earlier.
  // At 0 or less the deadline has passed: the send ends as SEND_FAILURE_TIMEOUT (on "networkTP")
  // without a request.
  void sendWithTimeout(MQMessage& msg, SendCompletion completion, int timeoutMillis, bool bSelectActiveBroker = false);

  // How the synchronous and deadline sends ended, and the brokers' answer times over the last
  // minute (include/ProducerStats.h). Cheap; any thread.
  ProducerStats getStats();
  // Send tracing (off by default): while on, every send that succeeds records the broker that
  // stored it and its attempt count under its message id, until takeSendTrace takes it (at
  // most 4096 wait, the oldest are dropped). Any thread.
  void setSendTracing(bool on);
  bool takeSendTrace(const std::string& msgId, std::string& brokerName, int& attempts);

  int getSendMsgTimeout() const { return m_sendMsgTimeout; }
  void setSendMsgTimeout(int sendMsgTimeout) { m_sendMsgTimeout = sendMsgTimeout; }
  int getCompressMsgBodyOverHowmuch() const { return m_compressMsgBodyOverHowmuch; }
  void setCompressMsgBodyOverHowmuch(int compressMsgBodyOverHowmuch) {
    m_compressMsgBodyOverHowmuch = compressMsgBodyOverHowmuch;
  }
  int getMaxMessageSize() const { return m_maxMessageSize; }
  void setMaxMessageSize(int maxMessageSize) { m_maxMessageSize = maxMessageSize; }
  int getCompressLevel() const { return m_compressLevel; }
  void setCompressLevel(int compressLevel) { m_compressLevel = compressLevel; }
  // Clamped to 1..15: below 1 gives 5, above 15 gives 15.
  void setRetryTimes(int times);
  int getRetryTimes() const { return m_retryTimes; }

 protected:
  std::string notRunningText() const override;

 private:
  friend class DeadlineSend;
  typedef std::chrono::steady_clock::time_point Deadline;

  SendResult sendDefaultImpl(MQClientFactory* factory, MQMessage& msg, int communicationMode,
                             SendCallback* pSendCallback, bool bActiveMQ, Deadline deadline);
  SendResult sendKernelImpl(MQClientFactory* factory, MQMessage& msg, const MQMessageQueue& mq,
                            int communicationMode, SendCallback* pSendCallback, Deadline deadline);
  SendResult sendSelectImpl(MQClientFactory* factory, MQMessage& msg, MessageQueueSelector* selector,
                            void* arg, int communicationMode, SendCallback* pSendCallback, Deadline deadline);
  SendResult sendAutoRetrySelectImpl(MQClientFactory* factory, MQMessage& msg, MessageQueueSelector* selector,
                                     void* arg, int communicationMode, SendCallback* pSendCallback,
                                     int autoRetryTimes, bool bActiveMQ, Deadline deadline);
  // Compresses the body of the wire copy in place when that makes it smaller; true when it did.
  bool tryToCompressMessage(MQMessage& msg);
  // One attempt's request: stamps msg with a fresh unique id and returns the header (the
  // caller owns it) and in sent the message to send: msg itself, or wire, filled with a copy
  // of msg whose body is compressed, when compressing made a large body smaller.
  SendMessageRequestHeader* prepareSendRequest(MQMessage& msg, const MQMessageQueue& mq, MQMessage& wire,
                                               const MQMessage*& sent);
  void checkMessage(const MQMessage& msg);
  // Runs one public send: admits it through the call gate, gives it its deadline, turns
  // MQException into a logged MQException copy. counted: a synchronous send, which the
  // statistics count.
  template <typename Work>
  SendResult runSend(Work work, bool counted = false);

  int m_sendMsgTimeout;
  int m_compressMsgBodyOverHowmuch;
  int m_maxMessageSize;
  int m_compressLevel;
  int m_retryTimes;
  std::unique_ptr<DeadlineSends> m_deadlineSends;  // the deadline sends that have not ended
  std::unique_ptr<ProducerCounters> m_counters;    // the statistics' counters
};

}  // namespace ostrevia

#endif  // OSTREVIA_DEFAULTMQPRODUCER_H_
