/*
 * Appends or overwrites bytes at a position, in a MemoryBlock or in fixed caller memory; a null
 * m_blockToUse selects the latter. Both write methods get their target from prepareToWrite(),
 * which checks room, grows a block and advances position and size. A block is usually larger than
 * what was written, so a caller's block has its final size only after flush() or the destructor,
 * and must outlive the stream.
 */
#include "common/MemoryOutputStream.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/InputStream.h"

namespace ostrevia {

MemoryOutputStream::MemoryOutputStream(size_t initialSize)
    : m_blockToUse(&m_internalBlock),
      m_externalData(nullptr),
      m_position(0),
      m_size(0),
      m_availableSize(0) {
  // Capped because a block's size is an int.
  m_internalBlock.setSize((int)std::min<size_t>(initialSize, INT_MAX), false);
}

MemoryOutputStream::MemoryOutputStream(MemoryBlock& memoryBlockToWriteTo, bool appendToExistingBlockContent)
    : m_blockToUse(&memoryBlockToWriteTo),
      m_externalData(nullptr),
      m_position(0),
      m_size(0),
      m_availableSize(0) {
  if (appendToExistingBlockContent && memoryBlockToWriteTo.getSize() > 0) {
    m_position = m_size = (size_t)memoryBlockToWriteTo.getSize();
  }
}

MemoryOutputStream::MemoryOutputStream(void* destBuffer, size_t destBufferSize)
    : m_blockToUse(nullptr),
      m_externalData(destBuffer),
      m_position(0),
      m_size(0),
      m_availableSize(destBuffer != nullptr ? destBufferSize : 0) {}

MemoryOutputStream::~MemoryOutputStream() { trimExternalBlockSize(); }

void MemoryOutputStream::flush() { trimExternalBlockSize(); }

void MemoryOutputStream::trimExternalBlockSize() {
  // Cuts to the high-water mark, not to the position, so bytes after a backward setPosition()
  // survive. If nothing was written the caller's block ends up empty.
  if (m_blockToUse != nullptr && m_blockToUse != &m_internalBlock) m_blockToUse->setSize((int)m_size, false);
}

void MemoryOutputStream::preallocate(size_t bytesToPreallocate) {
  if (m_blockToUse != nullptr && bytesToPreallocate < (size_t)INT_MAX) {
    // The extra byte matters because prepareToWrite() also grows when a write would exactly fill
    // the block: 100 bytes fit into 101 without another resize.
    m_blockToUse->ensureSize((int)bytesToPreallocate + 1, false);
  }
}

void MemoryOutputStream::reset() {
  m_position = 0;
  m_size = 0;
}

char* MemoryOutputStream::prepareToWrite(size_t numBytes) {
  const size_t storageNeeded = m_position + numBytes;
  if (storageNeeded < m_position) return nullptr;  // wrapped around

  char* data;
  if (m_blockToUse != nullptr) {
    // Equality also triggers growth, which leaves a spare byte for the zero that getData() adds.
    if (storageNeeded >= (size_t)std::max(0, m_blockToUse->getSize())) {
      // Grow by half again (at most 1 MiB extra), in 32-byte steps, so appends stay amortised.
      const size_t grown = (storageNeeded + std::min<size_t>(storageNeeded / 2, 1024 * 1024) + 32) & ~(size_t)31;
      if (grown > (size_t)INT_MAX) return nullptr;  // a block's size is an int
      m_blockToUse->ensureSize((int)grown, false);
      if ((size_t)m_blockToUse->getSize() < storageNeeded) return nullptr;  // allocation failed
    }
    data = m_blockToUse->getData();
  } else {
    if (storageNeeded > m_availableSize) return nullptr;
    data = static_cast<char*>(m_externalData);
  }

  char* writePointer = data + m_position;
  m_position += numBytes;
  // Overwriting earlier bytes leaves the size alone; only writing past the old end raises it.
  m_size = std::max(m_size, m_position);
  return writePointer;
}

bool MemoryOutputStream::write(const void* buffer, size_t howMany) {
  if (howMany == 0) return true;
  if (buffer == nullptr) return false;
  char* dest = prepareToWrite(howMany);
  if (dest == nullptr) return false;
  std::memcpy(dest, buffer, howMany);
  return true;
}

bool MemoryOutputStream::writeRepeatedByte(unsigned char byte, size_t howMany) {
  if (howMany == 0) return true;
  char* dest = prepareToWrite(howMany);
  if (dest == nullptr) return false;
  std::memset(dest, byte, howMany);
  return true;
}

const void* MemoryOutputStream::getData() const {
  if (m_blockToUse == nullptr) return m_externalData;
  // The zero lies beyond m_size and is not counted as data; the next write at the end replaces it.
  if ((size_t)std::max(0, m_blockToUse->getSize()) > m_size) m_blockToUse->getData()[m_size] = 0;
  return m_blockToUse->getData();
}

MemoryBlock MemoryOutputStream::getMemoryBlock() const { return MemoryBlock(getData(), m_size); }

bool MemoryOutputStream::setPosition(int64_t newPosition) {
  // Refusing positions past the written end prevents gaps of uninitialised bytes. Negative
  // positions become 0.
  if (newPosition > (int64_t)m_size) return false;
  m_position = (size_t)std::max<int64_t>(0, newPosition);
  return true;
}

int64_t MemoryOutputStream::writeFromInputStream(InputStream& source, int64_t maxNumBytesToWrite) {
  int64_t availableData = source.getTotalLength() - source.getPosition();
  if (availableData > 0) {
    if (maxNumBytesToWrite > 0 && availableData > maxNumBytesToWrite) availableData = maxNumBytesToWrite;
    // Reserves room once instead of growing for each chunk. m_size is added because the new bytes
    // may follow those already written; a sum capped at INT_MAX makes preallocate() do nothing.
    if (m_blockToUse != nullptr) preallocate((size_t)std::min<int64_t>(availableData + (int64_t)m_size, INT_MAX));
  }
  return OutputStream::writeFromInputStream(source, maxNumBytesToWrite);
}

OutputStream& operator<<(OutputStream& stream, const MemoryOutputStream& streamToRead) {
  const size_t dataSize = streamToRead.getDataSize();
  if (dataSize > 0) stream.write(streamToRead.getData(), dataSize);
  return stream;
}

}  // namespace ostrevia
