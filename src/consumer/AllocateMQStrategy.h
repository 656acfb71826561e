// How the queues of a topic are shared among the consumers of a group. Every consumer runs
// the same strategy over the same sorted lists, so the shares fit together without talking.
// Stateless: called from the rebalance only (the factory's timer and request threads).
#ifndef OSTREVIA_CONSUMER_ALLOCATEMQSTRATEGY_H_
#define OSTREVIA_CONSUMER_ALLOCATEMQSTRATEGY_H_

#include <string>
#include <vector>

#include "MQClientException.h"
#include "MQMessageQueue.h"

namespace ostrevia {

class AllocateMQStrategy {
 public:
  virtual ~AllocateMQStrategy() {}
  // Clears out, then fills it with currentCID's share of mqAll among cidAll (both sorted).
  virtual void allocate(const std::string& currentCID, std::vector<MQMessageQueue>& mqAll,
                        std::vector<std::string>& cidAll, std::vector<MQMessageQueue>& out) = 0;

 protected:
  // The arguments every strategy needs; MQClientException names the first one missing.
  static void checkAllocateArguments(const std::string& currentCID, const std::vector<MQMessageQueue>& mqAll,
                                     const std::vector<std::string>& cidAll) {
    if (currentCID.empty()) {
      THROW_MQEXCEPTION(MQClientException, "currentCID is empty", -1);
    }
    if (mqAll.empty()) {
      THROW_MQEXCEPTION(MQClientException, "mqAll is empty", -1);
    }
    if (cidAll.empty()) {
      THROW_MQEXCEPTION(MQClientException, "cidAll is empty", -1);
    }
  }
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_ALLOCATEMQSTRATEGY_H_
