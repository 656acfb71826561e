// The producer interface the client factory holds registered producers by. The bool of the
// default paths is the active-queue switch: when set, selection skips queues set aside
// after a failure and failed sends set their queue aside. The int of the auto-retry
// selector send is the number of extra attempts.
#ifndef OSTREVIA_MQPRODUCER_H_
#define OSTREVIA_MQPRODUCER_H_

#include "AsyncCallback.h"
#include "MQClient.h"
#include "MQMessage.h"
#include "MQMessageQueue.h"
#include "MQSelector.h"
#include "SendResult.h"

namespace ostrevia {

class MQProducer : public MQClient {
 public:
  MQProducer() {}
  ~MQProducer() override {}

  virtual SendResult send(MQMessage& msg, bool bSelectActiveBroker = false) = 0;
  virtual SendResult send(MQMessage& msg, const MQMessageQueue& mq) = 0;
  virtual SendResult send(MQMessage& msg, MessageQueueSelector* selector, void* arg) = 0;
  virtual SendResult send(MQMessage& msg, MessageQueueSelector* selector, void* arg, int autoRetryTimes,
                          bool bActiveBroker = false) = 0;
  virtual void send(MQMessage& msg, SendCallback* sendCallback, bool bSelectActiveBroker = false) = 0;
  virtual void send(MQMessage& msg, const MQMessageQueue& mq, SendCallback* sendCallback) = 0;
  virtual void send(MQMessage& msg, MessageQueueSelector* selector, void* arg, SendCallback* sendCallback) = 0;
  virtual void sendOneway(MQMessage& msg, bool bSelectActiveBroker = false) = 0;
  virtual void sendOneway(MQMessage& msg, const MQMessageQueue& mq) = 0;
  virtual void sendOneway(MQMessage& msg, MessageQueueSelector* selector, void* arg) = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQPRODUCER_H_
