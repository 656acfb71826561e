#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_IOPOOL_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_IOPOOL_H_

// The I/O threads of a local cluster: N io_contexts, each run by exactly one thread, so that a
// connection's reads, handlers and writes all happen on one thread with no hand-off per request.
// Connections are spread over the contexts round-robin (next()); the first context (main())
// also runs the acceptors and every timer. Owns the contexts and their threads.
//
// Threads: start() and stop() are called by the cluster's owner (never from an I/O thread);
// next() and main() may be called from any thread (the round-robin counter is atomic).

#include <boost/asio.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace ostrevia {
namespace localbroker {

class IoPool {
 public:
  explicit IoPool(int threads);
  // Destroys the main context first: its timers may hold connections of the other contexts,
  // while a handler of any other context holds only connections of its own context.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& main() { return *m_contexts.front(); }
  boost::asio::io_context& next();
  std::size_t size() const { return m_contexts.size(); }

  void start();
  // Stops every thread, then runs what was already due (the completions of closed sockets), so
  // that a later start() begins clean; timers not yet due stay queued.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<boost::asio::io_context>> m_contexts;
  std::vector<WorkGuard> m_work;
  std::vector<std::thread> m_threads;
  std::atomic<unsigned> m_next{0};
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_IOPOOL_H_
