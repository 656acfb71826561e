// What the C benches share: command-line parsing (options come as "--name value" pairs), a
// temporary HOME, and the name server they run against.
#ifndef OSTREVIA_BENCH_BENCHSUPPORT_H_
#define OSTREVIA_BENCH_BENCHSUPPORT_H_

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "LocalCluster.h"

namespace ostrevia {
namespace bench {

// Thread counts from a list such as "1,4,16"; counts outside 1..256 are left out.
inline std::vector<int> parseThreadList(const std::string& value) {
  std::vector<int> threads;
  std::stringstream list(value);
  std::string item;
  while (std::getline(list, item, ',')) {
    int n = std::atoi(item.c_str());
    if (n > 0 && n <= 256) threads.push_back(n);
  }
  return threads;
}

// The options every C bench takes, into settings with count, bodySize and threads members.
// Returns false for any other name.
template <typename Settings>
bool commonOption(const std::string& arg, const std::string& value, Settings& s) {
  if (arg == "--count") {
    s.count = std::max(1L, std::atol(value.c_str()));
  } else if (arg == "--body-size") {
    s.bodySize = static_cast<std::size_t>(std::max(1L, std::atol(value.c_str())));
  } else if (arg == "--threads") {
    s.threads = parseThreadList(value);
  } else {
    return false;
  }
  return true;
}

// Calls handle(name, value) for each pair; a name it returns false for ends the process,
// so that a mistyped option never runs a bench with the defaults.
template <typename Handle>
void parseOptions(int argc, char** argv, Handle handle) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    std::string value = argv[i + 1];
    if (!handle(arg, value)) {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      std::exit(2);
    }
  }
}

// Points HOME at a fresh directory made from pattern ("/tmp/name-XXXXXX", changed in place),
// so the library's log stays out of the caller's home; false when it cannot be made.
inline bool useTempHome(char* pattern) {
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  setenv("HOME", pattern, 1);
  return true;
}

// NAMESRV_ADDR when it is set; otherwise a local cluster started from options, kept in cluster
// for the caller to stop.
inline std::string nameServerFor(std::unique_ptr<localbroker::LocalCluster>& cluster,
                                 const localbroker::LocalClusterOptions& options) {
  const char* fromEnv = std::getenv("NAMESRV_ADDR");
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
  cluster = std::make_unique<localbroker::LocalCluster>(options);
  cluster->start();
  return cluster->nameServerAddress();
}

}  // namespace bench
}  // namespace ostrevia

#endif  // OSTREVIA_BENCH_BENCHSUPPORT_H_
