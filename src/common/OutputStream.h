// Abstract byte sink with big-endian integer writes. Writes report failure by returning
// false; nothing throws.
#ifndef OSTREVIA_COMMON_OUTPUTSTREAM_H_
#define OSTREVIA_COMMON_OUTPUTSTREAM_H_

#include <cstddef>
#include <cstdint>

namespace ostrevia {

class InputStream;

class OutputStream {
 public:
  virtual ~OutputStream() {}

  virtual void flush() = 0;
  virtual bool setPosition(int64_t newPosition) = 0;
  virtual int64_t getPosition() = 0;
  virtual bool write(const void* dataToWrite, size_t numberOfBytes) = 0;

  virtual bool writeByte(char byte);
  virtual bool writeBool(bool boolValue);
  virtual bool writeShortBigEndian(short value);
  virtual bool writeIntBigEndian(int value);
  virtual bool writeInt64BigEndian(int64_t value);
  virtual bool writeFloatBigEndian(float value);
  virtual bool writeDoubleBigEndian(double value);
  virtual bool writeRepeatedByte(unsigned char byte, size_t numTimesToRepeat);
  // Copies up to maxNumBytesToWrite bytes (no limit when negative); returns the count.
  virtual int64_t writeFromInputStream(InputStream& source, int64_t maxNumBytesToWrite);

 protected:
  OutputStream() {}

 private:
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_OUTPUTSTREAM_H_
