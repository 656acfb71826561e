// Feeds arbitrary requests from brokers through the request processor (member change 40,
// offset reset 220, running information 307, and every other code) with consumer operations
// that record what reaches them, and arbitrary offsets files through the local offset store's
// reader. The first byte picks the form: 0 a request frame, 1 an offsets file, 2 a reset body.
// Beyond "no crash, no read past the input", what is handed on must follow from the request:
// a rebalance or reset only for the group the header names, a reset only with a decodable
// body, an answer only to 307, carrying the request's opaque, a signature and never the secret
// key, and decoding again as a frame. Anything else aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "MQClientException.h"
#include "SessionCredentials.h"
#include "common/MemoryBlock.h"
#include "consumer/LocalFileOffsetStore.h"
#include "protocol/CommandHeader.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/RemotingCommand.h"
#include "protocol/ResetOffsetBody.h"
#include "transport/ClientRemotingProcessor.h"
#include "transport/ConsumerGroupOperations.h"

namespace ostrevia {
namespace {

const int NOTIFY_CONSUMER_IDS_CHANGED = 40;
const int RESET_OFFSET = 220;
const int GET_CONSUMER_RUNNING_INFO = 307;
const char ACCESS_KEY[] = "fuzz-access-key";
const char SECRET_KEY[] = "fuzz-secret-key-never-on-the-wire";

void violated(const char* what) {
  std::fprintf(stderr, "broker request handled wrongly: %s\n", what);
  std::abort();
}

// Runs every group but "nobody"; records each call.
class RecordingOperations : public ConsumerGroupOperations {
 public:
  void requestRebalance(const std::string& group) override {
    ++rebalances;
    rebalancedGroup = group;
  }
  void requestResetOffset(const std::string& group, const std::string& topic,
                          const std::map<MQMessageQueue, int64_t>& table) override {
    ++resets;
    resetGroup = group;
    resetTopic = topic;
    resetTable = table;
  }
  ConsumerRunningInfo* consumerRunningInfo(const std::string& group) override {
    if (group == "nobody") return nullptr;
    ConsumerRunningInfo* info = new ConsumerRunningInfo();
    // The group's text goes into the answer's JSON: it must come out escaped.
    info->setProperty(ConsumerRunningInfo::PROP_NAMESERVER_ADDR, group);
    return info;
  }
  bool getSessionCredentialFromConsumer(const std::string&, SessionCredentials& out) override {
    out.setAccessKey(ACCESS_KEY);
    out.setSecretKey(SECRET_KEY);
    return true;
  }

  int rebalances = 0;
  int resets = 0;
  std::string rebalancedGroup, resetGroup, resetTopic;
  std::map<MQMessageQueue, int64_t> resetTable;
};

// The answer as the peer receives it: encoded, then decoded from its bytes.
void checkAnswer(const RemotingCommand& request, RemotingCommand& answer, const std::string& group) {
  if (answer.getOpaque() != request.getOpaque()) violated("answer without the request's opaque");
  if (group == "nobody" && answer.getCode() != 1) violated("unknown group not answered with code 1");
  if (group != "nobody" && answer.getCode() != 0) violated("known group not answered with code 0");
  const auto& ext = answer.getExtFields();
  auto signature = ext.find("Signature");
  auto accessKey = ext.find("AccessKey");
  if (signature == ext.end() || signature->second.empty()) violated("answer unsigned");
  if (accessKey == ext.end() || accessKey->second != ACCESS_KEY) violated("answer without the group's access key");

  answer.Encode();
  const MemoryBlock* head = answer.GetHead();
  const MemoryBlock* body = answer.GetBody();
  if (head->getSize() < 4) violated("answer without a length prefix");
  std::string wire(head->getData() + 4, head->getSize() - 4);
  if (body->getSize() > 0) wire.append(body->getData(), body->getSize());
  if (wire.find(SECRET_KEY) != std::string::npos) violated("secret key on the wire");
  MemoryBlock frame(wire.data(), wire.size());
  std::unique_ptr<RemotingCommand> back;
  try {
    back.reset(RemotingCommand::Decode(frame));
  } catch (const std::exception&) {
    violated("answer does not decode");
  }
  if (!back || back->getOpaque() != request.getOpaque() || back->getCode() != answer.getCode()) {
    violated("answer decodes to another command");
  }
}

void requestFrame(const uint8_t* data, size_t size) {
  // An exact-size copy, so that the sanitizer sees any read past the input.
  MemoryBlock block(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<RemotingCommand> request;
  try {
    request.reset(RemotingCommand::Decode(block));
  } catch (const std::exception&) {
    return;  // refused before the processor: the connection's reader drops it
  }
  if (!request) return;

  RecordingOperations operations;
  ClientRemotingProcessor processor(&operations);
  std::unique_ptr<RemotingCommand> answer(processor.processRequest("127.0.0.1:10911", request.get()));

  // The header as the processor typed it (it types the request by its own code).
  const int code = request->getCode();
  CommandHeader* header = request->getCommandHeader();
  if (code != GET_CONSUMER_RUNNING_INFO && answer) violated("answer to a request that needs none");
  if (code != NOTIFY_CONSUMER_IDS_CHANGED && operations.rebalances != 0) violated("rebalance without 40");
  if (code != RESET_OFFSET && operations.resets != 0) violated("reset without 220");
  if (operations.rebalances > 1 || operations.resets > 1) violated("one request, several calls");

  if (code == NOTIFY_CONSUMER_IDS_CHANGED && operations.rebalances == 1) {
    auto* typed = dynamic_cast<NotifyConsumerIdsChangedRequestHeader*>(header);
    if (typed == nullptr || typed->getGroup() != operations.rebalancedGroup) violated("rebalance of another group");
  }
  if (code == RESET_OFFSET && operations.resets == 1) {
    auto* typed = dynamic_cast<ResetOffsetRequestHeader*>(header);
    if (typed == nullptr || typed->getGroup() != operations.resetGroup || typed->getTopic() != operations.resetTopic) {
      violated("reset of another group or topic");
    }
    if (request->GetBody()->getSize() <= 0) violated("reset without a body");
  }
  if (code == GET_CONSUMER_RUNNING_INFO) {
    auto* typed = dynamic_cast<GetConsumerRunningInfoRequestHeader*>(header);
    if (typed == nullptr) {
      if (answer) violated("answer to a running-info request without a readable header");
    } else {
      if (!answer) violated("running-info request unanswered");
      checkAnswer(*request, *answer, typed->getConsumerGroup());
    }
  }
}

void offsetsFile(const uint8_t* data, size_t size) {
  // One file per process, rewritten for every input; the reader opens it by path. Removed
  // with its directory when the process exits.
  static char s_dir[] = "/tmp/ostrevia-fuzz-XXXXXX";
  static const std::string s_path = [] {
    if (::mkdtemp(s_dir) == nullptr) violated("no temporary directory");
    std::atexit([] {
      std::remove((std::string(s_dir) + "/offsets.Json").c_str());
      ::rmdir(s_dir);
    });
    return std::string(s_dir) + "/offsets.Json";
  }();
  FILE* f = std::fopen(s_path.c_str(), "wb");
  if (f == nullptr) violated("temporary offsets file not writable");
  if (size > 0 && std::fwrite(data, 1, size, f) != size) violated("temporary offsets file not written");
  std::fclose(f);

  LocalFileOffsetStore::FileMap entries;
  try {
    if (!LocalFileOffsetStore::readOffsetFile(s_path, entries)) violated("existing file read as missing");
  } catch (const MQException&) {
    return;  // refused: the consumer does not start on an unreadable file
  }
  for (const auto& entry : entries) {
    const MQMessageQueue mq = LocalFileOffsetStore::queueFromKey(entry.first);
    // What the reader made of a key, persisted again, reads back as the same queue.
    if (LocalFileOffsetStore::queueFromKey(LocalFileOffsetStore::queueKey(mq)) != mq) {
      violated("queue key does not round-trip");
    }
  }
}

void resetBody(const uint8_t* data, size_t size) {
  MemoryBlock block(reinterpret_cast<const char*>(data), size);
  try {
    std::unique_ptr<ResetOffsetBody> body(ResetOffsetBody::Decode(&block));
  } catch (const std::exception&) {
    // A refused body is logged by the processor.
  }
}

void handleOne(const uint8_t* data, size_t size) {
  switch (data[0] % 3) {
    case 0:
      requestFrame(data + 1, size - 1);
      break;
    case 1:
      offsetsFile(data + 1, size - 1);
      break;
    case 2:
      resetBody(data + 1, size - 1);
      break;
  }
}

}  // namespace
}  // namespace ostrevia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) {
    ostrevia::handleOne(data, size);
  }
  return 0;
}
