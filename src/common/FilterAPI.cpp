/*
 * Parses a subscription expression into a heap-allocated SubscriptionData: an empty one becomes
 * the match-all form, and otherwise each trimmed, non-blank piece between separators is stored
 * through both the tag set and the code set.
 */
#include "common/FilterAPI.h"

#include <memory>
#include <vector>

#include "MQClientException.h"
#include "common/UtilAll.h"

namespace ostrevia {

SubscriptionData* FilterAPI::buildSubscriptionData(const std::string& topic, const std::string& subString) {
  // Owned here until parsing succeeds, so a bad expression leaks nothing.
  std::unique_ptr<SubscriptionData> subscriptionData(new SubscriptionData(topic, subString));

  if (subString.empty() || subString == SUB_ALL) {
    subscriptionData->setSubString(SUB_ALL);
    return subscriptionData.release();
  }

  std::vector<std::string> pieces;
  UtilAll::Split(pieces, subString, "||");
  if (pieces.empty()) {
    THROW_MQEXCEPTION(MQClientException, "FilterAPI subString split error", -1);
  }

  for (auto& piece : pieces) {
    if (piece.empty()) {
      continue;
    }
    UtilAll::Trim(piece);
    // Checked again because a piece of blanks becomes empty only after trimming: "a || || b"
    // yields just a and b.
    if (piece.empty()) {
      continue;
    }
    subscriptionData->putTagsSet(piece);
    subscriptionData->putCodeSet(piece);
  }
  return subscriptionData.release();
}

}  // namespace ostrevia
