// Sends messages to the brokers of a topic: validates each message, finds the topic's
// publish information through the client factory, picks a queue, compresses large bodies
// on the wire copy, stamps a fresh unique id and sends synchronously, asynchronously or
// one-way. Settings are written before start() and only read while sending; sends may run
// on many threads at once. A send outside the running state is refused with
// MQClientException, and shutdown() waits for sends in progress before it releases the
// factory (see MQClient's call gate).
// Every send ends by a deadline of sendMsgTimeout from its call, route lookups and retries
// included: attempts run while time is left, each request waits only for what is left.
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
#include "SendResult.h"

namespace ostrevia {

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
  void checkMessage(const MQMessage& msg);
  // Runs one public send: admits it through the call gate, gives it its deadline, turns
  // MQException into a logged MQException copy.
  template <typename Work>
  SendResult runSend(Work work);

  int m_sendMsgTimeout;
  int m_compressMsgBodyOverHowmuch;
  int m_maxMessageSize;
  int m_compressLevel;
  int m_retryTimes;
};

}  // namespace ostrevia

#endif  // OSTREVIA_DEFAULTMQPRODUCER_H_
