// The pull result as the client API builds it from one broker response: the status and
// offsets plus the broker's advice on where to pull next and the undecoded message batch.
// Created per response by the client API; the receiver deletes it through PullResult.
#ifndef OSTREVIA_CONSUMER_PULLRESULTEXT_H_
#define OSTREVIA_CONSUMER_PULLRESULTEXT_H_

#include <cstdint>

#include "PullResult.h"
#include "common/MemoryBlock.h"

namespace ostrevia {

class PullResultExt : public PullResult {
 public:
  PullResultExt(PullStatus pullStatus, int64_t nextBeginOffset, int64_t minOffset, int64_t maxOffset,
                int suggestWhichBrokerId, const MemoryBlock& messageBinary);
  PullResultExt(PullStatus pullStatus, int64_t nextBeginOffset, int64_t minOffset, int64_t maxOffset,
                int suggestWhichBrokerId);
  ~PullResultExt() override;

 public:
  // Broker id (0 is the master) the broker advises pulling this queue from next time.
  int suggestWhichBrokerId;
  // Stored messages back to back, as the broker sent them; empty when there was no body.
  MemoryBlock rawBody;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_PULLRESULTEXT_H_
