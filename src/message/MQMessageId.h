// What an offset message id carries: the storing broker's address and the message's
// commit-log offset. A plain value.
#ifndef OSTREVIA_MESSAGE_MQMESSAGEID_H_
#define OSTREVIA_MESSAGE_MQMESSAGEID_H_

#include <sys/socket.h>

#include <cstdint>

namespace ostrevia {

class MQMessageId {
 public:
  MQMessageId();
  MQMessageId(const sockaddr& address, int64_t offset);

  const sockaddr& getAddress() const { return m_address; }
  void setAddress(const sockaddr& address) { m_address = address; }
  int64_t getOffset() const { return m_offset; }
  void setOffset(int64_t offset) { m_offset = offset; }

 private:
  sockaddr m_address;
  int64_t m_offset;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MESSAGE_MQMESSAGEID_H_
