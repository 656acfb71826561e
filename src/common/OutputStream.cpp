/*
 * Turns typed values into bytes and sends them through the virtual write(), which a subclass
 * supplies. Integers and floating-point bit patterns share writeBigEndian(), so their byte order
 * does not depend on the host.
 */
#include "common/OutputStream.h"

#include <algorithm>
#include <cstring>

#include "common/InputStream.h"

namespace ostrevia {

namespace {
template <typename T>
bool writeBigEndian(OutputStream& out, T value) {
  unsigned char bytes[sizeof(T)];
  uint64_t v = (uint64_t)value;
  // Fills from the last byte backwards, lowest bits first: the 16-bit value 0x0102 puts 02 in
  // bytes[1], then 01 in bytes[0]. The value then leaves in a single write().
  for (size_t i = sizeof(T); i-- > 0;) {
    bytes[i] = (unsigned char)(v & 0xFF);
    v >>= 8;
  }
  return out.write(bytes, sizeof(T));
}
}  // namespace

bool OutputStream::writeByte(char byte) { return write(&byte, 1); }

bool OutputStream::writeBool(bool boolValue) { return writeByte(boolValue ? (char)1 : (char)0); }

bool OutputStream::writeShortBigEndian(short value) { return writeBigEndian<uint16_t>(*this, (uint16_t)value); }

bool OutputStream::writeIntBigEndian(int value) { return writeBigEndian<uint32_t>(*this, (uint32_t)value); }

bool OutputStream::writeInt64BigEndian(int64_t value) { return writeBigEndian<uint64_t>(*this, (uint64_t)value); }

bool OutputStream::writeFloatBigEndian(float value) {
  uint32_t bits;
  // memcpy takes the bit pattern without breaking aliasing rules; 1.0f is 0x3F800000 and goes out
  // as 3F 80 00 00.
  std::memcpy(&bits, &value, sizeof(bits));
  return writeBigEndian<uint32_t>(*this, bits);
}

bool OutputStream::writeDoubleBigEndian(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return writeBigEndian<uint64_t>(*this, bits);
}

bool OutputStream::writeRepeatedByte(unsigned char byte, size_t numTimesToRepeat) {
  for (size_t i = 0; i < numTimesToRepeat; ++i) {
    // Stops at the first failure; bytes written before it remain.
    if (!writeByte((char)byte)) return false;
  }
  return true;
}

int64_t OutputStream::writeFromInputStream(InputStream& source, int64_t numBytesToWrite) {
  if (numBytesToWrite < 0) numBytesToWrite = INT64_MAX;
  int64_t numWritten = 0;
  char buffer[8192];
  while (numBytesToWrite > 0) {
    // The minimum is taken in 64 bits before the cast to int. A limit of 20000 on a long source
    // reads 8192, 8192 and 3616 bytes. A read of 0 ends the loop, and a chunk whose write fails
    // has already been consumed from the source.
    const int num = source.read(buffer, (int)std::min<int64_t>(numBytesToWrite, (int64_t)sizeof(buffer)));
    if (num <= 0) break;
    if (!write(buffer, (size_t)num)) break;  // count only what actually landed
    numBytesToWrite -= num;
    numWritten += num;
  }
  return numWritten;
}

}  // namespace ostrevia
