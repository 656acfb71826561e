#include "protocol/RemotingCommand.h"

#include <exception>
#include <memory>

#include "MQClientException.h"
#include "SessionCredentials.h"
#include "common/MQVersion.h"
#include "log/Logging.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

int32_t RemotingCommand::s_seqNumber = 0;
std::mutex RemotingCommand::m_clock;

namespace {

const char* const LANGUAGE = "CPP";
const size_t LENGTH_FIELD = 4;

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
int intMember(const Json::Value& root, const char* name) {
  const Json::Value& value = root[name];
  return value.isInt() ? value.asInt() : 0;
}

std::string stringMember(const Json::Value& root, const char* name) {
  const Json::Value& value = root[name];
  return value.isString() ? value.asString() : std::string();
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

void RemotingCommand::Encode() {
  Json::Value root(Json::objectValue);
  root["code"] = m_code;
  root["language"] = LANGUAGE;
  root["version"] = m_version;
  root["opaque"] = m_opaque;
  root["flag"] = m_flag;
  root["remark"] = m_remark;

  Json::Value extFields(Json::objectValue);
  if (m_commandHeader != nullptr) {
    m_commandHeader->Encode(extFields);
  }
  // Sent on every command, "" until the signing hook has run.
  extFields[SessionCredentials::Signature] = m_extFields[SessionCredentials::Signature];
  extFields[SessionCredentials::AccessKey] = m_extFields[SessionCredentials::AccessKey];
  extFields[SessionCredentials::KelChannelKey] = m_extFields[SessionCredentials::KelChannelKey];
  root["extFields"] = extFields;

  // Compact text ending in a line feed, written as bodies are; object members come out
  // in byte order of their names.
  const std::string header = RemotingSerializable::toCompactString(root);

  const uint32_t headerLength = static_cast<uint32_t>(header.size());
  const uint32_t bodyLength = m_body.getSize() > 0 ? static_cast<uint32_t>(m_body.getSize()) : 0;
  std::string frame(2 * LENGTH_FIELD, '\0');
  putBigEndian32(&frame[0], bodyLength + headerLength + static_cast<uint32_t>(LENGTH_FIELD));
  putBigEndian32(&frame[LENGTH_FIELD], headerLength);
  frame.append(header);
  m_head.replaceWith(frame.data(), static_cast<int>(frame.size()));
}

RemotingCommand* RemotingCommand::Decode(const MemoryBlock& frame) {
  const char* data = frame.getData();
  const size_t size = (frame.getSize() > 0 && data != nullptr) ? static_cast<size_t>(frame.getSize()) : 0;
  if (size < LENGTH_FIELD) {
    refuseHeader();
  }
  // A header length that runs past the frame is refused before anything is read.
  const uint32_t headerLength = getBigEndian32(data);
  if (headerLength > size - LENGTH_FIELD) {
    refuseHeader();
  }

  Json::Value root;
  {
    Json::CharReaderBuilder builder;  // lenient: comments tolerated, trailing text ignored
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = data + LENGTH_FIELD;
    std::string errs;
    bool parsed = false;
    try {
      parsed = reader->parse(begin, begin + headerLength, &root, &errs);
    } catch (const std::exception&) {
      // The reader throws instead of reporting when nesting is too deep.
      parsed = false;
    }
    if (!parsed || !root.isObject()) {
      refuseHeader();
    }
  }

  std::unique_ptr<RemotingCommand> command(new RemotingCommand(
      intMember(root, "code"), stringMember(root, "language"), intMember(root, "version"),
      intMember(root, "opaque"), intMember(root, "flag"), stringMember(root, "remark"), nullptr));
  command->setParsedJson(root);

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
  const Json::Value extFields = *found;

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

void RemotingCommand::SetBody(const char* data, int length) {
  m_body.reset();
  if (data != nullptr && length > 0) {
    m_body.replaceWith(data, length);
  }
}

}  // namespace ostrevia
