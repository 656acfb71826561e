#include "common/Validators.h"

#include <cstdio>
#include <map>
#include <string>

#include "MQClientException.h"
#include "common/UtilAll.h"
#include "message/MQDecoder.h"

namespace ostrevia {

const std::string Validators::validPatternStr = "^[a-zA-Z0-9_-]+$";
// Compared with std::string::length, so it counts bytes: 255 pass and 256 fail, and a name in
// multi-byte UTF-8 reaches the limit with fewer characters.
const int Validators::CHARACTER_MAX_LENGTH = 255;

bool Validators::regularExpressionMatcher(const std::string& origin, const std::string& /*patternStr*/) {
  // Topics and groups are not refused for their characters; only blank text fails.
  return !UtilAll::isBlank(origin);
}

std::string Validators::getGroupWithRegularExpression(const std::string& /*origin*/,
                                                      const std::string& /*patternStr*/) {
  return std::string();
}

void Validators::checkTopic(const std::string& topic) {
  if (UtilAll::isBlank(topic)) {
    THROW_MQEXCEPTION(MQClientException, "the specified topic is blank", -1);
  }
  if ((int)topic.length() > CHARACTER_MAX_LENGTH) {
    THROW_MQEXCEPTION(MQClientException, "the specified topic is longer than topic max length 255.", -1);
  }
  // An exact, case-sensitive comparison, made for topics only; checkGroup has no reserved name.
  if (topic == DEFAULT_TOPIC) {
    THROW_MQEXCEPTION(MQClientException, "the topic[" + topic + "] is conflict with default topic.", -1);
  }
  if (!regularExpressionMatcher(topic, validPatternStr)) {
    THROW_MQEXCEPTION(MQClientException,
                      "the specified topic[" + topic + "] contains illegal characters, allowing only" + validPatternStr,
                      -1);
  }
}

void Validators::checkGroup(const std::string& group) {
  if (UtilAll::isBlank(group)) {
    THROW_MQEXCEPTION(MQClientException, "the specified group is blank", -1);
  }
  if ((int)group.length() > CHARACTER_MAX_LENGTH) {
    THROW_MQEXCEPTION(MQClientException, "the specified group is longer than group max length 255.", -1);
  }
  if (!regularExpressionMatcher(group, validPatternStr)) {
    THROW_MQEXCEPTION(MQClientException,
                      "the specified group[" + group + "] contains illegal characters, allowing only" + validPatternStr,
                      -1);
  }
}

namespace {

// The first separator byte of the properties string in text, or 0 when there is none.
char separatorIn(const std::string& text) {
  for (char c : text) {
    if (c == MQDecoder::NAME_VALUE_SEPARATOR || c == MQDecoder::PROPERTY_SEPARATOR) return c;
  }
  return 0;
}

// A name fit to quote: control bytes as \xNN, so the separator shows in the text.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string separatorName(char separator) {
  return separator == MQDecoder::NAME_VALUE_SEPARATOR ? "0x01" : "0x02";
}

// Properties travel as name 0x01 value 0x02 ... without escaping: a separator inside a name or
// value would split or merge pairs on the consumer's side, so such a message is refused.
void checkProperties(const std::map<std::string, std::string>& properties) {
  for (const auto& property : properties) {
    if (char separator = separatorIn(property.first)) {
      THROW_MQEXCEPTION(MQClientException,
                        "the name of message property[" + printable(property.first) + "] contains the byte " +
                            separatorName(separator) + ", a separator of the message properties",
                        -1);
    }
    if (char separator = separatorIn(property.second)) {
      THROW_MQEXCEPTION(MQClientException,
                        "the value of message property[" + printable(property.first) + "] contains the byte " +
                            separatorName(separator) + ", a separator of the message properties",
                        -1);
    }
  }
}

}  // namespace

void Validators::checkMessage(const MQMessage& msg, int maxMessageSize) {
  checkTopic(msg.getTopic());
  const std::string& body = msg.getBody();
  if (body.empty()) {
    THROW_MQEXCEPTION(MQClientException, "the message body is empty", -1);
  }
  if ((int64_t)body.length() > (int64_t)maxMessageSize) {
    char info[256];
    std::snprintf(info, sizeof(info), "the message body size over max value, MAX: %d", maxMessageSize);
    THROW_MQEXCEPTION(MQClientException, info, -1);
  }
  checkProperties(msg.getProperties());
}

}  // namespace ostrevia
