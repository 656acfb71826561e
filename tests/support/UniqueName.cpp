/*
 * Joins base, process id and a counter starting at 1, as in "topic_4711_1".
 */
#include "UniqueName.h"

#include <unistd.h>

#include <atomic>

namespace ostrevia {
namespace test {

std::string uniqueName(const std::string& base) {
  static std::atomic<unsigned> counter{0};
  return base + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

}  // namespace test
}  // namespace ostrevia
