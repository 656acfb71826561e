#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_OFFSETADMIN_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_OFFSETADMIN_H_

// Offsets and administration of one broker: consumer offsets (14, 15), queue offset and store
// time queries (29..32), viewing a record by commit-log offset (33), topic creation (17) and the
// offset reset sent to a group's members (220). Called from the I/O threads and test threads;
// it keeps no state of its own and reads the store under BrokerState::mutex.

#include <cstdint>
#include <string>

#include "BrokerState.h"
#include "GroupMembership.h"
#include "Reply.h"

namespace ostrevia {
namespace localbroker {

class OffsetAdmin {
 public:
  OffsetAdmin(BrokerState& state, GroupMembership& groups) : m_state(state), m_groups(groups) {}

  Command handleOffsetQuery(const Command& request);
  Command handleCreateTopic(const Command& request);
  // Resets the group's offsets of every queue of the topic to the first message stored at or
  // after the timestamp and sends the table to every member; returns how many were reached.
  std::size_t resetOffset(const std::string& group, const std::string& topic, std::int64_t timestamp, bool isForce);

 private:
  BrokerState& m_state;
  GroupMembership& m_groups;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_OFFSETADMIN_H_
