// Feeds arbitrary pull responses through the consumer's pull path: the response frame, its
// typed header and status mapping, the stored-record batch, and the pull wrapper's checks and
// tag filter. The first byte picks the form of the input: a raw response frame, or a batch
// built from the input (records of this or another queue, tags, compressed bodies, offsets)
// and then damaged at an input-chosen place. Beyond "no crash, no read past the input", every
// result that is handed on must be trustworthy: messages of the pulled queue only, offsets
// running forward below nextBeginOffset, tags the subscription holds; a batch that ended at an
// undecodable record says so, and then nextBeginOffset is past every message handed on, or -1
// with none. Anything else aborts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "MQClientAPIImpl.h"
#include "common/MemoryBlock.h"
#include "common/UtilAll.h"
#include "consumer/PullAPIWrapper.h"
#include "consumer/PullResultExt.h"
#include "message/MessageSysFlag.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace {

const int PULL_MESSAGE = 11;
const char* const TAGS[] = {"A", "B", "C", "", "a"};

void violated(const char* what) {
  std::fprintf(stderr, "pull path handed on an untrustworthy result: %s\n", what);
  std::abort();
}

// The client API only turns responses into results here; nothing is sent.
MQClientAPIImpl& api() {
  static MQClientAPIImpl* s_api = new MQClientAPIImpl("127.0.0.1@fuzz", nullptr, 1, 3000, 3, "");
  return *s_api;
}

PullAPIWrapper& wrapper() {
  static PullAPIWrapper* s_wrapper = new PullAPIWrapper(nullptr, "FuzzGroup");
  return *s_wrapper;
}

void checkHandedOn(const MQMessageQueue& mq, const PullResult& result, SubscriptionData* subscription) {
  const bool undecodable = !result.undecodableReason.empty();
  if (undecodable && result.pullStatus != FOUND) violated("undecodable record without FOUND");
  if (undecodable && result.nextBeginOffset == -1) {
    // The bad record came first: the next pull starts where this one did.
    if (!result.foundMessages.empty()) violated("messages before a first bad record");
    return;
  }
  if (result.nextBeginOffset < 0) violated("negative nextBeginOffset");
  if (result.pullStatus != FOUND) {
    if (!result.foundMessages.empty()) violated("messages without FOUND");
    return;
  }
  int64_t previous = -1;
  for (const MQMessageExt& msg : result.foundMessages) {
    if (msg.getTopic() != mq.getTopic() || msg.getQueueId() != mq.getQueueId()) violated("foreign message");
    if (msg.getQueueOffset() <= previous) violated("offsets not running forward");
    if (msg.getQueueOffset() >= result.nextBeginOffset) violated("offset at or past nextBeginOffset");
    previous = msg.getQueueOffset();
    if (subscription != nullptr && !subscription->getTagsSet().empty() && !subscription->containTag(msg.getTags())) {
      violated("tag not subscribed");
    }
  }
}

void process(const MQMessageQueue& mq, PullResult* raw, SubscriptionData* subscription) {
  try {
    PullResult result = wrapper().processPullResult(mq, raw, subscription);
    checkHandedOn(mq, result, subscription);
  } catch (const MQException&) {
    // Refused: the pull loop pulls the same offset again. Any other exception type escapes and
    // is reported by the fuzzer, since it would end a queue's pulls.
  }
}

void be(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// One stored record with input-chosen fields, in the broker's layout.
std::string record(FuzzedDataProvider& in, const MQMessageQueue& mq, int64_t& offset) {
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  const std::string topic = (shape & 0x1) ? in.ConsumeRandomLengthString(8) : mq.getTopic();
  const int queueId = (shape & 0x2) ? in.ConsumeIntegral<int32_t>() : mq.getQueueId();
  offset += in.ConsumeIntegralInRange<int64_t>(-1, 3);
  std::string properties;
  const std::string tag = TAGS[in.ConsumeIntegralInRange<size_t>(0, sizeof(TAGS) / sizeof(TAGS[0]) - 1)];
  if (!tag.empty()) properties = "TAGS\x01" + tag + "\x02";
  if (shape & 0x4) properties += in.ConsumeRandomLengthString(16);
  std::string body = in.ConsumeRandomLengthString(64);
  int sysFlag = 0;
  if (shape & 0x8) {
    sysFlag |= MessageSysFlag::CompressedFlag;
    std::string deflated;
    if (!(shape & 0x10) && UtilAll::deflate(body, deflated, 5)) body = deflated;
  }

  std::string r;
  be(r, 0xDAA320A7, 4);  // magic code
  be(r, 0, 4);           // body checksum
  be(r, static_cast<uint32_t>(queueId), 4);
  be(r, 0, 4);  // flag
  be(r, static_cast<uint64_t>(offset), 8);
  be(r, static_cast<uint64_t>(offset) * 100, 8);  // commit-log offset
  be(r, static_cast<uint32_t>(sysFlag), 4);
  be(r, 1, 8);
  be(r, 0x7F000001, 4);
  be(r, 1, 4);
  be(r, 2, 8);
  be(r, 0x7F000001, 4);
  be(r, 10911, 4);
  be(r, 0, 4);
  be(r, 0, 8);
  be(r, body.size(), 4);
  r += body;
  be(r, topic.size(), 1);
  r += topic;
  be(r, properties.size(), 2);
  r += properties;
  std::string sized;
  be(sized, r.size() + 4, 4);
  return sized + r;
}

void structured(FuzzedDataProvider& in, const MQMessageQueue& mq, SubscriptionData* subscription) {
  const PullStatus status = static_cast<PullStatus>(in.ConsumeIntegralInRange<int>(0, 4));
  int64_t offset = in.ConsumeIntegralInRange<int64_t>(-2, 1000);
  const int records = in.ConsumeIntegralInRange<int>(0, 6);
  std::string body;
  for (int i = 0; i < records; ++i) body += record(in, mq, offset);
  const int64_t next = offset + in.ConsumeIntegralInRange<int64_t>(-2, 3);
  const int suggested = in.ConsumeIntegral<int32_t>();

  // Damage: cut the batch and overwrite bytes at input-chosen places.
  if (!body.empty() && in.ConsumeBool()) body.resize(in.ConsumeIntegralInRange<size_t>(0, body.size()));
  const int flips = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < flips && !body.empty(); ++i) {
    body[in.ConsumeIntegralInRange<size_t>(0, body.size() - 1)] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
  }

  PullResultExt raw(status, next, 0, next, suggested, MemoryBlock(body.data(), body.size()));
  process(mq, &raw, subscription);
}

void frame(const uint8_t* data, size_t size, const MQMessageQueue& mq, SubscriptionData* subscription) {
  // An exact-size copy, so that the sanitizer sees any read past the input.
  MemoryBlock block(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<RemotingCommand> response;
  std::unique_ptr<PullResult> raw;
  try {
    response.reset(RemotingCommand::Decode(block));
    if (!response) return;
    response->SetExtHeader(PULL_MESSAGE);
    raw.reset(api().processPullResponse(response.get()));
  } catch (const MQException&) {
    return;  // refused before any result existed
  }
  process(mq, raw.get(), subscription);
}

void pullOne(const uint8_t* data, size_t size) {
  const MQMessageQueue mq("T", "broker-a", 0);
  SubscriptionData tagged("T", "A||B");
  tagged.putTagsSet("A");
  tagged.putTagsSet("B");
  SubscriptionData all("T", "*");
  const uint8_t which = data[0];
  SubscriptionData* subscription = (which & 0x2) ? &tagged : ((which & 0x4) ? &all : nullptr);
  if (which & 0x1) {
    FuzzedDataProvider in(data + 1, size - 1);
    structured(in, mq, subscription);
  } else {
    frame(data + 1, size - 1, mq, subscription);
  }
}

}  // namespace
}  // namespace ostrevia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1) {
    ostrevia::pullOne(data, size);
  }
  return 0;
}
