// Builds frame headers from arbitrary bytes (code, opaque, flag bits, remark and signing
// fields of any bytes: control characters, quotes, invalid UTF-8, NUL; typed headers of the
// sent kinds, and members of repeated and signing names given in any order) and checks that
// the direct frame writer produces exactly the bytes the JSON tree writer does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SessionCredentials.h"
#include "protocol/CommandHeader.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace {

// One cursor moves through the input and never goes back, so the order of the calls decides which
// bytes each field gets. Past the end byte() gives 0, so even an empty input yields a complete
// command.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  int32_t int32() {
    uint32_t value = 0;
    // Big-endian: 00 00 01 02 gives 258. Missing bytes count as zero, so a lone 01 at the end
    // gives 16777216.
    for (int i = 0; i < 4; ++i) value = (value << 8) | byte();
    return static_cast<int32_t>(value);
  }
  int64_t int64() {
    // The high half is read in its own statement to fix the order of the two reads. Both halves
    // pass through uint32_t, since a negative low half would otherwise sign-extend and set every
    // high bit.
    const uint64_t high = static_cast<uint32_t>(int32());
    return static_cast<int64_t>((high << 32) | static_cast<uint32_t>(int32()));
  }
  std::string text() {
    // The length is 0 to 39, so a byte of 45 asks for 5 characters. The text is cut short where
    // the input ends, not padded with NULs.
    size_t length = byte() % 40;
    std::string out;
    while (length-- > 0 && m_pos < m_size) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

// Members of names taken from a small set (repeats, names the signing fields also use, names
// that sort before and after them), of every kind, in the order the input gives.
const char* const NAMES[] = {"Signature", "AccessKey", "KelChannel", "a", "topic", "Z", "queueId", "aa", "b"};

// Encode and writeFields both run the one fields() template, so the two writers are given the same
// members in the same order, repeated names included.
class MixedHeader : public CommandHeader {
 public:
  explicit MixedHeader(Input& in) {
    // At most 7 members, which keeps m_count within the 8 slots of m_members.
    const int count = in.byte() % 8;
    for (int i = 0; i < count; ++i) {
      Member m;
      m.name = NAMES[in.byte() % (sizeof(NAMES) / sizeof(NAMES[0]))];
      m.kind = in.byte() % 4;
      // Text and number are read whatever the kind, so changing a kind byte doesn't shift the
      // bytes of later members.
      m.text = in.text();
      m.number = in.int64();
      m_members[m_count++] = m;
    }
  }
  template <class V>
  void fields(V& visit) {
    for (int i = 0; i < m_count; ++i) {
      Member& m = m_members[i];
      switch (m.kind) {
        case 0: visit(m.name, m.text); break;
        case 1: visit(m.name, static_cast<int>(m.number)); break;
        case 2: visit(m.name, m.number); break;
        default: visit(m.name, m.number % 2 == 0); break;
      }
    }
  }
  void Encode(Json::Value& extFields) override {
    FieldEncoder encoder(extFields);
    fields(encoder);
  }
  bool writeFields(HeaderFieldSink& sink) override {
    fields(sink);
    return true;
  }

 private:
  struct Member {
    const char* name;
    int kind;
    std::string text;
    int64_t number;
  };
  Member m_members[8];
  int m_count = 0;
};

// Choice 0 gives a command without a header, and 4 gives the mixed one. A field added to a typed
// header here shifts the meaning of all bytes after it, so saved inputs then build other commands.
CommandHeader* makeHeader(Input& in) {
  switch (in.byte() % 5) {
    case 0: return nullptr;
    case 1: {
      SendMessageRequestHeader* h = new SendMessageRequestHeader();
      h->producerGroup = in.text();
      h->topic = in.text();
      h->defaultTopic = in.text();
      h->defaultTopicQueueNums = in.int32();
      h->queueId = in.int32();
      h->sysFlag = in.int32();
      h->bornTimestamp = in.int64();
      h->flag = in.int32();
      h->properties = in.text();
      return h;
    }
    case 2: {
      PullMessageRequestHeader* h = new PullMessageRequestHeader();
      h->consumerGroup = in.text();
      h->topic = in.text();
      h->queueId = in.int32();
      h->maxMsgNums = in.int32();
      h->subscription = in.text();
      h->queueOffset = in.int64();
      h->suspendTimeoutMillis = in.int64();
      return h;
    }
    case 3: {
      GetConsumerRunningInfoRequestHeader* h = new GetConsumerRunningInfoRequestHeader();
      h->setConsumerGroup(in.text());
      h->setClientId(in.text());
      h->setJstackEnable(in.byte() % 2 == 0);
      return h;
    }
    default: return new MixedHeader(in);
  }
}

std::string headText(const RemotingCommand& command) {
  // Copies by size, because the head may hold NUL bytes.
  const MemoryBlock* head = command.GetHead();
  return std::string(head->getData(), static_cast<size_t>(head->getSize()));
}

}  // namespace
}  // namespace ostrevia

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrevia;
  Input in(data, size);
  const int code = in.int32();
  RemotingCommand command(code, makeHeader(in));
  command.setOpaque(in.int32());
  // Bits combine freely: 5 marks a response and adds a Signature field. A text is read only when
  // its bit is set.
  const uint8_t flags = in.byte();
  if (flags & 1) command.markResponseType();
  if (flags & 2) command.markOnewayRPC();
  command.setRemark(in.text());
  if (flags & 4) command.addExtField(SessionCredentials::Signature, in.text());
  if (flags & 8) command.addExtField(SessionCredentials::AccessKey, in.text());
  if (flags & 16) command.addExtField(SessionCredentials::KelChannelKey, in.text());
  const std::string body = in.text();
  if (!body.empty()) command.SetBody(body.data(), static_cast<int>(body.size()));

  // Both writers encode the same command object. The first head must be copied out before the
  // second encode replaces it.
  command.Encode();
  const std::string direct = headText(command);
  command.EncodeWithJsonTree();
  const std::string tree = headText(command);
  if (direct != tree) {
    // The comparison covers the whole head, but the printout skips 8 bytes and stops at a NUL, so
    // the two printed lines can look alike.
    std::fprintf(stderr, "direct writer differs from the tree writer:\n%s\n%s\n", direct.c_str() + 8,
                 tree.c_str() + 8);
    std::abort();
  }
  return 0;
}
