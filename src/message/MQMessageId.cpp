/*
 * Builds the address and offset pair, zeroing the address bytes when none is given.
 */
#include "message/MQMessageId.h"

#include <cstring>

namespace ostrevia {

MQMessageId::MQMessageId() : m_offset(0) { std::memset(&m_address, 0, sizeof(m_address)); }

MQMessageId::MQMessageId(const sockaddr& address, int64_t offset)
    : m_address(address), m_offset(offset) {}

}  // namespace ostrevia
