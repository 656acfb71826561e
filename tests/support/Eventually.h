// Waiting for an effect that another thread or a peer produces: polls a condition until it
// holds or a bound passes. The default bound is generous because sanitizer builds on a
// loaded two-core machine run many times slower than a normal build.
#ifndef OSTREVIA_TESTS_SUPPORT_EVENTUALLY_H_
#define OSTREVIA_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace ostrevia {
namespace test {

constexpr std::chrono::milliseconds EVENTUALLY_BOUND{10000};

// True as soon as pred() is; false when it still is not after bound.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = EVENTUALLY_BOUND) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_EVENTUALLY_H_
