/*
 * Checks that four pull options survive being packed into one int and read back, and that the
 * commit bit can be cleared alone.
 */
#include "consumer/PullSysFlag.h"

#include <gtest/gtest.h>

namespace ostrevia {
namespace {

TEST(PullSysFlagTest, BuildSetsTheBitOfEachTrueArgumentInParameterOrder) {
  struct Case {
    bool commitOffset, suspend, subscription, classFilter;
    int expected;
  };
  // Each option is tried alone first, then in combination: commit, suspend and subscription give 1
  // + 2 + 4 = 0x7.
  const Case cases[] = {
      {false, false, false, false, 0x0}, {true, false, false, false, 0x1}, {false, true, false, false, 0x2},
      {false, false, true, false, 0x4},  {false, false, false, true, 0x8}, {true, true, true, false, 0x7},
      {true, false, true, false, 0x5},   {true, true, true, true, 0xF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const int flag = PullSysFlag::buildSysFlag(c.commitOffset, c.suspend, c.subscription, c.classFilter);
    EXPECT_EQ(c.expected, flag);
    EXPECT_EQ(c.commitOffset, PullSysFlag::hasCommitOffsetFlag(flag));
    EXPECT_EQ(c.suspend, PullSysFlag::hasSuspendFlag(flag));
    EXPECT_EQ(c.subscription, PullSysFlag::hasSubscriptionFlag(flag));
    EXPECT_EQ(c.classFilter, PullSysFlag::hasClassFilterFlag(flag));
  }
}

TEST(PullSysFlagTest, ClearingTheCommitBitKeepsEveryOtherBit) {
  // 6 and 0 lack the commit bit and stay as they are. 0x101 becomes 0x100, so bits above the four
  // options survive too.
  const int cases[][2] = {{7, 6}, {1, 0}, {6, 6}, {0xF, 0xE}, {0, 0}, {0x101, 0x100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(c[1], PullSysFlag::clearCommitOffsetFlag(c[0]));
    EXPECT_FALSE(PullSysFlag::hasCommitOffsetFlag(PullSysFlag::clearCommitOffsetFlag(c[0])));
  }
}

}  // namespace
}  // namespace ostrevia
