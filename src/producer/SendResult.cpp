/*
 * Builds a send's outcome from status, message ids, queue and queue offset; a default-built one
 * already reads SEND_OK at offset 0, so that status alone proves no send.
 */
#include "SendResult.h"

namespace ostrevia {

SendResult::SendResult() : m_sendStatus(SEND_OK), m_queueOffset(0) {}

SendResult::SendResult(const SendStatus& sendStatus, const std::string& msgId,
                       const std::string& offsetMsgId, const MQMessageQueue& messageQueue,
                       int64_t queueOffset)
    : m_sendStatus(sendStatus),
      m_msgId(msgId),
      m_offsetMsgId(offsetMsgId),
      m_messageQueue(messageQueue),
      m_queueOffset(queueOffset) {}

SendResult::~SendResult() = default;

}  // namespace ostrevia
