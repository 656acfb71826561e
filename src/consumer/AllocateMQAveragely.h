// The average allocation: each consumer takes a contiguous run of the sorted queues, the
// first (queues % consumers) consumers one queue more than the rest, and consumers beyond
// the number of queues none. Stateless; see AllocateMQStrategy.
#ifndef OSTREVIA_CONSUMER_ALLOCATEMQAVERAGELY_H_
#define OSTREVIA_CONSUMER_ALLOCATEMQAVERAGELY_H_

#include <string>
#include <vector>

#include "consumer/AllocateMQStrategy.h"

namespace ostrevia {

class AllocateMQAveragely : public AllocateMQStrategy {
 public:
  ~AllocateMQAveragely() override {}
  // A currentCID that cidAll does not hold gets nothing (logged).
  void allocate(const std::string& currentCID, std::vector<MQMessageQueue>& mqAll,
                std::vector<std::string>& cidAll, std::vector<MQMessageQueue>& out) override;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_ALLOCATEMQAVERAGELY_H_
