// The asynchronous pulls of one push consumer that are still out, and the gate their
// completions pass to use the consumer. A completion may arrive after the consumer has shut
// down (the client factory lives on while other clients use it, and a broker holds a pull up
// to 15 s): it then finds the gate closed and only ends its queue's pull chain. What such a
// late completion still touches (the pull wrapper, the process queues, the callbacks) is
// retired here when the consumer is destroyed, and freed by the last completion.
// Called from: pull task threads (begin), network pool threads (completions), the consumer's
// shutdown (close, holdFactory) and destructor (retire). m_mutex guards every field
// (docs/THREADS.md, "Push consumer"). The deleters run once, on the thread that frees the
// retired objects.
// While the client factory lives on for other clients, the consumer hands its hold on the
// factory over (holdFactory), so that the factory outlives every pull still out: their
// completions always come (answer or time-out) and free what they use.
#ifndef OSTREVIA_CONSUMER_INFLIGHTPULLS_H_
#define OSTREVIA_CONSUMER_INFLIGHTPULLS_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace ostrevia {

class InFlightPulls {
 public:
  InFlightPulls();
  InFlightPulls(const InFlightPulls&) = delete;
  InFlightPulls& operator=(const InFlightPulls&) = delete;

  // A pull was sent; its completion must call end().
  void begin();
  // The last thing a completion (or a pull that could not be sent) does. After retire(), the
  // last end() deletes the retired objects and this object.
  void end();

  // A completion may use the consumer between a true enter() and its leave().
  bool enter();
  void leave();
  // Closes the gate and waits for the completions inside it; idempotent.
  void close();
  bool isClosed();

  // No completion will come any more: the connections that carried the pulls are gone.
  void abandon();
  // Keeps the client factory (the caller's hold on it) until the pulls in flight have ended:
  // release runs then, on a thread of its own when a completion ends the last pull, or at
  // once when none is in flight.
  void holdFactory(std::function<void()> release);
  // Hands over the deleters of what completions use; runs them and deletes this at once when
  // nothing is in flight, else at the last end(). The caller must not touch this afterwards.
  void retire(std::vector<std::function<void()>> deleters);

  int inFlight();

 private:
  ~InFlightPulls();
  // With m_mutex held: whether this object is to be freed now.
  bool finishedLocked() const;
  void destroy();

  std::mutex m_mutex;
  std::condition_variable m_inside;
  int m_inFlight;
  int m_active;
  bool m_closed;
  bool m_retired;
  std::vector<std::function<void()>> m_deleters;
  std::function<void()> m_releaseFactory;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_INFLIGHTPULLS_H_
