/*
 * Checks the two memory streams against fixed byte layouts and against each other.
 * MemoryOutputStream writes to a block of its own, to a caller's MemoryBlock or to a fixed caller
 * buffer, and the tests show how growth, position and final size differ between them.
 * MemoryInputStream reads from a copy or from borrowed memory and returns zero when too few bytes
 * are left. With a caller's block, the stream must be flushed or destroyed before the block's size
 * equals the number of bytes written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/MemoryBlock.h"
#include "common/MemoryInputStream.h"
#include "common/MemoryOutputStream.h"

namespace ostrevia {
namespace {

using Bytes = std::vector<unsigned char>;

// Copies only the bytes written so far; the block behind the stream may be larger.
Bytes written(const MemoryOutputStream& out) {
  const unsigned char* p = static_cast<const unsigned char*>(out.getData());
  return Bytes(p, p + out.getDataSize());
}

TEST(MemoryStreamTest, BigEndianWritesMatchTheWireLayout) {
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so each case must carry its
    // values in its own body.
    void (*write)(MemoryOutputStream&);
    Bytes expected;
  };
  // The expected bytes can be worked out by hand: 258 is 1 * 256 + 2, and -2 is 0xFFFFFFFE in
  // two's complement. 1.0f has sign 0 and biased exponent 127, which gives 0x3F800000; -2.0 has
  // sign 1 and biased exponent 1024, which gives 0xC0 followed by zeros.
  const std::vector<Case> cases = {
      {"int64 -1", [](MemoryOutputStream& o) { o.writeInt64BigEndian(-1); }, Bytes(8, 0xFF)},
      {"int64 0x0102030405060708", [](MemoryOutputStream& o) { o.writeInt64BigEndian(0x0102030405060708LL); },
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"int 258", [](MemoryOutputStream& o) { o.writeIntBigEndian(258); }, {0x00, 0x00, 0x01, 0x02}},
      {"int -2", [](MemoryOutputStream& o) { o.writeIntBigEndian(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"short 0x1234", [](MemoryOutputStream& o) { o.writeShortBigEndian(0x1234); }, {0x12, 0x34}},
      {"short -32768", [](MemoryOutputStream& o) { o.writeShortBigEndian(-32768); }, {0x80, 0x00}},
      {"float 1.0", [](MemoryOutputStream& o) { o.writeFloatBigEndian(1.0f); }, {0x3F, 0x80, 0x00, 0x00}},
      {"double -2.0", [](MemoryOutputStream& o) { o.writeDoubleBigEndian(-2.0); },
       {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"bools and byte",
       [](MemoryOutputStream& o) {
         o.writeBool(true);
         o.writeBool(false);
         o.writeByte('\x9A');
       },
       {0x01, 0x00, 0x9A}},
      {"repeated", [](MemoryOutputStream& o) { o.writeRepeatedByte(0xEE, 3); }, {0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An initial size of 0 is allowed, as the stream's own block grows on the first write.
    MemoryOutputStream out(0);
    c.write(out);
    EXPECT_EQ(c.expected, written(out));
  }
}

TEST(MemoryStreamTest, BigEndianReadsOfHandWrittenBytes) {
  const Bytes bytes = {0x00, 0x00, 0x01, 0x02,                           // int 258
                       0xFF, 0xFE,                                       // short -2
                       0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // int64 min
                       0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,   // double 1.0
                       0xC0, 0x00, 0x00, 0x00,                           // float -2.0
                       0x02, 0x00};                                      // bool true, bool false
  // The reads below must keep the order of the table, since each one starts where the last
  // stopped. Their widths 4 + 2 + 8 + 8 + 4 + 2 use up all 28 bytes.
  MemoryInputStream in(bytes.data(), bytes.size(), false);
  EXPECT_EQ(258, in.readIntBigEndian());
  EXPECT_EQ(-2, in.readShortBigEndian());
  EXPECT_EQ(INT64_MIN, in.readInt64BigEndian());
  EXPECT_EQ(1.0, in.readDoubleBigEndian());
  EXPECT_EQ(-2.0f, in.readFloatBigEndian());
  // The byte is 0x02, so a bool is true for a value other than 1 as well.
  EXPECT_TRUE(in.readBool());
  EXPECT_FALSE(in.readBool());
  EXPECT_TRUE(in.isExhausted());
  EXPECT_EQ(0, in.readByte());
}

TEST(MemoryStreamTest, ShortReadsReturnZeroAndConsumeWhatWasThere) {
  struct Case {
    const char* name;
    size_t available;
    int64_t (*read)(MemoryInputStream&);
  };
  const std::vector<Case> cases = {
      {"int from 3", 3, [](MemoryInputStream& s) { return (int64_t)s.readIntBigEndian(); }},
      {"short from 1", 1, [](MemoryInputStream& s) { return (int64_t)s.readShortBigEndian(); }},
      {"int64 from 7", 7, [](MemoryInputStream& s) { return s.readInt64BigEndian(); }},
      {"byte from 0", 0, [](MemoryInputStream& s) { return (int64_t)s.readByte(); }},
  };
  // The bytes are non-zero, so a value put together from a partial read would show up as a result
  // other than 0.
  const Bytes bytes(8, 0x11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryInputStream in(bytes.data(), c.available, false);
    EXPECT_EQ(0, c.read(in));
    EXPECT_TRUE(in.isExhausted());
    EXPECT_EQ(0, in.getNumBytesRemaining());
  }
}

TEST(MemoryStreamTest, BlockGrowsInStepsOf32) {
  struct Case {
    size_t firstWrite;
    int expectedBlockSize;
  };
  // (needed + min(needed / 2, 1 MiB) + 32) rounded down to a multiple of 32
  const std::vector<Case> cases = {{1, 32}, {100, 160}, {31, 64}, {64, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstWrite);
    MemoryBlock block;
    {
      MemoryOutputStream out(block, false);
      const std::string data(c.firstWrite, 'z');
      ASSERT_TRUE(out.write(data.data(), data.size()));
      // The size is read while the stream is alive, because the spare room is gone once it is
      // destroyed.
      EXPECT_EQ(c.expectedBlockSize, block.getSize());
      EXPECT_EQ((int64_t)c.firstWrite, out.getPosition());
    }
    EXPECT_EQ((int)c.firstWrite, block.getSize());  // the destructor cuts to the written size
  }
}

TEST(MemoryStreamTest, CallerMemoryNeverGrows) {
  // The stream is told of four bytes only; the fifth is a guard that must still be '#' after the
  // refused writes.
  char buffer[5] = {'-', '-', '-', '-', '#'};
  MemoryOutputStream out(buffer, 4);
  EXPECT_TRUE(out.write("abcd", 4));
  EXPECT_FALSE(out.writeByte('e'));
  EXPECT_FALSE(out.writeRepeatedByte('e', 1));
  EXPECT_EQ(4u, out.getDataSize());
  EXPECT_EQ(0, std::memcmp(buffer, "abcd#", 5));
  // The stream works directly in the caller's buffer and returns that same pointer, so the buffer
  // must outlive it.
  EXPECT_EQ(buffer, out.getData());

  char small[4] = {'-', '-', '-', '-'};
  MemoryOutputStream tooLong(small, 3);
  EXPECT_FALSE(tooLong.write("wxyz", 4));  // fails whole: nothing written
  EXPECT_EQ(0u, tooLong.getDataSize());
  EXPECT_EQ(0, std::memcmp(small, "----", 4));
  EXPECT_TRUE(tooLong.write("", 0));
}

TEST(MemoryStreamTest, AppendingToACallerBlock) {
  MemoryBlock block("ab", 2);
  {
    // With true the stream starts behind the existing bytes, at position 2. With false, as below,
    // it starts at 0 and the old content is lost once the size is cut.
    MemoryOutputStream out(block, true);
    EXPECT_EQ(2, out.getPosition());
    out.write("cd", 2);
  }
  EXPECT_EQ(4, block.getSize());
  EXPECT_EQ(0, std::memcmp(block.getData(), "abcd", 4));

  {
    MemoryOutputStream overwrite(block, false);
    overwrite.write("X", 1);
    // flush cuts the block from 4 bytes to the single one written, without waiting for the
    // destructor.
    overwrite.flush();
    EXPECT_EQ(1, block.getSize());
  }
  EXPECT_EQ('X', block.getData()[0]);
}

TEST(MemoryStreamTest, PositionDataAndReset) {
  MemoryOutputStream out(0);
  out.write("hello", 5);
  // The terminating zero follows the data and is not counted in getDataSize, which stays 5.
  EXPECT_STREQ("hello", static_cast<const char*>(out.getData()));  // zero-terminated

  // A position beyond the 5 written bytes is refused, since it would leave a gap of undefined
  // content. A negative one is accepted and becomes 0.
  EXPECT_FALSE(out.setPosition(6));
  EXPECT_TRUE(out.setPosition(1));
  out.write("E", 1);
  EXPECT_EQ(5u, out.getDataSize());  // overwriting inside keeps the high-water mark
  EXPECT_TRUE(out.getMemoryBlock().matches("hEllo", 5));
  EXPECT_TRUE(out.setPosition(-3));
  EXPECT_EQ(0, out.getPosition());

  // After a reset the stream can be used again, and nothing of "hEllo" may show behind the new
  // byte.
  out.reset();
  EXPECT_EQ(0u, out.getDataSize());
  out.write("x", 1);
  EXPECT_TRUE(out.getMemoryBlock().matches("x", 1));

  MemoryOutputStream sink(0);
  sink.write(">", 1);
  // Only the one byte written to out is appended, not the spare room of its block.
  sink << out;
  EXPECT_TRUE(sink.getMemoryBlock().matches(">x", 2));
}

TEST(MemoryStreamTest, InputCopySwitchDecidesWhoOwnsTheBytes) {
  char source[] = "abcd";
  MemoryInputStream copying(source, 4, true);
  MemoryInputStream borrowing(source, 4, false);
  // The change comes after both streams exist, so only the borrowing one sees it. Borrowed memory
  // must stay valid for as long as the stream reads from it.
  source[0] = 'Z';
  EXPECT_EQ('a', copying.readByte());
  EXPECT_EQ('Z', borrowing.readByte());

  MemoryBlock block("wxyz", 4);
  MemoryInputStream fromBlock(block, true);
  block.fillWith('.');
  // The zeroed array leaves a terminator after the four bytes read, which the string comparison
  // needs.
  char out[8] = {};
  EXPECT_EQ(4, fromBlock.read(out, 8));
  EXPECT_STREQ("wxyz", out);
  EXPECT_EQ(0, fromBlock.read(out, 8));
}

TEST(MemoryStreamTest, InputPositionIsClamped) {
  MemoryInputStream in("abcdef", 6, false);
  // Unlike the output stream, which refuses a position past its data, the input stream moves to
  // the end and reports success.
  EXPECT_TRUE(in.setPosition(100));
  EXPECT_EQ(6, in.getPosition());
  EXPECT_TRUE(in.isExhausted());
  EXPECT_TRUE(in.setPosition(-4));
  EXPECT_EQ(0, in.getPosition());
  EXPECT_EQ(6, in.getNumBytesRemaining());
  in.skipNextBytes(4);
  EXPECT_EQ('e', in.readByte());
}

TEST(MemoryStreamTest, SkipNextBytesCrossesChunks) {
  const std::string data(40000, 'q');
  MemoryInputStream in(data.data(), data.size(), false);
  in.skipNextBytes(0);
  // A negative count is ignored, so skipping cannot move the position backwards.
  in.skipNextBytes(-10);
  EXPECT_EQ(0, in.getPosition());
  // 17000 is 16384 + 616, so the skip needs a second, shorter pass. The next skip asks for far
  // more than the 23000 bytes left and stops at the end.
  in.skipNextBytes(17000);  // more than one 16 KiB chunk
  EXPECT_EQ(17000, in.getPosition());
  in.skipNextBytes(1000000);
  EXPECT_TRUE(in.isExhausted());
}

TEST(MemoryStreamTest, CopyingBetweenStreams) {
  const std::string data = "0123456789";
  {
    MemoryInputStream in(data.data(), data.size(), false);
    MemoryBlock block("xy", 2);
    // The bytes are appended to what the block already holds. Without a limit, the second call
    // takes the remaining six.
    EXPECT_EQ(4u, in.readIntoMemoryBlock(block, 4));
    EXPECT_TRUE(block.matches("xy0123", 6));
    EXPECT_EQ(6u, in.readIntoMemoryBlock(block));
    EXPECT_TRUE(block.matches("xy0123456789", 12));
  }
  {
    MemoryInputStream in(data.data(), data.size(), false);
    MemoryOutputStream out(0);
    // A count of 0 copies nothing, while -1 means everything up to the end of the input.
    EXPECT_EQ(0, out.writeFromInputStream(in, 0));
    EXPECT_EQ(10, out.writeFromInputStream(in, -1));
    EXPECT_EQ(data, std::string(static_cast<const char*>(out.getData()), out.getDataSize()));
  }
  {
    // A destination that fills up reports only what it took.
    const std::string big(20000, 'b');
    MemoryInputStream in(big.data(), big.size(), false);
    std::vector<char> room(10000);
    MemoryOutputStream out(room.data(), room.size());
    // The first chunk of 8192 bytes fits into the 10000. A second full chunk would need 16384, and
    // since a write that does not fit fails whole, the last 1808 bytes stay unused.
    EXPECT_EQ(8192, out.writeFromInputStream(in, -1));
  }
}

}  // namespace
}  // namespace ostrevia
