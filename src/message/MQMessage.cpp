/*
 * Holds a message as topic, flag, body and a string map, and keeps everything else an application
 * can set (tags, keys, delay level, store-wait choice) as entries of that map. The constructors
 * funnel into Init(), which writes those entries through the same setters applications use. The
 * typed getters parse the map's text on each call, so a value placed with setProperty() or
 * setProperties() is seen by them at once. There is no locking here, so a message shared between
 * threads needs its owner's care.
 */
#include "MQMessage.h"

#include <cstdlib>

namespace ostrevia {

// These strings are the map keys themselves and travel in the serialised properties, so changing
// one changes what the receiver of the message has to look up.
const std::string MQMessage::PROPERTY_KEYS = "KEYS";
const std::string MQMessage::PROPERTY_TAGS = "TAGS";
const std::string MQMessage::PROPERTY_WAIT_STORE_MSG_OK = "WAIT";
const std::string MQMessage::PROPERTY_DELAY_TIME_LEVEL = "DELAY";
const std::string MQMessage::PROPERTY_RETRY_TOPIC = "RETRY_TOPIC";
const std::string MQMessage::PROPERTY_REAL_TOPIC = "REAL_TOPIC";
const std::string MQMessage::PROPERTY_REAL_QUEUE_ID = "REAL_QID";
const std::string MQMessage::PROPERTY_TRANSACTION_PREPARED = "TRAN_MSG";
const std::string MQMessage::PROPERTY_PRODUCER_GROUP = "PGROUP";
const std::string MQMessage::PROPERTY_MIN_OFFSET = "MIN_OFFSET";
const std::string MQMessage::PROPERTY_MAX_OFFSET = "MAX_OFFSET";
const std::string MQMessage::PROPERTY_BUYER_ID = "BUYER_ID";
const std::string MQMessage::PROPERTY_ORIGIN_MESSAGE_ID = "ORIGIN_MESSAGE_ID";
const std::string MQMessage::PROPERTY_TRANSFER_FLAG = "TRANSFER_FLAG";
const std::string MQMessage::PROPERTY_CORRECTION_FLAG = "CORRECTION_FLAG";
const std::string MQMessage::PROPERTY_MQ2_FLAG = "MQ2_FLAG";
const std::string MQMessage::PROPERTY_RECONSUME_TIME = "RECONSUME_TIME";
const std::string MQMessage::PROPERTY_MSG_REGION = "MSG_REGION";
const std::string MQMessage::PROPERTY_TRACE_SWITCH = "TRACE_ON";
const std::string MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX = "UNIQ_KEY";
const std::string MQMessage::PROPERTY_MAX_RECONSUME_TIMES = "MAX_RECONSUME_TIMES";
const std::string MQMessage::PROPERTY_CONSUME_START_TIMESTAMP = "CONSUME_START_TIME";
const std::string MQMessage::PROPERTY_TRANSACTION_PREPARED_QUEUE_OFFSET =
    "TRAN_PREPARED_QUEUE_OFFSET";
const std::string MQMessage::PROPERTY_TRANSACTION_CHECK_TIMES = "TRANSACTION_CHECK_TIMES";
const std::string MQMessage::PROPERTY_CHECK_IMMUNITY_TIME_IN_SECONDS =
    "CHECK_IMMUNITY_TIME_IN_SECONDS";
// Joins several keys into the one KEYS entry; a key that itself contains a space can't be told
// from two keys afterwards.
const std::string MQMessage::KEY_SEPARATOR = " ";

// Even an empty message gets a WAIT entry of "true", so its property map is never empty after
// construction.
MQMessage::MQMessage() { Init("", "", "", 0, "", true); }

MQMessage::MQMessage(const std::string& topic, const std::string& body) {
  Init(topic, "", "", 0, body, true);
}

MQMessage::MQMessage(const std::string& topic, const std::string& tags, const std::string& body) {
  Init(topic, tags, "", 0, body, true);
}

MQMessage::MQMessage(const std::string& topic, const std::string& tags, const std::string& keys,
                     const std::string& body) {
  Init(topic, tags, keys, 0, body, true);
}

MQMessage::MQMessage(const std::string& topic, const std::string& tags, const std::string& keys,
                     int flag, const std::string& body, bool waitStoreMsgOK) {
  Init(topic, tags, keys, flag, body, waitStoreMsgOK);
}

// Copies the map as it stands instead of going through Init(), so a WAIT of "false" or a removed
// entry survives the copy.
MQMessage::MQMessage(const MQMessage& other)
    : m_topic(other.m_topic),
      m_flag(other.m_flag),
      m_body(other.m_body),
      m_properties(other.m_properties) {}

MQMessage& MQMessage::operator=(const MQMessage& other) {
  if (this != &other) {
    m_topic = other.m_topic;
    m_flag = other.m_flag;
    m_body = other.m_body;
    m_properties = other.m_properties;
  }
  return *this;
}

MQMessage::~MQMessage() {}

void MQMessage::Init(const std::string& topic, const std::string& tags, const std::string& keys,
                     int flag, const std::string& body, bool waitStoreMsgOK) {
  m_topic = topic;
  m_flag = flag;
  m_body = body;
  // Empty tags or keys leave no entry at all, which keeps them out of the serialised properties;
  // getTags() and getKeys() return an empty string either way.
  if (!tags.empty()) {
    setTags(tags);
  }
  if (!keys.empty()) {
    setKeys(keys);
  }
  setWaitStoreMsgOK(waitStoreMsgOK);
}

void MQMessage::setTopic(const char* data, int length) {
  // The length decides, not a terminating zero, so bytes after an embedded zero are kept. Null
  // data or a length of 0 or less empties the topic.
  if (data == nullptr || length <= 0) {
    m_topic.clear();
    return;
  }
  m_topic.assign(data, static_cast<size_t>(length));
}

void MQMessage::setBody(const char* data, int length) {
  if (data == nullptr || length <= 0) {
    m_body.clear();
    return;
  }
  m_body.assign(data, static_cast<size_t>(length));
}

std::string MQMessage::getProperty(const std::string& name) const {
  // Uses find() because operator[] would insert an entry, which a const method can't do. A missing
  // property and one set to an empty string look the same to the caller.
  auto it = m_properties.find(name);
  return it == m_properties.end() ? std::string() : it->second;
}

void MQMessage::setProperty(const std::string& name, const std::string& value) {
  m_properties[name] = value;
}

void MQMessage::setProperties(const std::map<std::string, std::string>& properties) {
  // Replaces the whole map, including the WAIT entry written by Init(); without a new one,
  // isWaitStoreMsgOK() falls back to true.
  if (&properties != &m_properties) {
    m_properties = properties;
  }
}

std::string MQMessage::getTags() const { return getProperty(PROPERTY_TAGS); }

void MQMessage::setTags(const std::string& tags) { setProperty(PROPERTY_TAGS, tags); }

std::string MQMessage::getKeys() const { return getProperty(PROPERTY_KEYS); }

void MQMessage::setKeys(const std::string& keys) { setProperty(PROPERTY_KEYS, keys); }

void MQMessage::setKeys(const std::vector<std::string>& keys) {
  // An empty list leaves the keys set earlier in place; it does not clear them.
  if (keys.empty()) {
    return;
  }
  std::string joined;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    // The separator goes before every key but the first: {"a", "b", "c"} becomes "a b c".
    if (it != keys.begin()) {
      joined += KEY_SEPARATOR;
    }
    joined += *it;
  }
  setKeys(joined);
}

int MQMessage::getDelayTimeLevel() const {
  std::string level = getProperty(PROPERTY_DELAY_TIME_LEVEL);
  if (level.empty()) {
    return 0;
  }
  // Text without leading digits gives 0, the same as no entry, and trailing text is ignored: "3x"
  // reads as 3.
  return static_cast<int>(std::strtol(level.c_str(), nullptr, 10));
}

void MQMessage::setDelayTimeLevel(int level) {
  setProperty(PROPERTY_DELAY_TIME_LEVEL, std::to_string(level));
}

bool MQMessage::isWaitStoreMsgOK() const {
  std::string wait = getProperty(PROPERTY_WAIT_STORE_MSG_OK);
  // A missing entry counts as true. The comparison is exact, so "TRUE" or "1" reads as false.
  return wait.empty() || wait == "true";
}

void MQMessage::setWaitStoreMsgOK(bool waitStoreMsgOK) {
  setProperty(PROPERTY_WAIT_STORE_MSG_OK, waitStoreMsgOK ? "true" : "false");
}

}  // namespace ostrevia
