#include "protocol/RemotingCommand.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stream.h>
#include <rapidjson/reader.h>

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>
#include <typeinfo>

#include "MQClientException.h"
#include "SessionCredentials.h"
#include "common/MQVersion.h"
#include "log/Logging.h"
#include "protocol/JsonText.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

int32_t RemotingCommand::s_seqNumber = 0;
std::mutex RemotingCommand::m_clock;

namespace {

const char* const LANGUAGE = "CPP";
const size_t LENGTH_FIELD = 4;
const size_t MAX_KEPT_SCRATCH = 64 * 1024;

// The signing fields every header carries, by the names SessionCredentials gives them.
const char SIGNATURE_KEY[] = "Signature";
const char ACCESS_KEY[] = "AccessKey";
const char CHANNEL_KEY[] = "KelChannel";

void putBigEndian32(char* out, uint32_t value) {
  out[0] = static_cast<char>((value >> 24) & 0xFF);
  out[1] = static_cast<char>((value >> 16) & 0xFF);
  out[2] = static_cast<char>((value >> 8) & 0xFF);
  out[3] = static_cast<char>(value & 0xFF);
}

uint32_t getBigEndian32(const char* in) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in);
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// Mistyped or missing members read as 0 or "", as peers may omit what they do not use.
const Json::Value* member(const Json::Value& root, const char* name) {
  return root.find(name, name + std::strlen(name));
}

int intMember(const Json::Value& root, const char* name) {
  const Json::Value* value = member(root, name);
  return value != nullptr && value->isInt() ? value->asInt() : 0;
}

std::string stringMember(const Json::Value& root, const char* name) {
  const Json::Value* value = member(root, name);
  return value != nullptr && value->isString() ? value->asString() : std::string();
}

[[noreturn]] void refuseHeader() { THROW_MQEXCEPTION(MQClientException, "conn't parse json", -1); }

}  // namespace

RemotingCommand::RemotingCommand(int code, CommandHeader* header)
    : m_code(code),
      m_language(LANGUAGE),
      m_version(MQVersion::s_CurrentVersion),
      m_opaque(nextOpaque()),
      m_flag(0),
      m_commandHeader(header) {}

RemotingCommand::RemotingCommand(int code, const std::string& language, int version, int opaque, int flag,
                                 const std::string& remark, CommandHeader* header)
    : m_code(code),
      m_language(language),
      m_version(version),
      m_opaque(opaque),
      m_flag(flag),
      m_remark(remark),
      m_commandHeader(header) {}

RemotingCommand::~RemotingCommand() { delete m_commandHeader; }

int32_t RemotingCommand::nextOpaque() {
  std::lock_guard<std::mutex> lock(m_clock);
  // Numbers run 0 .. 2147483646 and start again at 0, never negative.
  int32_t opaque = s_seqNumber % 2147483647;
  s_seqNumber = opaque + 1;
  return opaque;
}

void RemotingCommand::setSeqNumberForTest(int32_t next) {
  std::lock_guard<std::mutex> lock(m_clock);
  s_seqNumber = next < 0 ? 0 : next;
}

// Written straight from the fields, without a JSON tree: the same bytes as the tree writer
// (members in byte order of their names, compact, a line feed at the end).
void RemotingCommand::Encode() {
  thread_local HeaderFieldSink sink;
  sink.clear();
  if (m_commandHeader != nullptr && !m_commandHeader->writeFields(sink)) {
    sink.clear();
    EncodeWithJsonTree();
    return;
  }
  // Sent on every command, "" until the signing hook has run; they replace header members
  // of the same names.
  sink(SIGNATURE_KEY, extField(SessionCredentials::Signature));
  sink(ACCESS_KEY, extField(SessionCredentials::AccessKey));
  sink(CHANNEL_KEY, extField(SessionCredentials::KelChannelKey));
  sink.sortByName();

  std::string& frame = startFrame();
  frame.append("{\"code\":", 8);
  jsontext::appendInt(frame, m_code);
  frame.append(",\"extFields\":{", 14);
  for (size_t i = 0; i < sink.size(); ++i) {
    const HeaderFieldSink::Field& field = sink[i];
    if (i > 0) {
      frame.push_back(',');
    }
    jsontext::appendQuoted(frame, field.name, std::strlen(field.name));
    frame.push_back(':');
    switch (field.kind) {
      case HeaderFieldSink::TEXT:
        if (field.text != nullptr) {
          jsontext::appendQuoted(frame, *field.text);
        } else {
          jsontext::appendQuoted(frame, field.digits, field.digitCount);
        }
        break;
      case HeaderFieldSink::NUMBER:
        jsontext::appendInt(frame, field.number);
        break;
      case HeaderFieldSink::BOOLEAN:
        frame.append(field.number != 0 ? "true" : "false");
        break;
    }
  }
  sink.clear();  // it refers to the header's strings
  frame.append("},\"flag\":", 9);
  jsontext::appendInt(frame, m_flag);
  frame.append(",\"language\":", 12);
  jsontext::appendQuoted(frame, LANGUAGE, std::strlen(LANGUAGE));
  frame.append(",\"opaque\":", 10);
  jsontext::appendInt(frame, m_opaque);
  frame.append(",\"remark\":", 10);
  jsontext::appendQuoted(frame, m_remark);
  frame.append(",\"version\":", 11);
  jsontext::appendInt(frame, m_version);
  frame.append("}\n", 2);
  finishFrame(frame);
}

// The scratch text keeps its capacity on this thread, so a frame header costs one
// allocation: m_head's. It starts with room for the two length fields.
std::string& RemotingCommand::startFrame() {
  thread_local std::string frame;
  frame.assign(2 * LENGTH_FIELD, '\0');
  return frame;
}

// Length prefix and header length, then the text into m_head.
void RemotingCommand::finishFrame(std::string& frame) {
  const uint32_t headerLength = static_cast<uint32_t>(frame.size() - 2 * LENGTH_FIELD);
  const uint32_t bodyLength = static_cast<uint32_t>(bodySize());
  putBigEndian32(&frame[0], bodyLength + headerLength + static_cast<uint32_t>(LENGTH_FIELD));
  putBigEndian32(&frame[LENGTH_FIELD], headerLength);
  m_head.replaceWith(frame.data(), static_cast<int>(frame.size()));
  if (frame.capacity() > MAX_KEPT_SCRATCH) {
    std::string().swap(frame);  // one huge header does not pin its memory to the thread
  }
}

void RemotingCommand::EncodeWithJsonTree() {
  // The header tree is kept per thread: members are overwritten in place rather than built and
  // freed per frame. Member names are literals, kept without a copy.
  struct HeaderTree {
    Json::Value root{Json::objectValue};
    const std::type_info* extShape = nullptr;  // the class whose members "extFields" holds
  };
  thread_local HeaderTree tree;
  Json::Value& root = tree.root;
  root[Json::StaticString("code")] = m_code;
  root[Json::StaticString("language")] = Json::StaticString(LANGUAGE);
  root[Json::StaticString("version")] = m_version;
  root[Json::StaticString("opaque")] = m_opaque;
  root[Json::StaticString("flag")] = m_flag;
  RemotingSerializable::assignString(root[Json::StaticString("remark")], m_remark);

  // "extFields" is reused only for a header of the class that filled it last and that always
  // writes the same members (or for no header at all); anything else starts from empty.
  const std::type_info* shape = nullptr;
  if (m_commandHeader == nullptr) {
    shape = &typeid(RemotingCommand);
  } else if (m_commandHeader->hasFixedFields()) {
    shape = &typeid(*m_commandHeader);
  }
  Json::Value& extFields = root[Json::StaticString("extFields")];
  if (shape == nullptr || shape != tree.extShape || !extFields.isObject()) {
    extFields = Json::Value(Json::objectValue);
  }
  tree.extShape = nullptr;  // until this header has written all its members
  if (m_commandHeader != nullptr) {
    m_commandHeader->Encode(extFields);
  }
  // Sent on every command, "" until the signing hook has run.
  RemotingSerializable::assignString(extFields[Json::StaticString(SIGNATURE_KEY)],
                                     extField(SessionCredentials::Signature));
  RemotingSerializable::assignString(extFields[Json::StaticString(ACCESS_KEY)],
                                     extField(SessionCredentials::AccessKey));
  RemotingSerializable::assignString(extFields[Json::StaticString(CHANNEL_KEY)],
                                     extField(SessionCredentials::KelChannelKey));
  tree.extShape = shape;

  // Length prefix, header length, then the compact text ending in a line feed, written as
  // bodies are; object members come out in byte order of their names. The scratch text keeps
  // its capacity on this thread, so a frame header costs one allocation: m_head's.
  std::string& frame = startFrame();
  RemotingSerializable::appendCompact(root, frame);
  finishFrame(frame);
}

const std::string& RemotingCommand::extField(const std::string& key) const {
  static const std::string empty;
  auto it = m_extFields.find(key);
  return it == m_extFields.end() ? empty : it->second;
}

RemotingCommand* RemotingCommand::Decode(const MemoryBlock& frame) {
  const char* data = frame.getData();
  const size_t size = (frame.getSize() > 0 && data != nullptr) ? static_cast<size_t>(frame.getSize()) : 0;
  return Decode(data, size);
}

namespace {

// The members of a frame header, from the reader's events: the scalars at the top level and
// the members of "extFields". Stops (the parse fails) at anything the tree reader might read
// differently: a fractional or huge number, a root that is not an object, deep nesting.
class HeaderHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, HeaderHandler> {
 public:
  enum Slot { NONE, CODE, VERSION, OPAQUE, FLAG, LANGUAGE_SLOT, REMARK, EXT };

  HeaderHandler(int& code, int& version, int& opaque, int& flag, std::string& language, std::string& remark,
                ExtFieldSet& ext)
      : m_ints{&code, &version, &opaque, &flag}, m_language(language), m_remark(remark), m_ext(ext) {}

  bool Null() {
    m_null = true;
    const bool ok = scalar(false, nullptr, 0, false, 0);
    m_null = false;
    return ok;
  }
  bool Bool(bool) { return scalar(false, nullptr, 0, false, 0); }
  bool Int(int v) { return scalar(false, nullptr, 0, true, v); }
  bool Uint(unsigned v) { return v <= INT_MAX ? scalar(false, nullptr, 0, true, static_cast<int>(v)) : other(); }
  bool Int64(int64_t v) {
    return v >= INT_MIN && v <= INT_MAX ? scalar(false, nullptr, 0, true, static_cast<int>(v)) : other();
  }
  bool Uint64(uint64_t v) { return v <= INT_MAX ? scalar(false, nullptr, 0, true, static_cast<int>(v)) : other(); }
  bool Double(double) { return false; }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return scalar(true, text, length, false, 0);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (m_depth == 1) {
      m_slot = slotOf(text, length);
    } else if (m_depth == 2 && m_inExt) {
      m_key.assign(text, length);
    }
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  static const int MAX_DEPTH = 64;

  static Slot slotOf(const char* text, size_t length) {
    static const struct {
      const char* name;
      Slot slot;
    } NAMES[] = {{"code", CODE},       {"version", VERSION},       {"opaque", OPAQUE},
                 {"flag", FLAG},       {"language", LANGUAGE_SLOT}, {"remark", REMARK},
                 {"extFields", EXT}};
    for (const auto& entry : NAMES) {
      if (std::strlen(entry.name) == length && std::memcmp(entry.name, text, length) == 0) {
        return entry.slot;
      }
    }
    return NONE;
  }

  // A value that is neither a string nor an int: any member it lands in reads as 0 or "".
  bool other() { return scalar(false, nullptr, 0, false, 0); }

  // A value other than an object or array, at the depth the reader is at.
  bool scalar(bool isString, const char* text, size_t length, bool isInt, int number) {
    if (m_depth == 0) {
      return false;  // the root is not an object
    }
    if (m_depth == 1) {
      assign(isString, text, length, isInt, number);
      if (m_slot == EXT) {
        m_ext.reset(m_null ? ExtFieldSet::ABSENT : ExtFieldSet::OTHER);  // null reads as absent
      }
    } else if (m_depth == 2 && m_inExt) {
      m_ext.set(m_key.data(), m_key.size(), isString, text, length);
    }
    return true;
  }

  void assign(bool isString, const char* text, size_t length, bool isInt, int number) {
    switch (m_slot) {
      case CODE: case VERSION: case OPAQUE: case FLAG:
        *m_ints[m_slot - CODE] = isInt ? number : 0;
        break;
      case LANGUAGE_SLOT:
        m_language.assign(isString ? text : "", isString ? length : 0);
        break;
      case REMARK:
        m_remark.assign(isString ? text : "", isString ? length : 0);
        break;
      default:
        break;
    }
  }

  bool open(bool isObject) {
    if (m_depth == 0 && !isObject) {
      return false;
    }
    if (m_depth == 1) {
      assign(false, nullptr, 0, false, 0);  // an object or array member reads as 0 or ""
      if (m_slot == EXT) {
        m_ext.reset(isObject ? ExtFieldSet::OBJECT : ExtFieldSet::OTHER);
        m_inExt = isObject;
      }
    } else if (m_depth == 2 && m_inExt) {
      m_ext.set(m_key.data(), m_key.size(), false, nullptr, 0);
    }
    return ++m_depth <= MAX_DEPTH;
  }

  bool close() {
    --m_depth;
    if (m_depth == 1) {
      m_inExt = false;
    }
    return true;
  }

 private:
  int* m_ints[4];
  std::string& m_language;
  std::string& m_remark;
  ExtFieldSet& m_ext;
  Slot m_slot = NONE;
  int m_depth = 0;
  bool m_inExt = false;
  bool m_null = false;  // the value being read is null
  std::string m_key;
};

}  // namespace

bool RemotingCommand::readHeader(const char* text, size_t size) {
  HeaderHandler handler(m_code, m_version, m_opaque, m_flag, m_language, m_remark, m_received);
  // Read in place from a terminated scratch copy: strings are decoded where they lie, so the
  // reader needs no stack of its own. A NUL byte in the text ends it there: the parse fails
  // and the tree reader decides.
  thread_local std::vector<char> scratch;
  scratch.assign(text, text + size);
  scratch.push_back('\0');
  rapidjson::InsituStringStream stream(scratch.data());
  rapidjson::Reader reader;
  const bool ok = !reader
                       .Parse<rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseCommentsFlag>(stream, handler)
                       .IsError();
  if (scratch.capacity() > MAX_KEPT_SCRATCH) {
    std::vector<char>().swap(scratch);
  }
  return ok;
}

void RemotingCommand::readTree(const Json::Value& root) {
  m_code = intMember(root, "code");
  m_language = stringMember(root, "language");
  m_version = intMember(root, "version");
  m_opaque = intMember(root, "opaque");
  m_flag = intMember(root, "flag");
  m_remark = stringMember(root, "remark");
  m_received.reset(ExtFieldSet::ABSENT);
  const Json::Value* ext = root.isObject() ? member(root, "extFields") : nullptr;
  if (ext == nullptr || ext->isNull()) {
    return;
  }
  if (!ext->isObject()) {
    m_received.reset(ExtFieldSet::OTHER);
    return;
  }
  m_received.reset(ExtFieldSet::OBJECT);
  for (auto it = ext->begin(); it != ext->end(); ++it) {
    const char* nameEnd = nullptr;
    const char* name = it.memberName(&nameEnd);
    const char* begin = nullptr;
    const char* end = nullptr;
    const bool isString = it->isString() && it->getString(&begin, &end);
    m_received.set(name, static_cast<size_t>(nameEnd - name), isString, begin,
                   isString ? static_cast<size_t>(end - begin) : 0);
  }
}

RemotingCommand* RemotingCommand::Decode(const char* data, size_t size) {
  if (data == nullptr || size < LENGTH_FIELD) {
    refuseHeader();
  }
  // A header length that runs past the frame is refused before anything is read.
  const uint32_t headerLength = getBigEndian32(data);
  if (headerLength > size - LENGTH_FIELD) {
    refuseHeader();
  }

  std::unique_ptr<RemotingCommand> command(new RemotingCommand(0, std::string(), 0, 0, 0, std::string(), nullptr));
  const char* text = data + LENGTH_FIELD;
  if (headerLength > 0 && command->readHeader(text, headerLength)) {
    // Kept for a caller that asks for the tree.
    command->m_headerText.assign(text, headerLength);
  } else {
    // What the direct reader does not take, the tree reader decides, as it always has:
    // lenient (comments tolerated, trailing text ignored), never throws.
    Json::Value root;
    std::string errs;
    if (!RemotingSerializable::parseJson(text, headerLength, root, errs) || !root.isObject()) {
      refuseHeader();
    }
    command->readTree(root);
    command->m_parsedJson.swap(root);
  }

  const size_t bodyLength = size - LENGTH_FIELD - headerLength;
  if (bodyLength > 0) {
    command->SetBody(data + LENGTH_FIELD + headerLength, static_cast<int>(bodyLength));
  }
  return command.release();
}

const Json::Value& RemotingCommand::getParsedJson() const {
  if (!m_headerText.empty()) {
    Json::Value root;
    std::string errs;
    if (RemotingSerializable::parseJson(m_headerText.data(), m_headerText.size(), root, errs)) {
      m_parsedJson.swap(root);
    }
    std::string().swap(m_headerText);
  }
  return m_parsedJson;
}

void RemotingCommand::setParsedJson(const Json::Value& json) {
  std::string().swap(m_headerText);
  m_parsedJson = json;
  readTree(m_parsedJson);
}

void RemotingCommand::SetExtHeader(int requestCode) {
  if (m_received.state() == ExtFieldSet::ABSENT) {
    return;
  }
  const ExtFieldSet& extFields = m_received;

  delete m_commandHeader;
  m_commandHeader = nullptr;

  try {
    switch (requestCode) {
      case SEND_MESSAGE:
        m_commandHeader = SendMessageResponseHeader::Decode(extFields);
        break;
      case PULL_MESSAGE:
        m_commandHeader = PullMessageResponseHeader::Decode(extFields);
        break;
      case QUERY_CONSUMER_OFFSET:
        m_commandHeader = QueryConsumerOffsetResponseHeader::Decode(extFields);
        break;
      case SEARCH_OFFSET:
        m_commandHeader = SearchOffsetResponseHeader::Decode(extFields);
        break;
      case GET_MAX_OFFSET:
        m_commandHeader = GetMaxOffsetResponseHeader::Decode(extFields);
        break;
      case GET_MIN_OFFSET:
        m_commandHeader = GetMinOffsetResponseHeader::Decode(extFields);
        break;
      case GET_EARLIEST_MSG_STORETIME:
        m_commandHeader = GetEarliestMsgStoretimeResponseHeader::Decode(extFields);
        break;
      case NOTIFY_CONSUMER_IDS_CHANGED:
        m_commandHeader = NotifyConsumerIdsChangedRequestHeader::Decode(extFields);
        break;
      case RESET_OFFSET:
        m_commandHeader = ResetOffsetRequestHeader::Decode(extFields);
        break;
      case GET_CONSUMER_RUNNING_INFO:
        m_commandHeader = GetConsumerRunningInfoRequestHeader::Decode(extFields);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // Decoders raise MQException for malformed members; anything else from the JSON
    // library is the same kind of bad input and must not reach the network thread.
    m_commandHeader = nullptr;
    LOG_ERROR("set response head error");
    LOG_DEBUG("request code %d: %s", requestCode, e.what());
  }
}

const MemoryBlock* RemotingCommand::GetBody() const {
  if (m_bodyRef != nullptr && m_body.getSize() == 0 && !m_bodyRef->empty()) {
    m_body.replaceWith(m_bodyRef->data(), static_cast<int>(m_bodyRef->size()));
  }
  return &m_body;
}

const char* RemotingCommand::bodyData() const {
  return m_bodyRef != nullptr ? m_bodyRef->data() : m_body.getData();
}

size_t RemotingCommand::bodySize() const {
  if (m_bodyRef != nullptr) {
    return m_bodyRef->size();
  }
  return m_body.getSize() > 0 ? static_cast<size_t>(m_body.getSize()) : 0;
}

void RemotingCommand::SetBodyRef(const std::string& body) {
  m_body.reset();
  m_bodyRef = &body;
  m_msgBody.clear();
  m_msgBodyRef = &body;
}

void RemotingCommand::SetBody(MemoryBlock&& body) {
  m_bodyRef = nullptr;
  m_body = std::move(body);
}

void RemotingCommand::SetBody(const char* data, int length) {
  m_bodyRef = nullptr;
  m_body.reset();
  if (data != nullptr && length > 0) {
    m_body.replaceWith(data, length);
  }
}

}  // namespace ostrevia
