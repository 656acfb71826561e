// The thread lifecycles the library shares: threads that carry a name (shown by ps -L, top -H
// and debuggers), the join that must not join the calling thread itself, and an I/O service
// with the work guard that keeps it running while idle and the threads that run it.
// IoServiceThreads: any thread posts to service(); the owner's threads start, stop and join,
// and a stop may also come from one of the pool's own jobs. m_threadsMutex guards the thread
// handles, their ids and the work guard.
// Locks: docs/THREADS.md, "Starting and stopping threads".
#ifndef OSTREVIA_COMMON_THREADUTIL_H_
#define OSTREVIA_COMMON_THREADUTIL_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ostrevia {

// True when thread is the calling thread.
bool isCurrentThread(const std::thread& thread);

// Joins thread. A stop that runs on the thread itself (one of its own jobs stops its owner)
// cannot join it: the thread is detached instead and ends when that job returns. Returns
// false when it detached; a thread that is not joinable is left alone.
bool joinOrDetach(std::thread& thread);

// Starts fn on a new thread that names itself first (prctl(PR_SET_NAME), at most 15
// characters show); an empty name keeps the name inherited from the calling thread, whose
// own name never changes.
std::thread startNamedThread(const std::string& name, std::function<void()> fn);

// Runs fn on a thread of its own that nobody joins: for work that must not run on the calling
// thread, such as a release that joins the pool the calling thread belongs to.
void runOnDetachedThread(std::function<void()> fn);

class IoServiceThreads {
 public:
  // What join does when the calling thread is one of the threads.
  enum class SelfJoin {
    DETACH,  // joins the others and detaches the calling thread (see joinOrDetach)
    REFUSE,  // joins nothing and raises std::system_error (resource_deadlock_would_occur)
  };

  // The service with its work guard; no thread runs it yet.
  IoServiceThreads();
  // stop(), then join() with SelfJoin::DETACH.
  ~IoServiceThreads();
  IoServiceThreads(const IoServiceThreads&) = delete;
  IoServiceThreads& operator=(const IoServiceThreads&) = delete;

  boost::asio::io_context& service() { return m_service; }

  // Starts one thread named as startNamedThread does; it runs body, or the service's run loop
  // when body is empty. Returns the thread's id.
  std::thread::id startThread(const std::string& name, std::function<void()> body = nullptr);
  // Starts max(1, count) threads that name themselves and run the service.
  void startPool(const std::string& name, int count);
  // Starts max(1, count) threads that run the service and inherit the name from their
  // creator: the calling thread takes the name while it creates them, then gets the process
  // name back (UtilAll::getProcessName).
  void startPoolInheritingName(const std::string& name, int count);

  // Drops the work guard: the run loops return once no handler is queued and no wait pending.
  void release();
  // release() and stops the service: a running handler finishes, queued ones never run.
  void stop();
  // Joins the threads started so far, taking their handles out first, so concurrent calls
  // do not wait for each other. Returns false when the calling thread was one of them and was
  // detached.
  bool join(SelfJoin self = SelfJoin::DETACH);

  // True on a thread of this pool.
  bool isPoolThread() const;
  // How many threads were started, the joined ones included.
  std::size_t startedThreads() const;

 private:
  boost::asio::io_context m_service;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
  mutable std::mutex m_threadsMutex;
  std::vector<std::thread> m_threads;       // not yet joined
  std::vector<std::thread::id> m_threadIds;  // every thread started
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_THREADUTIL_H_
