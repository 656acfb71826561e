// Outcome of one send, handed from the client API to the producer and on to the
// application. A plain value: copied freely between threads, no locks.
#ifndef OSTREVIA_SENDRESULT_H_
#define OSTREVIA_SENDRESULT_H_

#include <cstdint>
#include <string>

#include "MQMessageQueue.h"

namespace ostrevia {

// The broker answers 0, 10, 12 and 11 for these four outcomes, in this order; any other
// response code is a failed send and never becomes a SendStatus.
enum SendStatus {
  SEND_OK = 0,
  SEND_FLUSH_DISK_TIMEOUT = 1,
  SEND_FLUSH_SLAVE_TIMEOUT = 2,
  SEND_SLAVE_NOT_AVAILABLE = 3,
};

class SendResult {
 public:
  SendResult();
  SendResult(const SendStatus& sendStatus, const std::string& msgId, const std::string& offsetMsgId,
             const MQMessageQueue& messageQueue, int64_t queueOffset);
  SendResult(const SendResult& other) = default;
  SendResult& operator=(const SendResult& other) = default;
  virtual ~SendResult();

  SendStatus getSendStatus() const { return m_sendStatus; }
  // The message's own unique id, as the producer stamped it.
  const std::string& getMsgId() const { return m_msgId; }
  // The id the broker derived from its store address and commit-log offset.
  const std::string& getOffsetMsgId() const { return m_offsetMsgId; }
  MQMessageQueue getMessageQueue() const { return m_messageQueue; }
  int64_t getQueueOffset() const { return m_queueOffset; }

 private:
  SendStatus m_sendStatus;
  std::string m_msgId;
  std::string m_offsetMsgId;
  MQMessageQueue m_messageQueue;
  int64_t m_queueOffset;
};

}  // namespace ostrevia

#endif  // OSTREVIA_SENDRESULT_H_
