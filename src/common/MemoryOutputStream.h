// Writes bytes and big-endian integers into a MemoryBlock (its own or the caller's, grown
// as needed) or into caller memory of fixed capacity (never grown: a write past the
// capacity fails and writes nothing). Not locked: one thread at a time.
#ifndef OSTREVIA_COMMON_MEMORYOUTPUTSTREAM_H_
#define OSTREVIA_COMMON_MEMORYOUTPUTSTREAM_H_

#include "common/MemoryBlock.h"
#include "common/OutputStream.h"

namespace ostrevia {

class MemoryOutputStream : public OutputStream {
 public:
  // Writes into its own block, sized at the start to initialSize bytes.
  MemoryOutputStream(size_t initialSize = 256);
  // Writes into the caller's block; when appending, writing starts at its current end.
  MemoryOutputStream(MemoryBlock& memoryBlockToWriteTo, bool appendToExistingBlockContent = false);
  // Writes into caller memory of fixed capacity.
  MemoryOutputStream(void* destBuffer, size_t destBufferSize);
  // Cuts a caller's block to the written size.
  ~MemoryOutputStream() override;

  // Zero-terminates the written bytes when the block has room, so they read as C text.
  const void* getData() const;
  size_t getDataSize() const { return m_size; }
  // A new block holding a copy of the written bytes.
  MemoryBlock getMemoryBlock() const;

  // Position and size to 0; the buffer is kept.
  void reset();
  // Ensures the block holds one byte more than bytesToPreallocate; nothing for caller memory.
  void preallocate(size_t bytesToPreallocate);

  void flush() override;
  bool setPosition(int64_t newPosition) override;
  int64_t getPosition() override { return (int64_t)m_position; }
  bool write(const void* buffer, size_t howMany) override;
  bool writeRepeatedByte(unsigned char byte, size_t numTimesToRepeat) override;
  int64_t writeFromInputStream(InputStream& source, int64_t maxNumBytesToWrite) override;

 private:
  void trimExternalBlockSize();
  // Returns where numBytes may be written, growing the block if needed; null when no room.
  char* prepareToWrite(size_t numBytes);

  MemoryBlock* m_blockToUse;  // not owned; &m_internalBlock, the caller's block, or null
  MemoryBlock m_internalBlock;
  void* m_externalData;  // not owned; caller memory, or null
  size_t m_position;
  size_t m_size;           // bytes written so far (the high-water mark)
  size_t m_availableSize;  // capacity of caller memory
};

// Writes the bytes of streamToRead into stream.
OutputStream& operator<<(OutputStream& stream, const MemoryOutputStream& streamToRead);

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_MEMORYOUTPUTSTREAM_H_
