/*
 * Builds typed reads, block filling and skipping on the virtual read() that subclasses supply.
 * Multi-byte integers are assembled from a small local buffer, and the floating-point readers
 * reinterpret the bits of the integer ones.
 */
#include "common/InputStream.h"

#include <algorithm>
#include <cstring>

#include "common/MemoryBlock.h"
#include "common/MemoryOutputStream.h"

namespace ostrevia {

namespace {
// Big-endian decode of a fully read buffer.
template <typename T>
T fromBigEndian(const unsigned char* bytes) {
  uint64_t v = 0;
  // Bytes 0x01 0x02 give 1, then (1 << 8) | 2 = 258, whatever the host's byte order.
  for (size_t i = 0; i < sizeof(T); ++i) v = (v << 8) | bytes[i];
  return (T)v;
}
}  // namespace

int64_t InputStream::getNumBytesRemaining() {
  int64_t len = getTotalLength();
  if (len >= 0) len -= getPosition();
  return len;
}

char InputStream::readByte() {
  // Preset so that a read at the end yields 0, which looks the same as a real zero byte.
  char temp = 0;
  read(&temp, 1);
  return temp;
}

bool InputStream::readBool() { return readByte() != 0; }

short InputStream::readShortBigEndian() {
  unsigned char temp[2];
  if (read(temp, 2) == 2) return (short)fromBigEndian<uint16_t>(temp);
  return 0;
}

int InputStream::readIntBigEndian() {
  unsigned char temp[4];
  if (read(temp, 4) == 4) return (int)fromBigEndian<uint32_t>(temp);
  return 0;
}

int64_t InputStream::readInt64BigEndian() {
  unsigned char temp[8];
  if (read(temp, 8) == 8) return (int64_t)fromBigEndian<uint64_t>(temp);
  return 0;
}

float InputStream::readFloatBigEndian() {
  const uint32_t bits = (uint32_t)readIntBigEndian();
  float f;
  // Copies the bit pattern without breaking aliasing rules: 0x3F800000 becomes 1.0f, and a short
  // read becomes 0.0f.
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

double InputStream::readDoubleBigEndian() {
  const uint64_t bits = (uint64_t)readInt64BigEndian();
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

size_t InputStream::readIntoMemoryBlock(MemoryBlock& block, size_t numBytes) {
  MemoryOutputStream mo(block, true);
  // The default (size_t)-1 turns into -1 here, the request for everything.
  return (size_t)mo.writeFromInputStream(*this, (int64_t)numBytes);
}

void InputStream::skipNextBytes(int64_t numBytesToSkip) {
  if (numBytesToSkip < 1) return;
  // Skipped bytes are read and discarded in chunks: with full reads, 40000 goes as 16384, 16384
  // and 7232.
  const int skipBufferSize = (int)std::min<int64_t>(numBytesToSkip, 16384);
  char* temp = new char[skipBufferSize];
  while (numBytesToSkip > 0 && !isExhausted()) {
    const int got = read(temp, (int)std::min<int64_t>(numBytesToSkip, skipBufferSize));
    if (got <= 0) break;  // a source that stops yielding must not spin forever
    numBytesToSkip -= got;
  }
  delete[] temp;
}

}  // namespace ostrevia
