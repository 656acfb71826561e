// Turns a subscription expression ("*" or tags separated by "||") into SubscriptionData.
// Stateless; called from the consumer's start.
#ifndef OSTREVIA_COMMON_FILTERAPI_H_
#define OSTREVIA_COMMON_FILTERAPI_H_

#include <string>

#include "consumer/SubscriptionData.h"

namespace ostrevia {

class FilterAPI {
 public:
  // The caller owns the result. Throws MQClientException when the expression is made of
  // '|' characters only, since that is neither "every tag" nor any tag.
  static SubscriptionData* buildSubscriptionData(const std::string& topic, const std::string& subString);
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_FILTERAPI_H_
