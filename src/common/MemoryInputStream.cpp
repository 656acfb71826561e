/*
 * Serves reads from a byte range through a position that read() advances and setPosition() moves.
 * The position stays between 0 and the size, which read() relies on when it subtracts the two.
 */
#include "common/MemoryInputStream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ostrevia {

MemoryInputStream::MemoryInputStream(const void* sourceData, size_t sourceDataSize, bool keepInternalCopy)
    : m_data(static_cast<const char*>(sourceData)),
      m_dataSize(sourceData != nullptr ? sourceDataSize : 0),
      m_position(0),
      m_internalCopy(nullptr) {
  if (keepInternalCopy) createInternalCopy();
}

MemoryInputStream::MemoryInputStream(const MemoryBlock& sourceData, bool keepInternalCopy)
    : m_data(sourceData.getData()),
      m_dataSize(sourceData.getSize() > 0 ? (size_t)sourceData.getSize() : 0),
      m_position(0),
      m_internalCopy(nullptr) {
  if (keepInternalCopy) createInternalCopy();
}

MemoryInputStream::~MemoryInputStream() { std::free(m_internalCopy); }

void MemoryInputStream::createInternalCopy() {
  if (m_dataSize == 0) return;
  m_internalCopy = static_cast<char*>(std::malloc(m_dataSize));
  std::memcpy(m_internalCopy, m_data, m_dataSize);
  // Reads go through m_data, so redirecting it is what frees the stream from the caller's bytes;
  // m_internalCopy remembers what to free.
  m_data = m_internalCopy;
}

int64_t MemoryInputStream::getTotalLength() { return (int64_t)m_dataSize; }

bool MemoryInputStream::isExhausted() { return m_position >= m_dataSize; }

int MemoryInputStream::read(void* buffer, int howMany) {
  if (howMany <= 0 || buffer == nullptr || m_position >= m_dataSize) return 0;
  // A short read is normal: with 3 bytes left, asking for 8 returns 3 and the next call returns 0.
  const size_t num = std::min((size_t)howMany, m_dataSize - m_position);
  std::memcpy(buffer, m_data + m_position, num);
  m_position += num;
  return (int)num;
}

int64_t MemoryInputStream::getPosition() { return (int64_t)m_position; }

bool MemoryInputStream::setPosition(int64_t pos) {
  m_position = (size_t)std::max<int64_t>(0, std::min<int64_t>(pos, (int64_t)m_dataSize));
  return true;
}

}  // namespace ostrevia
