// Checks topics, groups and outgoing messages before they are sent. Failures are
// MQClientException with code -1. Stateless; called from any thread.
#ifndef OSTREVIA_COMMON_VALIDATORS_H_
#define OSTREVIA_COMMON_VALIDATORS_H_

#include <string>

#include "MQMessage.h"

namespace ostrevia {

class Validators {
 public:
  // Quoted by the texts about illegal characters; not enforced (a topic with "." passes).
  static const std::string validPatternStr;
  static const int CHARACTER_MAX_LENGTH;

  // False for a blank text, true otherwise: the pattern is not applied.
  static bool regularExpressionMatcher(const std::string& origin, const std::string& patternStr);
  static std::string getGroupWithRegularExpression(const std::string& origin, const std::string& patternStr);

  static void checkTopic(const std::string& topic);
  static void checkGroup(const std::string& group);
  // Topic, body size, and every property: no name or value may hold a separator byte of the
  // properties string (0x01, 0x02), which would change what the consumer receives.
  static void checkMessage(const MQMessage& msg, int maxMessageSize);
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_VALIDATORS_H_
