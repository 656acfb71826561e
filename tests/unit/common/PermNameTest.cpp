#include "common/PermName.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrevia {
namespace {

TEST(PermNameTest, PermissionBits) {
  struct Case {
    int perm;
    bool readable;
    bool writeable;
    bool inherited;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, false, false, false, "---"}, {6, true, true, false, "RW-"}, {1, false, false, true, "--X"},
      {4, true, false, false, "R--"},  {2, false, true, false, "-W-"}, {7, true, true, true, "RWX"},
      {8, false, false, false, "---"},  // priority alone grants nothing
      {14, true, true, false, "RW-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    EXPECT_EQ(c.readable, PermName::isReadable(c.perm));
    EXPECT_EQ(c.writeable, PermName::isWriteable(c.perm));
    EXPECT_EQ(c.inherited, PermName::isInherited(c.perm));
    EXPECT_EQ(c.text, PermName::perm2String(c.perm));
  }
  EXPECT_EQ(8, PermName::PERM_PRIORITY);
  EXPECT_EQ(4, PermName::PERM_READ);
  EXPECT_EQ(2, PermName::PERM_WRITE);
  EXPECT_EQ(1, PermName::PERM_INHERIT);
}

}  // namespace
}  // namespace ostrevia
