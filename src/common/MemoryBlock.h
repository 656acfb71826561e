// A resizable byte buffer that owns its memory (C allocator). Remoting frames, command
// bodies and pulled message batches live in it. Not locked: one thread at a time.
// Sizes are int; a size of 0 or less always means an empty block without a buffer.
#ifndef OSTREVIA_COMMON_MEMORYBLOCK_H_
#define OSTREVIA_COMMON_MEMORYBLOCK_H_

#include <cstddef>

namespace ostrevia {

class MemoryBlock {
 public:
  MemoryBlock();
  // A buffer of that size, zero-filled when asked, else uninitialised.
  MemoryBlock(int initialSize, bool initialiseToZero = false);
  // A copy of sizeInBytes bytes; with a null source the buffer is left uninitialised.
  MemoryBlock(const void* dataToInitialiseFrom, size_t sizeInBytes);
  MemoryBlock(const MemoryBlock& other);
  MemoryBlock& operator=(const MemoryBlock& other);
  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  ~MemoryBlock();

  bool operator==(const MemoryBlock& other) const;
  bool operator!=(const MemoryBlock& other) const;
  // Same size and same bytes.
  bool matches(const void* data, int dataSize) const;

  char* getData() const { return m_data; }
  int getSize() const { return m_size; }

  void reset();
  void setSize(int newSize, bool initialiseNewSpaceToZero = false);
  void ensureSize(int minimumSize, bool initialiseNewSpaceToZero = false);
  void fillWith(int value);

  void append(const void* data, int numBytes);
  void replaceWith(const void* data, int numBytes);
  void insert(const void* dataToInsert, int numBytesToInsert, int insertPosition);
  void removeSection(int startByte, int numBytesToRemove);

  // Clipped to the block: a negative offset skips that many source bytes.
  void copyFrom(const void* srcData, int destinationOffset, int numBytes);
  // Parts of the destination before the block's start or past its end become zeros.
  void copyTo(void* destData, int sourceOffset, int numBytes) const;

 private:
  int m_size;
  char* m_data;  // owned, malloc'ed; null when m_size is 0
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_MEMORYBLOCK_H_
