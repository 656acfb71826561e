/*
 * Turns the client's position in the sorted client list into a start index and a length, then
 * copies that run of queues.
 */
#include "consumer/AllocateMQAveragely.h"

#include <algorithm>

#include "log/Logging.h"

namespace ostrevia {

void AllocateMQAveragely::allocate(const std::string& currentCID, std::vector<MQMessageQueue>& mqAll,
                                   std::vector<std::string>& cidAll, std::vector<MQMessageQueue>& out) {
  out.clear();
  checkAllocateArguments(currentCID, mqAll, cidAll);

  auto found = std::find(cidAll.begin(), cidAll.end(), currentCID);
  if (found == cidAll.end()) {
    LOG_ERROR("could not find clientId from Broker");
    return;
  }
  int index = static_cast<int>(found - cidAll.begin());
  int n = static_cast<int>(mqAll.size());
  int k = static_cast<int>(cidAll.size());
  int mod = n % k;
  bool takesOneMore = mod > 0 && index < mod;
  int averageSize = n <= k ? 1 : (takesOneMore ? n / k + 1 : n / k);
  // With 8 queues and 3 clients mod is 2: index 0 takes queues 0-2, index 1 takes 3-5, and index 2
  // starts at 2 * 2 + 2 = 6 and takes 6-7.
  int startIndex = takesOneMore ? index * averageSize : index * averageSize + mod;
  // Negative for a surplus client: 2 queues, 3 clients, index 2 gives min(1, 2 - 4) = -2, so the
  // loop adds nothing.
  int range = std::min(averageSize, n - startIndex);
  LOG_INFO("range is:%d, index is:%d, mqAllSize is:%d, averageSize is:%d, startIndex is:%d", range, index, n,
           averageSize, startIndex);
  for (int i = 0; i < range; ++i) {
    out.push_back(mqAll[(startIndex + i) % n]);
  }
}

}  // namespace ostrevia
