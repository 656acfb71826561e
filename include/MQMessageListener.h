// The listener interfaces through which a push consumer hands consumed messages to the
// application. The consume service calls consumeMessage on its pool threads, several batches
// at once for a concurrent listener, so implementations must be safe for concurrent calls;
// the call may block for as long as the application needs. The numbering of both
// enumerations is fixed: the C interface and the binding pass them as plain numbers.
#ifndef OSTREVIA_MQMESSAGELISTENER_H_
#define OSTREVIA_MQMESSAGELISTENER_H_

#include <vector>

#include "MQMessageExt.h"

namespace ostrevia {

// The listener's verdict on one batch.
enum ConsumeStatus {
  CONSUME_SUCCESS = 0,
  // Deliver the whole batch again later.
  RECONSUME_LATER = 1,
};

// Chooses the consume service when the consumer starts.
enum MessageListenerType {
  LISTENER_DEFAULT = 0,
  LISTENER_ORDERLY = 1,
  LISTENER_CONCURRENTLY = 2,
};

class MQMessageListener {
 public:
  virtual ~MQMessageListener() {}
  virtual ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) = 0;
  virtual MessageListenerType getMessageListenerType() { return LISTENER_DEFAULT; }
};

// Messages of one queue, one batch at a time, in queue order.
class MessageListenerOrderly : public MQMessageListener {
 public:
  ~MessageListenerOrderly() override {}
  MessageListenerType getMessageListenerType() override { return LISTENER_ORDERLY; }
};

// Batches in any order, several at once.
class MessageListenerConcurrently : public MQMessageListener {
 public:
  ~MessageListenerConcurrently() override {}
  MessageListenerType getMessageListenerType() override { return LISTENER_CONCURRENTLY; }
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQMESSAGELISTENER_H_
