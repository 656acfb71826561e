// Abstract byte source with big-endian integer reads. Short reads never throw: the
// integer readers return 0 when fewer bytes remain (consuming what was there).
#ifndef OSTREVIA_COMMON_INPUTSTREAM_H_
#define OSTREVIA_COMMON_INPUTSTREAM_H_

#include <cstddef>
#include <cstdint>

namespace ostrevia {

class MemoryBlock;

class InputStream {
 public:
  virtual ~InputStream() {}

  // Negative when the length is unknown.
  virtual int64_t getTotalLength() = 0;
  virtual bool isExhausted() = 0;
  // Returns the number of bytes read (0 at the end).
  virtual int read(void* destBuffer, int maxBytesToRead) = 0;

  virtual char readByte();
  virtual bool readBool();
  virtual short readShortBigEndian();
  virtual int readIntBigEndian();
  virtual int64_t readInt64BigEndian();
  virtual float readFloatBigEndian();
  virtual double readDoubleBigEndian();
  // Appends up to maxNumBytesToRead bytes (all of them when negative) to the block.
  virtual size_t readIntoMemoryBlock(MemoryBlock& destBlock, size_t maxNumBytesToRead = (size_t)-1);

  virtual int64_t getPosition() = 0;
  virtual bool setPosition(int64_t newPosition) = 0;
  virtual void skipNextBytes(int64_t numBytesToSkip);

  int64_t getNumBytesRemaining();

 protected:
  InputStream() {}

 private:
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_INPUTSTREAM_H_
