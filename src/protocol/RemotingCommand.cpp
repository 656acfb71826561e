#include "protocol/RemotingCommand.h"

#include <cstring>
#include <exception>
#include <memory>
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

RemotingCommand* RemotingCommand::Decode(const char* data, size_t size) {
  if (data == nullptr || size < LENGTH_FIELD) {
    refuseHeader();
  }
  // A header length that runs past the frame is refused before anything is read.
  const uint32_t headerLength = getBigEndian32(data);
  if (headerLength > size - LENGTH_FIELD) {
    refuseHeader();
  }

  // Lenient: comments tolerated, trailing text ignored; never throws.
  Json::Value root;
  std::string errs;
  if (!RemotingSerializable::parseJson(data + LENGTH_FIELD, headerLength, root, errs) || !root.isObject()) {
    refuseHeader();
  }

  std::unique_ptr<RemotingCommand> command(new RemotingCommand(
      intMember(root, "code"), stringMember(root, "language"), intMember(root, "version"),
      intMember(root, "opaque"), intMember(root, "flag"), stringMember(root, "remark"), nullptr));
  // The tree moves into the command rather than being copied.
  command->m_parsedJson.swap(root);

  const size_t bodyLength = size - LENGTH_FIELD - headerLength;
  if (bodyLength > 0) {
    command->SetBody(data + LENGTH_FIELD + headerLength, static_cast<int>(bodyLength));
  }
  return command.release();
}

void RemotingCommand::SetExtHeader(int requestCode) {
  if (!m_parsedJson.isObject()) {
    return;
  }
  static const char EXT_FIELDS[] = "extFields";
  const Json::Value* found = m_parsedJson.find(EXT_FIELDS, EXT_FIELDS + sizeof(EXT_FIELDS) - 1);
  if (found == nullptr || found->isNull()) {
    return;
  }
  const Json::Value& extFields = *found;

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
