/*
 * Moves header values between C++ members and the "extFields" of a command, and turns them into
 * text for request signatures. A header's fields() list calls one of the visitors below for each
 * name and member, and the overload chosen by the member's type fixes its form. Outgoing values go
 * either into a JSON tree or into a flat sink that is sorted by name afterwards. Incoming ones
 * come from a JSON tree or an ExtFieldSet, behind one decoder that writes a member only when it
 * finds a string of that name, so the defaults set at construction survive. The last part holds
 * the headers that add logging to this walk.
 */
#include "protocol/CommandHeader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "MQClientException.h"
#include "common/UtilAll.h"
#include "log/Logging.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

namespace {

// The value must be an object or null, as jsoncpp's find requires. The result points into
// extFields, so it lasts only while that tree is unchanged.
const Json::Value* stringMember(const Json::Value& extFields, const char* name) {
  const Json::Value* value = extFields.find(name, name + strlen(name));
  return (value != nullptr && value->isString()) ? value : nullptr;
}

}  // namespace

// ---- Writing "extFields" ----

void HeaderFieldSink::operator()(const char* name, int64_t value) {
  // The text pointer stays null, which marks the value as held in digits. The longest int64_t
  // text, "-9223372036854775808", has 20 characters, so the 24-byte buffer always suffices.
  // to_chars adds no terminator, hence the stored count.
  Field& field = push(name, TEXT);
  field.digitCount = static_cast<size_t>(std::to_chars(field.digits, field.digits + sizeof(field.digits), value).ptr -
                                         field.digits);
}

void HeaderFieldSink::sortByName() {
  // Insertion sort: stable, and without the buffer a library stable sort allocates for every
  // frame (a header has a few dozen members at most).
  for (size_t i = 1; i < m_fields.size(); ++i) {
    // A copy, because the shifting below overwrites slot i.
    const Field moving = m_fields[i];
    size_t at = i;
    // The strict comparison stops at an equal name, so duplicates keep the order they were given
    // in; the pass that drops duplicates relies on this.
    for (; at > 0 && std::strcmp(moving.name, m_fields[at - 1].name) < 0; --at) {
      m_fields[at] = m_fields[at - 1];
    }
    m_fields[at] = moving;
  }
  // Of equal names the last given wins, as an assignment into an object would.
  size_t kept = 0;
  // Compacts in place: kept never passes i, so no unread entry is overwritten. For example b=1,
  // a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
  for (size_t i = 0; i < m_fields.size(); ++i) {
    if (kept > 0 && std::strcmp(m_fields[kept - 1].name, m_fields[i].name) == 0) {
      m_fields[kept - 1] = m_fields[i];
    } else {
      m_fields[kept++] = m_fields[i];
    }
  }
  m_fields.resize(kept);
}

// Names come from the fields() lists, literals all: the tree keeps them without a copy.
void CommandHeader::FieldEncoder::operator()(const char* name, const std::string& value) {
  RemotingSerializable::assignString(m_extFields[Json::StaticString(name)], value);
}

void CommandHeader::FieldEncoder::operator()(const char* name, int value) {
  m_extFields[Json::StaticString(name)] = value;
}

void CommandHeader::FieldEncoder::operator()(const char* name, int64_t value) {
  RemotingSerializable::assignString(m_extFields[Json::StaticString(name)], std::to_string(value));
}

void CommandHeader::FieldEncoder::operator()(const char* name, bool value) {
  m_extFields[Json::StaticString(name)] = value;
}

// ---- Reading "extFields" ----

void ExtFieldSet::set(const char* name, size_t nameLength, bool isString, const char* text, size_t textLength) {
  // A repeated name reuses its entry, so each name is held once and find can stop at its first
  // match. Lengths are compared first, which keeps memcmp within both names.
  for (Member& member : m_members) {
    if (member.name.size() == nameLength && std::memcmp(member.name.data(), name, nameLength) == 0) {
      member.isString = isString;
      member.text.assign(text, isString ? textLength : 0);
      return;
    }
  }
  if (m_members.empty()) {
    m_members.reserve(8);  // room for a typical header at once, rather than growing through 1, 2, 4
  }
  m_members.push_back(Member{std::string(name, nameLength), isString, std::string(text, isString ? textLength : 0)});
}

// The pointer refers to text inside the set and is good only until the next set or reset.
const std::string* ExtFieldSet::find(const char* name) const {
  const size_t length = std::strlen(name);
  for (const Member& member : m_members) {
    if (member.isString && member.name.size() == length && std::memcmp(member.name.data(), name, length) == 0) {
      return &member.text;
    }
  }
  return nullptr;
}

// Every decoder starts here: "extFields" must be an object to be read at all.
CommandHeader::FieldDecoder::FieldDecoder(const Json::Value& extFields) : m_json(&extFields) {
  if (!extFields.isObject()) {
    THROW_MQEXCEPTION(MQClientException, "extFields is not a JSON object", -1);
  }
}

CommandHeader::FieldDecoder::FieldDecoder(const ExtFieldSet& extFields) : m_set(&extFields) {
  // ABSENT is refused just like OTHER, matching the JSON constructor, where a null value is no
  // object either.
  if (extFields.state() != ExtFieldSet::OBJECT) {
    THROW_MQEXCEPTION(MQClientException, "extFields is not a JSON object", -1);
  }
}

// Exactly one of the two sources is set by the constructors. On false, out is untouched, and the
// callers then leave their member alone.
bool CommandHeader::FieldDecoder::text(const char* name, std::string& out) const {
  if (m_set != nullptr) {
    const std::string* found = m_set->find(name);
    if (found == nullptr) return false;
    out = *found;
    return true;
  }
  const Json::Value* member = stringMember(*m_json, name);
  if (member == nullptr) return false;
  out = member->asString();
  return true;
}

void CommandHeader::FieldDecoder::operator()(const char* name, std::string& value) { text(name, value); }

// Leading decimal digits as an int, as atoi reads them, but clamped instead of
// overflowing; text without digits reads as 0.
void CommandHeader::FieldDecoder::operator()(const char* name, int& value) {
  std::string text;
  if (this->text(name, text)) {
    // strtoll itself saturates at the long long limits, so the clamping below also holds for
    // longer digit runs. "12ab" gives 12, "3000000000" gives 2147483647, and an empty string
    // member gives 0 rather than the default.
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (parsed > INT_MAX) {
      parsed = INT_MAX;
    } else if (parsed < INT_MIN) {
      parsed = INT_MIN;
    }
    value = static_cast<int>(parsed);
  }
}

// Offsets and timestamps: anything but decimal text is refused, so that a garbled
// offset never turns silently into 0.
void CommandHeader::FieldDecoder::operator()(const char* name, int64_t& value) {
  std::string text;
  if (this->text(name, text)) {
    try {
      // The assignment happens only after a successful conversion, so a throw leaves value as it
      // was.
      value = UtilAll::str2ll(text.c_str());
    } catch (const MQException&) {
      // Caught ahead of the std::exception handler so that such an error keeps its own type and
      // message.
      throw;
    } catch (const std::exception&) {
      // The conversion raises its library's bad-cast, which callers do not expect.
      THROW_MQEXCEPTION(MQClientException, std::string("header member ") + name + " is not a decimal number", -1);
    }
  }
}

void CommandHeader::FieldDecoder::operator()(const char* name, bool& value) {
  std::string text;
  // This check keeps the default of an absent member; without it, number would stay 0 and turn a
  // default of true into false. Any nonzero number, "2" or "-1" alike, reads as true.
  if (this->text(name, text)) {
    int number = 0;
    (*this)(name, number);
    value = number != 0;
  }
}

// ---- Declaring fields for the signature ----

void CommandHeader::FieldDeclarer::operator()(const char* name, const std::string& value) {
  m_fields.emplace(name, value);
}

void CommandHeader::FieldDeclarer::operator()(const char* name, int value) {
  m_fields.emplace(name, std::to_string(value));
}

void CommandHeader::FieldDeclarer::operator()(const char* name, int64_t value) {
  m_fields.emplace(name, std::to_string(value));
}

void CommandHeader::FieldDeclarer::operator()(const char* name, bool value) {
  m_fields.emplace(name, value ? "1" : "0");
}

// ---- Headers that do more than walk their members ----

void CommandHeader::declareSigningFields(SigningFieldList& fields) {
  // The map dies with this call, so its entries must go in through addCopy; addLiteral would leave
  // pointers to freed strings. Fields arrive in the map's key order, each name once.
  std::map<std::string, std::string> declared;
  SetDeclaredFieldOfCommandHeader(declared);
  for (const auto& field : declared) {
    fields.addCopy(field.first, field.second);
  }
}

void SendMessageRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  logMembers();
  SentFieldListHeader::SetDeclaredFieldOfCommandHeader(fields);
}

// The base walks fields() directly and does not pass through SetDeclaredFieldOfCommandHeader, so
// the members are logged once per call on either path.
void SendMessageRequestHeader::declareSigningFields(SigningFieldList& fields) {
  logMembers();
  SentFieldListHeader::declareSigningFields(fields);
}

void SendMessageRequestHeader::logMembers() const {
  LOG_DEBUG(
      "producerGroup:%s, topic:%s, defaultTopic:%s, defaultTopicQueueNums:%d, queueId:%d, sysFlag:%d, "
      "bornTimestamp:%lld, flag:%d, properties:%s",
      producerGroup.c_str(), topic.c_str(), defaultTopic.c_str(), defaultTopicQueueNums, queueId, sysFlag,
      static_cast<long long>(bornTimestamp), flag, properties.c_str());
}

CommandHeader* ResetOffsetRequestHeader::Decode(const Json::Value& extFields) {
  // Must come first: it throws unless extFields is an object, which the lookup below depends on.
  // The unique_ptr frees the header should anything throw before release.
  std::unique_ptr<ResetOffsetRequestHeader> header = decodeFields(extFields);
  // The flag as the broker wrote it, beside the value read from it.
  const Json::Value* force = stringMember(extFields, "isForce");
  // A named copy, since asString returns a temporary and the log call needs its characters to stay
  // alive. A member that is absent or not a string is logged as empty text.
  const std::string forceText = force != nullptr ? force->asString() : std::string();
  LOG_INFO("topic:%s, group:%s, timestamp:%lld, isForce:%d,isForce:%s", header->m_topic.c_str(),
           header->m_group.c_str(), static_cast<long long>(header->m_timestamp), header->m_isForce ? 1 : 0,
           forceText.c_str());
  return header.release();
}

CommandHeader* ResetOffsetRequestHeader::Decode(const ExtFieldSet& extFields) {
  std::unique_ptr<ResetOffsetRequestHeader> header = decodeFields(extFields);
  // Points into extFields, which outlives the log call, so no copy is needed here.
  const std::string* force = extFields.find("isForce");
  LOG_INFO("topic:%s, group:%s, timestamp:%lld, isForce:%d,isForce:%s", header->m_topic.c_str(),
           header->m_group.c_str(), static_cast<long long>(header->m_timestamp), header->m_isForce ? 1 : 0,
           force != nullptr ? force->c_str() : "");
  return header.release();
}

// Decode is static, not virtual: these overloads hide the inherited ones only for calls made
// through this class, and a call through the base template would skip the logging.
CommandHeader* GetConsumerRunningInfoRequestHeader::Decode(const ExtFieldSet& extFields) {
  std::unique_ptr<GetConsumerRunningInfoRequestHeader> header = decodeFields(extFields);
  LOG_INFO("consumerGroup:%s, clientId:%s,  jstackEnable:%d", header->m_consumerGroup.c_str(),
           header->m_clientId.c_str(), header->m_jstackEnable ? 1 : 0);
  return header.release();
}

CommandHeader* GetConsumerRunningInfoRequestHeader::Decode(const Json::Value& extFields) {
  std::unique_ptr<GetConsumerRunningInfoRequestHeader> header = decodeFields(extFields);
  LOG_INFO("consumerGroup:%s, clientId:%s,  jstackEnable:%d", header->m_consumerGroup.c_str(),
           header->m_clientId.c_str(), header->m_jstackEnable ? 1 : 0);
  return header.release();
}

}  // namespace ostrevia
