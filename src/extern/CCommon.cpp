// The C interface's functions over no handle: the check of a name server list.
#include "c/CCommon.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/UtilAll.h"
#include "extern/CLastError.h"

using ostrevia::cinterface::guarded;

// Only the first unusable entry is copied out. With none, the buffer is left untouched, so callers
// go by the count.
int CountUnusableAddresses(const char* list, char* first, int size) {
  return guarded(0, [&]() {
    if (list == nullptr) {
      return 0;
    }
    std::vector<std::string> usable;
    std::vector<std::string> unusable;
    ostrevia::UtilAll::SplitAddressList(list, usable, &unusable);
    if (!unusable.empty() && first != nullptr && size > 0) {
      // One byte is kept for the terminator: with size 8, a 12-character entry is cut to 7.
      const size_t length = std::min(unusable.front().size(), static_cast<size_t>(size - 1));
      std::memcpy(first, unusable.front().data(), length);
      first[length] = '\0';
    }
    return static_cast<int>(unusable.size());
  });
}
