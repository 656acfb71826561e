// The state of one process queue as a broker's operators see it in a consumer's running
// information. A plain value, filled on the thread that answers the broker and then copied.
#ifndef OSTREVIA_PROTOCOL_PROCESSQUEUEINFO_H_
#define OSTREVIA_PROTOCOL_PROCESSQUEUEINFO_H_

#include <json/json.h>

#include <cstdint>

namespace ostrevia {

class ProcessQueueInfo {
 public:
  ProcessQueueInfo() = default;
  ProcessQueueInfo(const ProcessQueueInfo&) = default;
  ProcessQueueInfo& operator=(const ProcessQueueInfo&) = default;
  virtual ~ProcessQueueInfo() = default;

  // 64-bit members as JSON strings of their decimal value, 32-bit ones as integers, flags
  // as booleans. Signed values are kept as their unsigned image: -1 reads 18446744073709551615.
  Json::Value toJson() const;

  uint64_t commitOffset = 0;
  uint64_t cachedMsgMinOffset = 0;
  uint64_t cachedMsgMaxOffset = 0;
  int32_t cachedMsgCount = 0;
  uint64_t transactionMsgMinOffset = 0;
  uint64_t transactionMsgMaxOffset = 0;
  int32_t transactionMsgCount = 0;
  bool locked = false;
  int32_t tryUnlockTimes = 0;
  uint64_t lastLockTimestamp = 0;
  bool droped = false;
  uint64_t lastPullTimestamp = 0;
  uint64_t lastConsumeTimestamp = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_PROCESSQUEUEINFO_H_
