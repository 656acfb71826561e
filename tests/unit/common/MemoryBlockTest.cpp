/*
 * Checks MemoryBlock, a resizable byte buffer that owns its memory. The tests cover construction,
 * resizing, cutting out sections, copying to and from ranges that only partly overlap the block,
 * editing at a position, and copy, move and comparison. Contents are mostly compared through
 * contentOf, which turns a block into a string of the same length. A rule that runs through the
 * tests is that a block without bytes has size 0 and a null data pointer.
 */
#include "common/MemoryBlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrevia {
namespace {

// The size is tested first because an empty block has null data, which must not be passed to
// std::string. The explicit length keeps zero bytes inside the content.
std::string contentOf(const MemoryBlock& block) {
  return block.getSize() > 0 ? std::string(block.getData(), (size_t)block.getSize()) : std::string();
}

TEST(MemoryBlockTest, NonPositiveSizesMeanNoBuffer) {
  for (int size : {0, -1, -100}) {
    SCOPED_TRACE(size);
    MemoryBlock zeroed(size, true);
    EXPECT_EQ(nullptr, zeroed.getData());
    EXPECT_EQ(0, zeroed.getSize());
  }
  MemoryBlock fromNothing(nullptr, 0);
  EXPECT_EQ(nullptr, fromNothing.getData());
}

TEST(MemoryBlockTest, ZeroFilledConstructionAndCopyOfSource) {
  MemoryBlock zeroed(16, true);
  ASSERT_EQ(16, zeroed.getSize());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(0, zeroed.getData()[i]);

  const char source[] = {'a', '\0', 'b'};
  // sizeof counts all three bytes, so the zero in the middle must be copied and must not end the
  // content.
  MemoryBlock copied(source, sizeof(source));
  EXPECT_EQ(std::string(source, 3), contentOf(copied));
}

TEST(MemoryBlockTest, SetSizeKeepsBytesZeroFillsTailAndEmptiesOnNonPositive) {
  MemoryBlock block("abc", 3);
  // Growing from 3 to 6 with the second argument true zeroes bytes 3 to 5 and leaves "abc" in
  // place.
  block.setSize(6, true);
  EXPECT_EQ(std::string("abc\0\0\0", 6), contentOf(block));
  block.setSize(2, false);
  EXPECT_EQ("ab", contentOf(block));

  block.setSize(-5, false);
  EXPECT_EQ(0, block.getSize());
  EXPECT_EQ(nullptr, block.getData());
}

TEST(MemoryBlockTest, EnsureSizeOnlyGrows) {
  MemoryBlock block("abcdef", 6);
  // 3 is below the current 6, so nothing happens; setSize would have cut the block here.
  block.ensureSize(3, true);
  EXPECT_EQ("abcdef", contentOf(block));
  block.ensureSize(8, true);
  EXPECT_EQ(std::string("abcdef\0\0", 8), contentOf(block));
}

TEST(MemoryBlockTest, RemoveSection) {
  struct Case {
    int start;
    int count;
    std::string expected;
  };
  // For {2, 3} the bytes 2 to 4 go and bytes 5 to 9 move down to index 2, leaving seven bytes. A
  // start outside the block or a count below 1 changes nothing.
  const std::vector<Case> cases = {
      {2, 100, "01"},         // past the end: cut to start
      {2, 8, "01"},           // exactly to the end
      {2, 3, "0156789"},      // tail moves down
      {0, 1, "123456789"},
      {2, 0, "0123456789"},   // nothing to remove
      {2, -4, "0123456789"},
      {10, 5, "0123456789"},  // starts at the end: must not grow the block
      {40, 1, "0123456789"},
      {-1, 3, "0123456789"},  // outside the block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
    MemoryBlock block("0123456789", 10);
    block.removeSection(c.start, c.count);
    EXPECT_EQ(c.expected, contentOf(block));
  }
}

TEST(MemoryBlockTest, CopyToZeroFillsOutsideTheBlock) {
  const unsigned char bytes[] = {0xAB, 0xCD};
  MemoryBlock block(bytes, 2);
  struct Case {
    int offset;
    int count;
    std::vector<unsigned char> expected;
  };
  // dest[i] receives block byte offset + i, or 0 where that index does not exist. For {-2, 5} the
  // indexes are -2 to 2, and only 0 and 1 lie in the block.
  const std::vector<Case> cases = {
      {-2, 5, {0x00, 0x00, 0xAB, 0xCD, 0x00}},
      {1, 3, {0xCD, 0x00, 0x00}},
      {5, 2, {0x00, 0x00}},
      {-3, 2, {0x00, 0x00}},
      {0, 2, {0xAB, 0xCD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.count));
    // Filling with 0x77 first proves that copyTo writes the zeros itself and does not merely skip
    // those places.
    std::vector<unsigned char> dest(c.expected.size() + 1, 0x77);  // last byte: a guard
    block.copyTo(dest.data(), c.offset, c.count);
    EXPECT_EQ(c.expected, std::vector<unsigned char>(dest.begin(), dest.end() - 1));
    EXPECT_EQ(0x77, dest.back());
  }
}

TEST(MemoryBlockTest, CopyFromIsClippedToTheBlock) {
  struct Case {
    int offset;
    int count;
    std::string expected;
  };
  // Source byte i goes to block index offset + i and is dropped if that is outside 0 to 3. For
  // {-2, 4} "a" and "b" fall before the block, and "c" and "d" land at 0 and 1.
  const std::vector<Case> cases = {
      {-2, 4, "cd.."},  // a negative offset skips source bytes
      {3, 3, "...a"},   // bytes past the end are dropped
      {1, 2, ".ab."},
      {4, 2, "...."},
      {-6, 6, "...."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.count));
    MemoryBlock block("....", 4);
    block.copyFrom("abcdef", c.offset, c.count);
    EXPECT_EQ(c.expected, contentOf(block));
  }
}

TEST(MemoryBlockTest, AppendReplaceAndInsert) {
  MemoryBlock block;
  block.append("ab", 2);
  block.append("cd", 2);
  block.append("zz", 0);
  EXPECT_EQ("abcd", contentOf(block));

  block.insert("XY", 2, 1);
  EXPECT_EQ("aXYbcd", contentOf(block));
  block.insert("!", 1, 99);  // past the end: appended
  EXPECT_EQ("aXYbcd!", contentOf(block));
  block.insert("?", 1, 0);
  EXPECT_EQ("?aXYbcd!", contentOf(block));
  // A negative length makes the insert a no-op, just as a length of 0 does for append.
  block.insert("never", -1, 0);
  EXPECT_EQ("?aXYbcd!", contentOf(block));

  block.replaceWith("xyz", 3);
  EXPECT_EQ("xyz", contentOf(block));
  // A length of 0 does not clear the block; setSize with 0 or less does that.
  block.replaceWith("q", 0);  // old content stays
  EXPECT_EQ("xyz", contentOf(block));

  block.fillWith('#');
  EXPECT_EQ("###", contentOf(block));
}

TEST(MemoryBlockTest, CopiesAreDeepAndCompareByContent) {
  MemoryBlock original("hello", 5);
  MemoryBlock copy(original);
  MemoryBlock assigned;
  assigned = original;
  // Writing through the original shows that neither copy shares its buffer.
  original.getData()[0] = 'J';
  EXPECT_EQ("hello", contentOf(copy));
  EXPECT_EQ("hello", contentOf(assigned));

  EXPECT_TRUE(copy == assigned);
  EXPECT_TRUE(copy != original);
  EXPECT_TRUE(copy.matches("hello", 5));
  // The lengths must be equal too, so a matching prefix is not enough.
  EXPECT_FALSE(copy.matches("hell", 4));
  EXPECT_TRUE(MemoryBlock() == MemoryBlock(0, true));

  MemoryBlock moved(std::move(copy));
  EXPECT_EQ("hello", contentOf(moved));
  // The moved-from block gives up its bytes and must report size 0.
  EXPECT_EQ(0, copy.getSize());

  MemoryBlock& same = assigned;
  // Source and target are one object here, so an assignment that freed its buffer before copying
  // would lose the bytes.
  assigned = same;  // self-assignment keeps the bytes
  EXPECT_EQ("hello", contentOf(assigned));
}

}  // namespace
}  // namespace ostrevia
