// Feeds arbitrary bytes to every decoder of peer input: frames (and the typed headers of every
// code), stored-record batches, route, lock and consumer-list bodies, message ids and the
// properties string. The first byte picks the decoder. Failures must be exceptions, never a
// crash or a read past the input.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/MemoryBlock.h"
#include "message/MQDecoder.h"
#include "protocol/GetConsumerListByGroupResponseBody.h"
#include "protocol/LockBatchBody.h"
#include "protocol/RemotingCommand.h"
#include "protocol/TopicRouteData.h"

namespace ostrevia {
namespace {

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
