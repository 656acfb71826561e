// Pieces of the C producer functions that tests reach directly: filling the caller's
// CSendResult and the adapter that turns a C queue selector into a MessageQueueSelector.
#ifndef OSTREVIA_EXTERN_CPRODUCERINTERNAL_H_
#define OSTREVIA_EXTERN_CPRODUCERINTERNAL_H_

#include <vector>

#include "c/CProducer.h"
#include "MQSelector.h"
#include "SendResult.h"

namespace ostrevia {

// Copies status, queue offset and at most 255 characters of the message id (NUL-padded).
void fillCSendResult(const SendResult& sent, CSendStatus status, CSendResult* result);

// Lives on the stack of one orderly send: hands the caller's function the queue count and
// checks the index it answers, so a bad selector fails the send instead of reading past
// the queue list.
class SelectMessageQueue : public MessageQueueSelector {
 public:
  explicit SelectMessageQueue(QueueSelectorCallback callback) : m_callback(callback) {}

  MQMessageQueue select(const std::vector<MQMessageQueue>& mqs, const MQMessage& msg, void* arg) override;

 private:
  QueueSelectorCallback m_callback;
};

}  // namespace ostrevia

#endif  // OSTREVIA_EXTERN_CPRODUCERINTERNAL_H_
