// What this process holds, read from /proc/self: resident memory and the entries of a /proc
// directory (descriptors in /proc/self/fd, threads in /proc/self/task). For the lifetime tests
// and the soak program, which compare such counts over time.
#ifndef OSTREVIA_TESTS_SUPPORT_PROCESSSTATS_H_
#define OSTREVIA_TESTS_SUPPORT_PROCESSSTATS_H_

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace ostrevia {
namespace test {

// VmRSS in KiB; -1 when unreadable.
inline long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Entries of a /proc directory, without "." and ".."; -1 when unreadable. Listing /proc/self/fd
// holds one descriptor of its own, the same one in every count.
inline long countEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  long n = 0;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++n;
  }
  closedir(dir);
  return n;
}

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_PROCESSSTATS_H_
