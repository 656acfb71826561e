/*
 * Builds the pull result that adds the broker's advised id and the undecoded batch to the base
 * fields; both constructors leave foundMessages empty, and the one without a batch leaves rawBody
 * default-constructed.
 */
#include "consumer/PullResultExt.h"

namespace ostrevia {

PullResultExt::PullResultExt(PullStatus status, int64_t nextBegin, int64_t minOff, int64_t maxOff,
                             int suggestBrokerId, const MemoryBlock& messageBinary)
    : PullResult(status, nextBegin, minOff, maxOff), suggestWhichBrokerId(suggestBrokerId), rawBody(messageBinary) {}

PullResultExt::PullResultExt(PullStatus status, int64_t nextBegin, int64_t minOff, int64_t maxOff,
                             int suggestBrokerId)
    : PullResult(status, nextBegin, minOff, maxOff), suggestWhichBrokerId(suggestBrokerId) {}

PullResultExt::~PullResultExt() = default;

}  // namespace ostrevia
