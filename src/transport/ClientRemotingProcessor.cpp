/*
 * Answers broker requests by turning each into a call on the consumer operations. processRequest
 * picks a handler by request code; the handler has typedHeader build and check the header, then
 * passes group, topic or offsets on. Membership changes and offset resets produce no answer, while
 * the running-information request builds a command, fills in its body or a remark, signs it and
 * encodes it. Exceptions thrown in a handler end in processRequest, so handlers need no catch
 * blocks of their own.
 */
#include "transport/ClientRemotingProcessor.h"

#include <exception>
#include <memory>

#include "SessionCredentials.h"
#include "common/ClientRPCHook.h"
#include "log/Logging.h"
#include "protocol/CommandHeader.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"
#include "protocol/ResetOffsetBody.h"
#include "transport/ConsumerGroupOperations.h"

namespace ostrevia {

namespace {

const char GROUP_NOT_RUN_HERE[] = "The Consumer Group not exist in this consumer";

// The request's own typed header, or null (logged) when it has none or it is malformed.
template <typename Header>
Header* typedHeader(RemotingCommand* request) {
  // The header object has to be built before it can be cast, and the request's code tells
  // SetExtHeader which one. The cast gives null both for no header and for one of another type.
  // Handlers only borrow the pointer.
  request->SetExtHeader(request->getCode());
  Header* header = dynamic_cast<Header*>(request->getCommandHeader());
  if (header == nullptr) {
    LOG_ERROR("request:%d from broker without a readable header, not handled", request->getCode());
  }
  return header;
}

}  // namespace

ClientRemotingProcessor::ClientRemotingProcessor(ConsumerGroupOperations* operations) : m_operations(operations) {}

RemotingCommand* ClientRemotingProcessor::processRequest(const std::string& peerAddress, RemotingCommand* request) {
  // Null operations are what the protected constructor leaves; without this test the handlers
  // would dereference them.
  if (request == nullptr || m_operations == nullptr) {
    return nullptr;
  }
  LOG_DEBUG("request Command received:processRequest");
  // This runs on a network thread: whatever goes wrong is logged and answered by nothing.
  try {
    switch (request->getCode()) {
      case NOTIFY_CONSUMER_IDS_CHANGED:
        notifyConsumerIdsChanged(request);
        return nullptr;
      case RESET_OFFSET:
        resetOffset(request);
        return nullptr;
      case GET_CONSUMER_RUNNING_INFO:
        return getConsumerRunningInfo(peerAddress, request);
      default:
        return nullptr;
    }
  } catch (const std::exception& e) {
    LOG_ERROR("request:%d from broker failed:%s", request->getCode(), e.what());
  } catch (...) {
    LOG_ERROR("request:%d from broker failed with an unknown exception", request->getCode());
  }
  return nullptr;
}

void ClientRemotingProcessor::notifyConsumerIdsChanged(RemotingCommand* request) {
  NotifyConsumerIdsChangedRequestHeader* header = typedHeader<NotifyConsumerIdsChangedRequestHeader>(request);
  if (header == nullptr) {
    return;
  }
  LOG_INFO("notifyConsumerIdsChanged:%s", header->getGroup().c_str());
  m_operations->requestRebalance(header->getGroup());
}

void ClientRemotingProcessor::resetOffset(RemotingCommand* request) {
  ResetOffsetRequestHeader* header = typedHeader<ResetOffsetRequestHeader>(request);
  if (header == nullptr) {
    return;
  }
  const MemoryBlock* body = request->GetBody();
  // An empty body is dropped without a log line, unlike one that does not decode.
  if (body == nullptr || body->getSize() <= 0) {
    return;
  }
  std::unique_ptr<ResetOffsetBody> offsets(ResetOffsetBody::Decode(body));
  if (!offsets) {
    LOG_ERROR("resetOffset failed as received data could not be unserialized");
    return;
  }
  m_operations->requestResetOffset(header->getGroup(), header->getTopic(), offsets->getOffsetTable());
}

RemotingCommand* ClientRemotingProcessor::getConsumerRunningInfo(const std::string& peerAddress,
                                                                 RemotingCommand* request) {
  GetConsumerRunningInfoRequestHeader* header = typedHeader<GetConsumerRunningInfoRequestHeader>(request);
  if (header == nullptr) {
    return nullptr;
  }
  const std::string group = header->getConsumerGroup();
  LOG_INFO("getConsumerRunningInfo:%s", group.c_str());

  // The request's code is only a start value, replaced below by SUCCESS or REQUEST_FAILED, while
  // the opaque number is carried over so that the broker can match the answer. The unique_ptr
  // frees the answer if a later step throws.
  std::unique_ptr<RemotingCommand> answer(new RemotingCommand(request->getCode(), "CPP", request->getVersion(),
                                                              request->getOpaque(), request->getFlag(),
                                                              request->getRemark(), nullptr));
  std::unique_ptr<ConsumerRunningInfo> info(m_operations->consumerRunningInfo(group));
  if (info) {
    const std::string text = info->encode();
    answer->setCode(SUCCESS);
    answer->SetBody(text.data(), static_cast<int>(text.size()));
    answer->setMsgBody(text);
  } else {
    answer->setCode(REQUEST_FAILED);
    answer->setRemark(GROUP_NOT_RUN_HERE);
  }

  // Signed with the credentials of the group asked about, like the group's own requests.
  SessionCredentials credentials;
  m_operations->getSessionCredentialFromConsumer(group, credentials);
  ClientRPCHook hook(credentials);
  // Runs after code, body and remark are set and before Encode, so that what the hook adds to the
  // command gets into the encoded bytes.
  hook.doBeforeRequest(peerAddress, *answer);
  answer->Encode();
  return answer.release();
}

}  // namespace ostrevia
