/*
 * Builds send results and sorts send failures into those worth another attempt and those that are
 * final.
 */
#include "SendResult.h"

#include "SendCompletion.h"

namespace ostrevia {

// A default result already reads SEND_OK at offset 0, so that status alone does not prove a send
// happened.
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

// The code matters only for a broker refusal: 2 is retriable there, 13 is not. Unlisted kinds
// count as final.
bool isRetriableSendFailure(SendFailureKind kind, int code) {
  switch (kind) {
    case SEND_FAILURE_TIMEOUT:
    case SEND_FAILURE_CONNECT_FAILED:
    case SEND_FAILURE_CONNECTION_LOST:
    case SEND_FAILURE_NO_ROUTE:
      return true;
    case SEND_FAILURE_BROKER_REFUSED:
      // System error, system busy, service not available.
      return code == 1 || code == 2 || code == 14;
    case SEND_FAILURE_NONE:
    case SEND_FAILURE_SHUT_DOWN:
    case SEND_FAILURE_INVALID:
    default:
      return false;
  }
}

}  // namespace ostrevia
