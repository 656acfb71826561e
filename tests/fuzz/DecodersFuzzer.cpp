// Feeds arbitrary bytes to every decoder of peer input: frames (and the typed headers of every
// code, a send response turned into its result), stored-record batches, route, lock and consumer-list bodies, message ids and the
// properties string, and requests from brokers (member change, offset reset with its body,
// running information) through the request processor. The first byte picks the decoder.
// Failures must be exceptions (the processor: log lines), never a crash or a read past the
// input.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQMessage.h"
#include "common/MemoryBlock.h"
#include "message/MQDecoder.h"
#include "protocol/GetConsumerListByGroupResponseBody.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/LockBatchBody.h"
#include "protocol/RemotingCommand.h"
#include "protocol/ResetOffsetBody.h"
#include "protocol/TopicRouteData.h"
#include "transport/ClientRemotingProcessor.h"
#include "transport/ConsumerGroupOperations.h"

namespace ostrevia {
namespace {

// Runs every group: the processor builds, signs and encodes a running-info answer each time.
class AcceptingOperations : public ConsumerGroupOperations {
 public:
  void requestRebalance(const std::string&) override {}
  void requestResetOffset(const std::string&, const std::string&, const std::map<MQMessageQueue, int64_t>&) override {}
  ConsumerRunningInfo* consumerRunningInfo(const std::string& group) override {
    ConsumerRunningInfo* info = new ConsumerRunningInfo();
    info->setProperty(ConsumerRunningInfo::PROP_NAMESERVER_ADDR, group);
    return info;
  }
  bool getSessionCredentialFromConsumer(const std::string&, SessionCredentials&) override { return false; }
};

// The client API only turns responses into results here; nothing is sent.
MQClientAPIImpl& api() {
  static MQClientAPIImpl* s_api = new MQClientAPIImpl("127.0.0.1@fuzz", nullptr, 1, 3000, 3, "");
  return *s_api;
}

void decodeOne(const uint8_t* data, size_t size) {
  const uint8_t which = data[0] % 5;
  // An exact-size copy, so that the sanitizer sees any read past the input.
  MemoryBlock block(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (which) {
      case 0: {
        std::unique_ptr<RemotingCommand> cmd(RemotingCommand::Decode(block));
        if (cmd) {
          for (int code : {10, 11, 14, 29, 30, 31, 32, 40, 220, 307}) {
            cmd->SetExtHeader(code);
            if (code == 10) {
              // A send response becomes a send result (or a refusal) on the sending thread.
              try {
                MQMessage msg("T", "body");
                api().processSendResponse("broker-a", msg, cmd.get());
              } catch (const MQException&) {
              }
            }
          }
          if (!cmd->isResponseType()) {
            AcceptingOperations operations;
            ClientRemotingProcessor processor(&operations);
            std::unique_ptr<RemotingCommand> answer(processor.processRequest("127.0.0.1:10911", cmd.get()));
          }
        }
        break;
      }
      case 1: {
        std::vector<MQMessageExt> out;
        MQDecoder::decodes(&block, out, true);
        break;
      }
      case 2: {
        std::unique_ptr<TopicRouteData> route(TopicRouteData::Decode(&block));
        break;
      }
      case 3: {
        std::vector<MQMessageQueue> out;
        LockBatchResponseBody::Decode(&block, out);
        break;
      }
      case 4: {
        std::vector<std::string> out;
        GetConsumerListByGroupResponseBody::Decode(&block, out);
        std::unique_ptr<ResetOffsetBody> reset(ResetOffsetBody::Decode(&block));
        std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        std::map<std::string, std::string> props;
        MQDecoder::string2messageProperties(text, props);
        MQDecoder::decodeMessageId(text);
        break;
      }
    }
  } catch (const std::exception&) {
    // Refusing bad input is the expected outcome.
  }
}

}  // namespace
}  // namespace ostrevia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) {
    ostrevia::decodeOne(data, size);
  }
  return 0;
}
