// The body of a broker's reset-offset request (220): the new consume offset of each queue.
// A plain value, decoded and read on the network thread that handles the request.
#ifndef OSTREVIA_PROTOCOL_RESETOFFSETBODY_H_
#define OSTREVIA_PROTOCOL_RESETOFFSETBODY_H_

#include <cstdint>
#include <map>

#include "MQMessageQueue.h"
#include "common/MemoryBlock.h"

namespace ostrevia {

class ResetOffsetBody {
 public:
  ResetOffsetBody() = default;
  virtual ~ResetOffsetBody() = default;

  std::map<MQMessageQueue, int64_t> getOffsetTable() const { return m_offsetTable; }
  // Inserts or overwrites the queue's entry.
  void setOffsetTable(const MQMessageQueue& mq, int64_t offset) { m_offsetTable[mq] = offset; }

  // {"offsetTable":[{"brokerName":..,"queueId":..,"topic":..,"offset":..},...]}; a later
  // element for the same queue overwrites an earlier one. Null (logged) for a body that is
  // not such an object, including any element with a missing or mistyped member, so that a
  // damaged request changes nothing. The caller owns the result. Never throws.
  static ResetOffsetBody* Decode(const MemoryBlock* body);

 private:
  std::map<MQMessageQueue, int64_t> m_offsetTable;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_RESETOFFSETBODY_H_
