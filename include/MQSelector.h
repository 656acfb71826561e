// The application's choice of a queue for the selector send paths. Called on the sending
// thread, without any library lock held.
#ifndef OSTREVIA_MQSELECTOR_H_
#define OSTREVIA_MQSELECTOR_H_

#include <vector>

#include "MQMessage.h"
#include "MQMessageQueue.h"

namespace ostrevia {

class MessageQueueSelector {
 public:
  virtual ~MessageQueueSelector() {}
  virtual MQMessageQueue select(const std::vector<MQMessageQueue>& mqs, const MQMessage& msg, void* arg) = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQSELECTOR_H_
