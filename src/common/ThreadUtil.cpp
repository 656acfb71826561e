/*
 * Starts named threads and runs a Boost.Asio io_context on a set of them, with an orderly end. The
 * start methods add each thread's handle and id under m_threadsMutex, and the work guard keeps
 * idle run loops from returning. Shutdown drops the guard, stops the service, then takes the
 * handles out and joins them without the lock. A thread that would have to join itself is
 * detached, or the join is refused.
 */
#include "common/ThreadUtil.h"

#include <sys/prctl.h>

#include <algorithm>
#include <system_error>

#include "common/UtilAll.h"

namespace ostrevia {

namespace {

void setCurrentThreadName(const std::string& name) { prctl(PR_SET_NAME, name.c_str(), 0, 0, 0); }

// Gives the calling thread the process name back when it leaves the scope, however it leaves.
class ProcessNameRestorer {
 public:
  // Reads the executable's name, not the thread's current name, so a caller that had a name of its
  // own ends up with the process name.
  ProcessNameRestorer() : m_processName(UtilAll::getProcessName()) {}
  ~ProcessNameRestorer() { setCurrentThreadName(m_processName); }
  ProcessNameRestorer(const ProcessNameRestorer&) = delete;
  ProcessNameRestorer& operator=(const ProcessNameRestorer&) = delete;

 private:
  const std::string m_processName;
};

}  // namespace

bool isCurrentThread(const std::thread& thread) { return thread.get_id() == std::this_thread::get_id(); }

bool joinOrDetach(std::thread& thread) {
  if (!thread.joinable()) {
    return true;
  }
  // Tested before join(), which would raise a deadlock error here; detaching also matters because
  // destroying a joinable std::thread ends the process.
  if (isCurrentThread(thread)) {
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

std::thread startNamedThread(const std::string& name, std::function<void()> fn) {
  // The name is set inside the new thread because prctl(PR_SET_NAME) acts on the calling thread
  // only.
  return std::thread([name, fn = std::move(fn)]() {
    if (!name.empty()) {
      setCurrentThreadName(name);
    }
    fn();
  });
}

void runOnDetachedThread(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

IoServiceThreads::IoServiceThreads()
    : m_work(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
          boost::asio::make_work_guard(m_service))) {}

IoServiceThreads::~IoServiceThreads() {
  stop();
  join(SelfJoin::DETACH);
}

std::thread::id IoServiceThreads::startThread(const std::string& name, std::function<void()> body) {
  if (!body) {
    body = [this]() { m_service.run(); };
  }
  // Registered before the thread can ask isPoolThread (it waits for the mutex meanwhile).
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  m_threads.push_back(startNamedThread(name, std::move(body)));
  m_threadIds.push_back(m_threads.back().get_id());
  return m_threadIds.back();
}

void IoServiceThreads::startPool(const std::string& name, int count) {
  const int total = std::max(1, count);
  for (int i = 0; i < total; ++i) {
    startThread(name);
  }
}

void IoServiceThreads::startPoolInheritingName(const std::string& name, int count) {
  const int total = std::max(1, count);
  // Held for the whole loop, which is why the threads are added here and not through startThread:
  // that locks the same non-recursive mutex.
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  // New threads inherit the creating thread's name: borrow it for the pool, then restore it.
  ProcessNameRestorer restorer;
  setCurrentThreadName(name);
  for (int i = 0; i < total; ++i) {
    m_threads.emplace_back([this]() { m_service.run(); });
    m_threadIds.push_back(m_threads.back().get_id());
  }
}

void IoServiceThreads::release() {
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  m_work.reset();
}

void IoServiceThreads::stop() {
  release();
  m_service.stop();
}

bool IoServiceThreads::join(SelfJoin self) {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    if (self == SelfJoin::REFUSE && std::any_of(m_threads.begin(), m_threads.end(), isCurrentThread)) {
      // The handles stay, so another thread (or the destructor) can join them later.
      // The error std::thread::join raises for the same mistake.
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    // Joining happens after the lock is released, since a job still running may need the mutex for
    // isPoolThread or stop.
    threads.swap(m_threads);
  }
  bool joinedAll = true;
  for (std::thread& thread : threads) {
    // joinOrDetach stands on the left so that it runs for every thread; the other way round, one
    // false would skip the rest and leave them joinable.
    joinedAll = joinOrDetach(thread) && joinedAll;
  }
  return joinedAll;
}

bool IoServiceThreads::isPoolThread() const {
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  return std::find(m_threadIds.begin(), m_threadIds.end(), std::this_thread::get_id()) != m_threadIds.end();
}

std::size_t IoServiceThreads::startedThreads() const {
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  return m_threadIds.size();
}

}  // namespace ostrevia
