#include "PullResult.h"

namespace ostrevia {

// A result nobody filled in must not read as FOUND, or a consumer would process an empty
// batch as if the broker had delivered one.
PullResult::PullResult() : pullStatus(NO_MATCHED_MSG), nextBeginOffset(0), minOffset(0), maxOffset(0) {}

PullResult::PullResult(PullStatus status) : pullStatus(status), nextBeginOffset(0), minOffset(0), maxOffset(0) {}

PullResult::PullResult(PullStatus status, int64_t nextBegin, int64_t minOff, int64_t maxOff)
    : pullStatus(status), nextBeginOffset(nextBegin), minOffset(minOff), maxOffset(maxOff) {}

PullResult::PullResult(PullStatus status, int64_t nextBegin, int64_t minOff, int64_t maxOff,
                       const std::vector<MQMessageExt>& src)
    : pullStatus(status), nextBeginOffset(nextBegin), minOffset(minOff), maxOffset(maxOff), foundMessages(src) {}

PullResult::~PullResult() = default;

}  // namespace ostrevia
