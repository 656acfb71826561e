/*
 * Tests permission bits by mask and renders them as three fixed positions.
 */
#include "common/PermName.h"

namespace ostrevia {

bool PermName::isReadable(int perm) { return (perm & PERM_READ) == PERM_READ; }

bool PermName::isWriteable(int perm) { return (perm & PERM_WRITE) == PERM_WRITE; }

bool PermName::isInherited(int perm) { return (perm & PERM_INHERIT) == PERM_INHERIT; }

// 6 (4 + 2) gives "RW-"; PERM_PRIORITY has no letter, so 14 prints the same.
std::string PermName::perm2String(int perm) {
  std::string str("---");
  if (isReadable(perm)) str[0] = 'R';
  if (isWriteable(perm)) str[1] = 'W';
  if (isInherited(perm)) str[2] = 'X';
  return str;
}

}  // namespace ostrevia
