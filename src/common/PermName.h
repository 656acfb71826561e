// The permission bits that topic routes carry. Stateless.
#ifndef OSTREVIA_COMMON_PERMNAME_H_
#define OSTREVIA_COMMON_PERMNAME_H_

#include <string>

namespace ostrevia {

class PermName {
 public:
  static constexpr int PERM_PRIORITY = 0x1 << 3;
  static constexpr int PERM_READ = 0x1 << 2;
  static constexpr int PERM_WRITE = 0x1 << 1;
  static constexpr int PERM_INHERIT = 0x1 << 0;

  static bool isReadable(int perm);
  static bool isWriteable(int perm);
  static bool isInherited(int perm);
  // "R" or "-", "W" or "-", "X" (inherit) or "-".
  static std::string perm2String(int perm);
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_PERMNAME_H_
