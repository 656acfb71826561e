// Small tools for tests of threads: the calling thread's name (read, or set for a scope), and
// a gate jobs wait at until the test opens it (bounded, so a test that fails never hangs on it).
#ifndef OSTREVIA_TESTS_SUPPORT_THREADS_H_
#define OSTREVIA_TESTS_SUPPORT_THREADS_H_

#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Eventually.h"

namespace ostrevia {
namespace test {

// The name the kernel keeps for the calling thread (at most 15 characters).
inline std::string currentThreadName() {
  char name[17] = {0};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// Gives the calling thread a name for the scope and its old name back afterwards, so a test
// can tell a name its thread was given from the one it already had.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(const std::string& name) : m_old(currentThreadName()) { set(name); }
  ~ScopedThreadName() { set(m_old); }
  ScopedThreadName(const ScopedThreadName&) = delete;
  ScopedThreadName& operator=(const ScopedThreadName&) = delete;

 private:
  static void set(const std::string& name) { prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); }
  const std::string m_old;
};

// Opened once by one thread, waited for by others.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cond.notify_all();
  }
  // True once open; false when it is still closed after bound.
  bool wait(std::chrono::milliseconds bound = EVENTUALLY_BOUND) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cond.wait_for(lock, bound, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
};

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_THREADS_H_
