// Reads bytes and big-endian integers from memory. Without the copy switch the caller's
// bytes must outlive the stream; with it the stream reads from a heap copy of its own.
#ifndef OSTREVIA_COMMON_MEMORYINPUTSTREAM_H_
#define OSTREVIA_COMMON_MEMORYINPUTSTREAM_H_

#include "common/InputStream.h"
#include "common/MemoryBlock.h"

namespace ostrevia {

class MemoryInputStream : public InputStream {
 public:
  MemoryInputStream(const void* sourceData, size_t sourceDataSize, bool keepInternalCopyOfData);
  MemoryInputStream(const MemoryBlock& data, bool keepInternalCopyOfData);
  ~MemoryInputStream() override;

  const void* getData() const { return m_data; }
  size_t getDataSize() const { return m_dataSize; }

  int64_t getTotalLength() override;
  bool isExhausted() override;
  int read(void* destBuffer, int maxBytesToRead) override;
  int64_t getPosition() override;
  // Clamped to [0, size]; always true.
  bool setPosition(int64_t newPosition) override;

 private:
  void createInternalCopy();

  const char* m_data;
  size_t m_dataSize;
  size_t m_position;
  char* m_internalCopy;  // owned, malloc'ed; null when reading the caller's bytes
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_MEMORYINPUTSTREAM_H_
