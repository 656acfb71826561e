/*
 * Manages one heap buffer through malloc, realloc and free, with m_size as its length. Resizing
 * goes through setSize(), which append(), replaceWith(), insert() and removeSection() combine with
 * byte moves. setSize() reports nothing when realloc fails and keeps the old size, so a caller
 * learns the outcome by comparing m_size. A resize may move the buffer, which makes pointers from
 * an earlier getData() stale.
 */
#include "common/MemoryBlock.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ostrevia {

MemoryBlock::MemoryBlock() : m_size(0), m_data(nullptr) {}

MemoryBlock::MemoryBlock(int initialSize, bool initialiseToZero) : m_size(0), m_data(nullptr) {
  if (initialSize > 0) {
    m_size = initialSize;
    m_data = static_cast<char*>(initialiseToZero ? std::calloc((size_t)initialSize, 1)
                                                 : std::malloc((size_t)initialSize));
  }
}

MemoryBlock::MemoryBlock(const void* dataToInitialiseFrom, size_t sizeInBytes)
    : m_size(0), m_data(nullptr) {
  if (sizeInBytes > 0) {
    m_size = (int)sizeInBytes;
    m_data = static_cast<char*>(std::malloc(sizeInBytes));
    if (dataToInitialiseFrom != nullptr) std::memcpy(m_data, dataToInitialiseFrom, sizeInBytes);
  }
}

MemoryBlock::MemoryBlock(const MemoryBlock& other) : m_size(0), m_data(nullptr) {
  if (other.m_size > 0) {
    m_size = other.m_size;
    m_data = static_cast<char*>(std::malloc((size_t)m_size));
    std::memcpy(m_data, other.m_data, (size_t)m_size);
  }
}

MemoryBlock& MemoryBlock::operator=(const MemoryBlock& other) {
  if (this != &other) {
    setSize(other.m_size, false);
    if (m_size > 0) std::memcpy(m_data, other.m_data, (size_t)m_size);
  }
  return *this;
}

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept : m_size(other.m_size), m_data(other.m_data) {
  // Emptying the source leaves one owner, so its destructor frees null, which does nothing.
  other.m_size = 0;
  other.m_data = nullptr;
}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  // Without this test a self-move would free the buffer and then keep pointing at it.
  if (this != &other) {
    std::free(m_data);
    m_size = other.m_size;
    m_data = other.m_data;
    other.m_size = 0;
    other.m_data = nullptr;
  }
  return *this;
}

MemoryBlock::~MemoryBlock() { std::free(m_data); }

bool MemoryBlock::operator==(const MemoryBlock& other) const { return matches(other.m_data, other.m_size); }

bool MemoryBlock::operator!=(const MemoryBlock& other) const { return !operator==(other); }

bool MemoryBlock::matches(const void* data, int dataSize) const {
  if (dataSize <= 0) return m_size == 0;  // empty blocks match whatever their pointer
  // Sizes are compared first, so memcmp runs only when both sides have m_size bytes.
  return m_size == dataSize && std::memcmp(data, m_data, (size_t)m_size) == 0;
}

void MemoryBlock::reset() {
  std::free(m_data);
  m_data = nullptr;
  m_size = 0;
}

void MemoryBlock::setSize(int newSize, bool initialiseNewSpaceToZero) {
  if (m_size == newSize) return;
  if (newSize <= 0) {
    reset();
    return;
  }
  // realloc keeps the bytes common to both sizes and acts as malloc on a null pointer, so an empty
  // block grows the same way. The result goes to a local first, because on failure m_data is still
  // valid and owned.
  char* grown = static_cast<char*>(std::realloc(m_data, (size_t)newSize));
  if (grown == nullptr) return;  // keep the old block intact rather than losing it
  m_data = grown;
  // Only the added tail is cleared: growing from 4 to 10 zeroes bytes 4 to 9. This needs the old
  // m_size, so the field is updated last.
  if (initialiseNewSpaceToZero && newSize > m_size) {
    std::memset(m_data + m_size, 0, (size_t)(newSize - m_size));
  }
  m_size = newSize;
}

void MemoryBlock::ensureSize(int minimumSize, bool initialiseNewSpaceToZero) {
  // Grows only; a block that is already larger keeps its size.
  if (m_size < minimumSize) setSize(minimumSize, initialiseNewSpaceToZero);
}

void MemoryBlock::fillWith(int value) {
  if (m_size > 0) std::memset(m_data, value, (size_t)m_size);
}

void MemoryBlock::append(const void* srcData, int numBytes) {
  if (numBytes <= 0 || srcData == nullptr) return;
  const int oldSize = m_size;
  setSize(m_size + numBytes, false);
  // The size test detects a failed resize, in which case the old content stays and nothing is
  // copied.
  if (m_size == oldSize + numBytes) std::memcpy(m_data + oldSize, srcData, (size_t)numBytes);
}

void MemoryBlock::replaceWith(const void* srcData, int numBytes) {
  if (numBytes <= 0 || srcData == nullptr) return;
  setSize(numBytes, false);
  if (m_size == numBytes) std::memcpy(m_data, srcData, (size_t)numBytes);
}

void MemoryBlock::insert(const void* dataToInsert, int numBytesToInsert, int insertPosition) {
  if (numBytesToInsert <= 0 || dataToInsert == nullptr) return;
  // Out-of-range positions are clamped: in a 10-byte block, 99 becomes 10, which appends, and -1
  // becomes 0.
  insertPosition = std::max(0, std::min(insertPosition, m_size));
  const int trailingBytes = m_size - insertPosition;
  setSize(m_size + numBytesToInsert, false);
  if (trailingBytes > 0) {
    // The ranges may overlap, hence memmove. Inserting 2 bytes at 4 into 10 moves the 6 bytes from
    // 4 up to 6, opening a gap at 4 and 5.
    std::memmove(m_data + insertPosition + numBytesToInsert, m_data + insertPosition, (size_t)trailingBytes);
  }
  std::memcpy(m_data + insertPosition, dataToInsert, (size_t)numBytesToInsert);
}

void MemoryBlock::removeSection(int startByte, int numBytesToRemove) {
  if (startByte < 0 || startByte >= m_size) return;  // nothing of the block lies there
  // Summed in 64 bits so that a huge count cannot overflow int; a section reaching the end is
  // simply cut off.
  if ((int64_t)startByte + numBytesToRemove >= m_size) {
    setSize(startByte, false);
  } else if (numBytesToRemove > 0) {
    // The tail must move before the block shrinks. Removing 3 bytes at 4 from 10 moves bytes 7 to
    // 9 down to 4 and leaves size 7.
    std::memmove(m_data + startByte, m_data + startByte + numBytesToRemove,
                 (size_t)(m_size - (startByte + numBytesToRemove)));
    setSize(m_size - numBytesToRemove, false);
  }
}

void MemoryBlock::copyFrom(const void* src, int offset, int num) {
  const char* d = static_cast<const char*>(src);
  if (d == nullptr || num <= 0) return;
  if (offset < 0) {
    // Subtracting a negative offset moves the source forward: offset -3 with 5 bytes skips 3 and
    // writes 2 at the block's start. If nothing remains, the last test prevents the copy.
    d -= offset;
    num += offset;
    offset = 0;
  }
  if (offset >= m_size) return;
  if ((int64_t)offset + num > m_size) num = m_size - offset;
  if (num > 0) std::memcpy(m_data + offset, d, (size_t)num);
}

void MemoryBlock::copyTo(void* dst, int offset, int num) const {
  char* d = static_cast<char*>(dst);
  if (d == nullptr || num <= 0) return;
  if (offset < 0) {
    // Widened before negating, as the lowest int has no positive counterpart. Offset -2 with 5
    // bytes writes 2 zeros, then copies 3 bytes from the start.
    const int before = (int)std::min<int64_t>(-(int64_t)offset, num);
    std::memset(d, 0, (size_t)before);
    d += before;
    num -= before;
    offset = 0;
  }
  if ((int64_t)offset + num > m_size) {
    // In a 10-byte block, offset 8 with 5 bytes gives 2 inside and 3 zeros after them; an offset
    // beyond the end gives 0 inside, so the rest is zeros.
    const int64_t inside = std::max<int64_t>(0, (int64_t)m_size - offset);
    const int64_t after = num - inside;
    std::memset(d + inside, 0, (size_t)after);
    num = (int)inside;
  }
  if (num > 0) std::memcpy(d, m_data + offset, (size_t)num);
}

}  // namespace ostrevia
