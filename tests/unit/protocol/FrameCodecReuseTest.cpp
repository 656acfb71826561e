// The frame header codec keeps its JSON tree, writer and readers per thread. Whatever one
// command left behind must never show in the next: every header encodes to the bytes a fresh
// thread gives it, and a refused frame leaves the reader as good as new.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MQClientException.h"
#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace {

// Writes "extra" only when asked: the same class, different members.
class OptionalMemberHeader : public CommandHeader {
 public:
  explicit OptionalMemberHeader(bool withExtra) : m_withExtra(withExtra) {}
  void Encode(Json::Value& extFields) override {
    extFields["always"] = "A";
    if (m_withExtra) extFields["extra"] = "E";
  }

 private:
  bool m_withExtra;
};

std::unique_ptr<RemotingCommand> build(int kind) {
  std::unique_ptr<RemotingCommand> command;
  switch (kind) {
    case 0: {
      SendMessageRequestHeader* header = new SendMessageRequestHeader();
      header->producerGroup = "G";
      header->topic = "T";
      header->queueId = 3;
      header->bornTimestamp = 1234567890123LL;
      header->properties = std::string("KEYS\001k\002", 8);
      command.reset(new RemotingCommand(SEND_MESSAGE, header));
      command->addExtField("Signature", "sig");
      command->addExtField("AccessKey", "ak");
      break;
    }
    case 1: {
      SendMessageRequestHeader* header = new SendMessageRequestHeader();
      header->topic = "other topic, longer than the first";
      command.reset(new RemotingCommand(SEND_MESSAGE, header));
      command->setRemark("remark \x0b text");
      break;
    }
    case 2:
      command.reset(new RemotingCommand(HEARTBEAT));
      break;
    case 3: {
      PullMessageRequestHeader* header = new PullMessageRequestHeader();
      header->consumerGroup = "CG";
      header->queueOffset = -1;
      command.reset(new RemotingCommand(PULL_MESSAGE, header));
      break;
    }
    case 6: {
      // As kind 0 but for text after a NUL byte: an unchanged-looking member must still be rewritten.
      SendMessageRequestHeader* header = new SendMessageRequestHeader();
      header->producerGroup = "G";
      header->topic = "T";
      header->queueId = 3;
      header->bornTimestamp = 1234567890123LL;
      header->properties = std::string("KEYS\001k\002\0z", 10);
      command.reset(new RemotingCommand(SEND_MESSAGE, header));
      command->addExtField("Signature", "sig");
      command->addExtField("AccessKey", "ak");
      break;
    }
    case 4:
      command.reset(new RemotingCommand(GET_MAX_OFFSET, new OptionalMemberHeader(true)));
      break;
    default:
      command.reset(new RemotingCommand(GET_MAX_OFFSET, new OptionalMemberHeader(false)));
      break;
  }
  command->setOpaque(77);  // the same number wherever the command was built
  return command;
}

std::string encoded(RemotingCommand& command) {
  command.Encode();
  return std::string(command.GetHead()->getData(), static_cast<size_t>(command.GetHead()->getSize()));
}

std::string encodedOnFreshThread(int kind) {
  std::string bytes;
  std::thread([&] {
    std::unique_ptr<RemotingCommand> command = build(kind);
    bytes = encoded(*command);
  }).join();
  return bytes;
}

TEST(FrameCodecReuseTest, EveryHeaderEncodesAsOnAFreshThreadWhateverCameBefore) {
  // Each kind after every other, the same class twice in a row included.
  const std::vector<int> order = {0, 1, 0, 2, 3, 0, 4, 5, 4, 2, 1, 5, 3, 3, 0, 6, 0, 0, 6, 6};
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ", kind " + std::to_string(order[i]));
    std::unique_ptr<RemotingCommand> command = build(order[i]);
    EXPECT_EQ(encodedOnFreshThread(order[i]), encoded(*command));
  }
  std::unique_ptr<RemotingCommand> without = build(5);
  EXPECT_EQ(std::string::npos, encoded(*without).find("extra"));
}

MemoryBlock frame(const std::string& header) {
  std::string bytes(4, '\0');
  const uint32_t length = static_cast<uint32_t>(header.size());
  bytes[0] = static_cast<char>(length >> 24);
  bytes[1] = static_cast<char>(length >> 16);
  bytes[2] = static_cast<char>(length >> 8);
  bytes[3] = static_cast<char>(length);
  return MemoryBlock((bytes + header).data(), bytes.size() + header.size());
}

TEST(FrameCodecReuseTest, ARefusedFrameLeavesTheReaderWhole) {
  const std::string good = "{\"code\":17,\"opaque\":5,\"flag\":1,\"remark\":\"ok\",\"extFields\":{\"offset\":\"9\"}}";
  const std::vector<std::string> refused = {
      std::string(5000, '['),            // nested past the reader's limit: it throws inside
      "{\"code\":1,\"opaque\":",         // cut short
      "not json at all",
  };
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_THROW(delete RemotingCommand::Decode(frame(bad)), MQClientException);
    std::unique_ptr<RemotingCommand> decoded(RemotingCommand::Decode(frame(good)));
    EXPECT_EQ(17, decoded->getCode());
    EXPECT_EQ(5, decoded->getOpaque());
    EXPECT_EQ("ok", decoded->getRemark());
    EXPECT_EQ("9", decoded->getParsedJson()["extFields"]["offset"].asString());
    EXPECT_EQ(5u, decoded->getParsedJson().size());
  }
}

}  // namespace
}  // namespace ostrevia
