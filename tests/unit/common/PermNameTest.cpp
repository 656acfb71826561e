#include "common/PermName.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrevia {
namespace {

// Each check reads its own bit, whatever else is set; the text form follows the checks.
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
      {14, true, true, false, "RW-"}, {5, true, false, true, "R-X"},
      {-1, true, true, true, "RWX"},  // every bit set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.perm);
    EXPECT_EQ(c.readable, PermName::isReadable(c.perm));
    EXPECT_EQ(c.writeable, PermName::isWriteable(c.perm));
    EXPECT_EQ(c.inherited, PermName::isInherited(c.perm));
    EXPECT_EQ(c.text, PermName::perm2String(c.perm));
  }
}

}  // namespace
}  // namespace ostrevia
