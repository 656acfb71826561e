// Outcome of one pull after decoding and tag filtering, handed from the pull wrapper to
// the push consumer. A plain value that owns its messages; no locks.
#ifndef OSTREVIA_PULLRESULT_H_
#define OSTREVIA_PULLRESULT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "MQMessageExt.h"

namespace ostrevia {

enum PullStatus {
  FOUND = 0,
  NO_NEW_MSG = 1,
  // Messages exist at the offset but the broker's filter matched none of them.
  NO_MATCHED_MSG = 2,
  // The requested offset is out of range; nextBeginOffset says where to go on.
  OFFSET_ILLEGAL = 3,
  // Never produced from a broker response; consumers handle it as an error.
  BROKER_TIMEOUT = 4,
};

class PullResult {
 public:
  PullResult();
  explicit PullResult(PullStatus status);
  PullResult(PullStatus pullStatus, int64_t nextBeginOffset, int64_t minOffset, int64_t maxOffset);
  PullResult(PullStatus pullStatus, int64_t nextBeginOffset, int64_t minOffset, int64_t maxOffset,
             const std::vector<MQMessageExt>& src);
  PullResult(const PullResult& other) = default;
  PullResult& operator=(const PullResult& other) = default;
  virtual ~PullResult();

 public:
  PullStatus pullStatus;
  int64_t nextBeginOffset;
  int64_t minOffset;
  int64_t maxOffset;
  std::vector<MQMessageExt> foundMessages;
  // Empty unless decoding stopped at a stored record this client cannot read (FOUND only):
  // then it says why, foundMessages holds what was stored before that record, and
  // nextBeginOffset is one past the last record read, where a pull reaches that record again;
  // -1 when it was the first of the batch (a pull from the same offset reaches it).
  std::string undecodableReason;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PULLRESULT_H_
