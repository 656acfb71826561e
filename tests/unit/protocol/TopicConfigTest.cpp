/*
 * Checks the one-line text form of a topic configuration, five fields separated by blanks, in both
 * directions, and that a KVTable encodes to nothing.
 */
#include "protocol/TopicConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/KVTable.h"

namespace ostrevia {
namespace {

TEST(TopicConfigTest, DefaultsAndTextForm) {
  TopicConfig config("T1");
  EXPECT_EQ(16, config.getReadQueueNums());
  EXPECT_EQ(16, config.getWriteQueueNums());
  EXPECT_EQ(6, config.getPerm());
  EXPECT_EQ(SINGLE_TAG, config.getTopicFilterType());
  EXPECT_EQ("T1 16 16 6 0", config.encode());
  // An unset name leaves the leading blank in place.
  EXPECT_EQ(" 16 16 6 0", TopicConfig().encode());
}

TEST(TopicConfigTest, DecodeRestoresAllFiveFields) {
  TopicConfig config("T1", 8, 4, 6);
  EXPECT_EQ("T1 8 4 6 0", config.encode());

  TopicConfig read;
  ASSERT_TRUE(read.decode("T1 8 4 6 0"));
  EXPECT_EQ("T1", read.getTopicName());
  EXPECT_EQ(8, read.getReadQueueNums());
  EXPECT_EQ(4, read.getWriteQueueNums());
  EXPECT_EQ(6, read.getPerm());
  EXPECT_EQ(SINGLE_TAG, read.getTopicFilterType());

  // Tabs, line feeds and leading blanks separate fields too, and a final 1 selects MULTI_TAG.
  ASSERT_TRUE(read.decode("  T2\t1\n2 3 1"));
  EXPECT_EQ("T2", read.getTopicName());
  EXPECT_EQ(MULTI_TAG, read.getTopicFilterType());
}

TEST(TopicConfigTest, MalformedTextIsRefusedAndChangesNothing) {
  const char* const cases[] = {"", "T1", "T1 8 4 6", "T1 8 x 6 0", "T1 8 4 6 7", "T1 99999999999 4 6 0"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TopicConfig config("Keep", 1, 2, 4);
    EXPECT_FALSE(config.decode(text));
    // Decoding is all or nothing: in "T1 8 x 6 0" the name and 8 are readable, yet neither is
    // stored.
    EXPECT_EQ("Keep 1 2 4 0", config.encode());
  }
}

TEST(KVTableTest, EncodesNothing) {
  KVTable table;
  table.setTable({{"k", "v"}});
  std::string out;
  table.Encode(out);
  // The entry stays in the table but adds no text.
  EXPECT_EQ("", out);
  EXPECT_EQ(1u, table.getTable().size());
}

}  // namespace
}  // namespace ostrevia
