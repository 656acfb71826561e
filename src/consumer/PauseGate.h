// What a paused push consumer holds back: the pull tasks of its queues and the consume
// batches that would reach the listener while it is paused. Each is parked here instead of
// being run, and handed back by resume() to be run again; nothing is retried on a timer, so
// a paused consumer costs no work besides its rebalances, heartbeats and offset writes.
// A parked pull has ended its chain (its pull-in-flight flag is cleared), so a rebalance that
// drops and regains the queue meanwhile does not wait for it. Once closed (the consumer shuts
// down) parked work is dropped: the messages stay unacknowledged, and the offsets with them.
// Called from: the application (pause, resume), the threads that produce pull tasks (the
// rebalance, pull threads, "networkTP", the delayed-pull thread) and the consume threads.
// m_mutex guards everything but the paused flag's reads, a leaf (docs/THREADS.md, "Push
// consumer").
#ifndef OSTREVIA_CONSUMER_PAUSEGATE_H_
#define OSTREVIA_CONSUMER_PAUSEGATE_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace ostrevia {

class PullRequest;

class PauseGate {
 public:
  // What resume() hands back, to be run without the gate's lock.
  struct Parked {
    std::vector<PullRequest*> pulls;               // once each, in no particular order
    std::vector<std::function<void()>> consumes;   // in the order they were parked
  };

  PauseGate() = default;
  PauseGate(const PauseGate&) = delete;
  PauseGate& operator=(const PauseGate&) = delete;

  // Idempotent; true when this call paused.
  bool pause();
  // Idempotent: the work parked since the pause (nothing when not paused or closed).
  Parked resume();
  bool isPaused() const { return m_paused.load(); }
  // Drops what is parked; later parking drops the work at once.
  void close();

  // False when not paused: the caller goes on. True: the request's chain of pulls ends here
  // (its pull-in-flight flag is cleared) and resume() hands the request back.
  bool parkPull(PullRequest* request);
  // False when not paused; true: `again` is kept for resume() (or dropped once closed).
  bool parkConsume(std::function<void()> again);

  size_t parkedPullCount() const;
  size_t parkedConsumeCount() const;

 private:
  mutable std::mutex m_mutex;
  std::atomic<bool> m_paused{false};  // written under m_mutex
  bool m_closed = false;
  std::set<PullRequest*> m_pulls;
  std::vector<std::function<void()>> m_consumes;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_PAUSEGATE_H_
