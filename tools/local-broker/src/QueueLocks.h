#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_QUEUELOCKS_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_QUEUELOCKS_H_

// The queue locks of one broker (41 lock batch, 42 unlock batch): a queue of a group belongs to
// one client until the client unlocks it or stops renewing it for the lock expiry time. Called
// from the I/O threads and from test threads; m_mutex guards m_locks and is a leaf.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "Command.h"

namespace ostrevia {
namespace localbroker {

class QueueLocks {
 public:
  explicit QueueLocks(std::chrono::milliseconds expiry) : m_expiry(expiry) {}

  Command handleLock(const Command& request);
  Command handleUnlock(const Command& request);
  std::optional<std::string> holder(const std::string& group, const std::string& topic, int queueId) const;
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  using LockKey = std::tuple<std::string, std::string, int>;  // group, topic, queue id
  struct QueueLock {
    std::string clientId;
    Clock::time_point since;
  };

  const std::chrono::milliseconds m_expiry;
  mutable std::mutex m_mutex;
  std::map<LockKey, QueueLock> m_locks;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_QUEUELOCKS_H_
