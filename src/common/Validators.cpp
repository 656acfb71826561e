/*
 * Refuses blank or over-long names and empty or oversized bodies by throwing at the first rule
 * broken, so a normal return means that every check passed. A message is checked topic first, then
 * body, and its topic goes through the same test as a topic checked alone. Nothing is changed or
 * remembered between calls.
 */
#include "common/Validators.h"

#include <cstdio>

#include "MQClientException.h"
#include "common/UtilAll.h"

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

void Validators::checkMessage(const MQMessage& msg, int maxMessageSize) {
  checkTopic(msg.getTopic());
  const std::string body = msg.getBody();
  if (body.empty()) {
    THROW_MQEXCEPTION(MQClientException, "the message body is empty", -1);
  }
  // Both sides are widened to signed 64 bits, so a negative limit refuses every body instead of
  // turning into a huge unsigned one. The limit itself is allowed: with 4, a body of 4 bytes
  // passes and one of 5 throws.
  if ((int64_t)body.length() > (int64_t)maxMessageSize) {
    char info[256];
    std::snprintf(info, sizeof(info), "the message body size over max value, MAX: %d", maxMessageSize);
    THROW_MQEXCEPTION(MQClientException, info, -1);
  }
}

}  // namespace ostrevia
