/*
 * Builds a JSON object from the members of one queue snapshot and changes none of them.
 */
#include "protocol/ProcessQueueInfo.h"

#include <string>

namespace ostrevia {

Json::Value ProcessQueueInfo::toJson() const {
  Json::Value out(Json::objectValue);
  // Decimal text keeps every digit of a 64-bit value. A reader that holds numbers as doubles would
  // round past 2^53, turning 9007199254740993 into 9007199254740992.
  out["commitOffset"] = std::to_string(commitOffset);
  out["cachedMsgMinOffset"] = std::to_string(cachedMsgMinOffset);
  out["cachedMsgMaxOffset"] = std::to_string(cachedMsgMaxOffset);
  out["cachedMsgCount"] = cachedMsgCount;
  out["transactionMsgMinOffset"] = std::to_string(transactionMsgMinOffset);
  out["transactionMsgMaxOffset"] = std::to_string(transactionMsgMaxOffset);
  out["transactionMsgCount"] = transactionMsgCount;
  out["locked"] = locked;
  out["tryUnlockTimes"] = tryUnlockTimes;
  out["lastLockTimestamp"] = std::to_string(lastLockTimestamp);
  out["droped"] = droped;
  out["lastPullTimestamp"] = std::to_string(lastPullTimestamp);
  out["lastConsumeTimestamp"] = std::to_string(lastConsumeTimestamp);
  return out;
}

}  // namespace ostrevia
