// One send of DefaultMQProducer::sendWithDeadline, and the producer's table of those under way.
//
// A DeadlineSend runs the default path's attempts (up to the retry count, each on the next queue
// avoiding the broker that just failed) without holding a thread: a missing route is looked up,
// a connect joined, an answer awaited by completion, and each outcome starts the next step on a
// "networkTP" thread. Its deadline (sendMsgTimeout from the call) bounds every attempt: a
// request waits for what is left of it, and once the send waits for anything else (a route
// lookup, a connect) a timer ends it at the deadline whatever is still under way. The completion runs exactly
// once: on "networkTP", or on the thread that shuts the producer down.
//
// Owns: a copy of the message, the completion (until it ran) and, until it ended and no step
// runs, the producer's call hold on the factory (so shutdown waits for it) and its entry in the
// producer's DeadlineSends. Steps run one at a time (each waits for the outcome of the one
// before); the deadline timer and shutdown may complete the send while a step runs, so
// m_mutex guards the end (m_completed, m_steps, m_released) and what the end reports (the last
// failure, what the send waits for). Nothing is called under it. After the end no step touches
// the producer or the factory: what is still under way (a request, a connect, a lookup) only
// finds the send ended when it reports.
// Locks: docs/THREADS.md, "Producer, client factory and client registry".
#ifndef OSTREVIA_PRODUCER_DEADLINESEND_H_
#define OSTREVIA_PRODUCER_DEADLINESEND_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "MQClientException.h"
#include "MQMessage.h"
#include "MQMessageQueue.h"
#include "SendCompletion.h"
#include "SendResult.h"

namespace ostrevia {

class DefaultMQProducer;
class MQClientFactory;
class RemotingCommand;
class TcpRemotingClient;
class TcpTransport;
class TopicPublishInfo;

// The most specific failure behind e: what both send paths report as a failed send's cause.
const MQException& innermostCause(const MQException& e);
// The status as the log names it.
const char* sendStatusName(SendStatus status);

class DeadlineSend : public std::enable_shared_from_this<DeadlineSend> {
 public:
  typedef std::chrono::steady_clock::time_point Deadline;

  // hold keeps the factory (the producer's call gate) until the send ended.
  // msg is copied once, here.
  DeadlineSend(DefaultMQProducer& producer, MQClientFactory& factory, std::shared_ptr<void> hold,
               const MQMessage& msg, SendCompletion completion, bool activeBroker, Deadline deadline);
  ~DeadlineSend();
  DeadlineSend(const DeadlineSend&) = delete;
  DeadlineSend& operator=(const DeadlineSend&) = delete;

  // The first steps: starts the first attempt (a route lookup, a connect or a request). On the
  // caller's thread (onCallersThread), what ends the send before this returns is told on
  // "networkTP", not here; on "networkTP" it is told right away. Does nothing and returns false
  // once the send ended (a shutdown may end it before a start handed to "networkTP" runs).
  // counted: a start of the producer's start queue, whose end the queue counts (release()).
  bool start(bool onCallersThread, bool counted = false);
  // The producer shuts down: unless it ended, the send ends now with the shut-down failure, its
  // completion running on this thread.
  void shutdown();
  // A send still waiting in the start queue at its deadline: unless it ended, it ends now as a
  // time-out with `why` as its cause, its completion running on this thread.
  void expire(const std::string& why);
  // Runs fn with this send's remoting client while the send holds it (until it ended); false,
  // fn not run, once it let go. The hold is kept for the call only.
  bool withClient(const std::function<void(TcpRemotingClient&)>& fn);
  Deadline deadline() const { return m_deadline; }

  // Outcomes of what the send waits for (the remoting client's threads report them).
  void onAnswer(int attempt, std::unique_ptr<RemotingCommand> response);
  void onNoAnswer(int attempt, const std::string& why, SendFailureKind kind);

  // The failure text of a send the producer's shutdown ended.
  static const char* const SHUTDOWN_TEXT;

 private:
  struct Failure {
    std::unique_ptr<MQException> exception;  // the innermost failure, as a cause
    SendFailureKind kind = SEND_FAILURE_NO_ROUTE;
  };

  // A step runs between these; false: the send ended, do nothing.
  bool beginStep();
  void endStep();
  // From the first wait that is not for an answer (whose own timer ends by the deadline): a
  // timer that ends the send at its deadline.
  void armDeadline();

  // The attempts from the current one on, until one waits for something or the send ends.
  void run();
  // One attempt with the topic's route; true when it waits for a connect or an answer, false
  // when it failed at once (the failure recorded).
  bool attemptWith(const std::shared_ptr<TopicPublishInfo>& info);
  bool sendOn(const std::string& addr, const std::shared_ptr<TcpTransport>& transport);
  void onRoute(int attempt, const std::shared_ptr<TopicPublishInfo>& info, const std::string& why);
  void onConnected(int attempt, const std::string& addr, const std::shared_ptr<TcpTransport>& transport,
                   const std::string& why);
  void onDeadline();

  // The attempt failed: remembered as the cause, logged, its queue set aside with the active
  // broker switch.
  void attemptFailed(const MQException& e, SendFailureKind kind);
  void attemptFailed(const std::string& text, SendFailureKind kind);
  // What the send waits for now; the cause the deadline would report is made from it only when
  // the deadline comes (pendingCauseLocked, "" when nothing), not on every send.
  enum class Waiting { NOTHING, ROUTE, CONNECT, ANSWER };
  void waitingFor(Waiting what, const std::string& addr, int millis);
  std::string pendingCauseLocked() const;

  // The ends; each runs the completion once (from inside a step).
  void succeed(SendResult& result);
  void failNoRoute(SendFailureKind kind, const std::string& pendingCause);
  void fail(MQException& failure, SendFailureKind kind);
  // Runs the completion, or hands it to "networkTP" while start() still runs on this thread.
  void complete(SendResult* result, MQException* failure, SendFailureKind kind);
  // Lets go of the factory and the producer's table; after it the send touches neither.
  void release();

  DefaultMQProducer& m_producer;
  MQClientFactory& m_factory;
  std::shared_ptr<void> m_hold;  // released by release()
  MQMessage m_msg;               // the application's message, as copied at the call
  SendCompletion m_completion;   // moved out when the send ends; guarded by m_mutex
  const bool m_activeBroker;
  const Deadline m_deadline;
  uint64_t m_deadlineTimer;  // runAt id, 0 while not armed; guarded by m_mutex
  bool m_deadlineArmed;      // guarded by m_mutex

  // Attempt state: written by the running step only.
  int m_attempt;               // current attempt, from 1
  int m_queueIndex;
  MQMessageQueue m_lastQueue;  // of the last attempt (broker name empty before the first)
  MQMessageQueue m_queue;      // of the current attempt
  std::shared_ptr<TopicPublishInfo> m_info;  // of the current attempt
  std::chrono::steady_clock::time_point m_requestAt;  // when the current attempt's request went out

  std::mutex m_mutex;
  bool m_completed;             // guarded by m_mutex
  int m_steps;                  // steps running; guarded by m_mutex
  bool m_released;              // guarded by m_mutex
  Failure m_lastFailure;        // guarded by m_mutex
  Waiting m_waiting;            // guarded by m_mutex
  std::string m_waitAddr;       // of a connect or answer waited for; guarded by m_mutex
  int m_waitMillis;             // an answer's wait; guarded by m_mutex
  std::thread::id m_starter;    // the thread inside start(), until it returns; guarded by m_mutex
  bool m_counted;               // started from the start queue, which counts it; guarded by m_mutex
};

// The deadline sends of one producer that have not ended, so that shutdown can end them.
// m_mutex guards the table and the closed flag; nothing is called under it.
//
// And the producer's start queue: sends whose first steps run on "networkTP" rather than on the
// caller's thread. Up to MAX_STARTERS pool tasks take them in call order, each writing what it
// started together (one write per connection per pass). At most MAX_STARTED of them are under
// way at once (started and not ended): beyond, a send waits in the queue holding its message
// only, nothing encoded and no timer of its own, and is started when one under way ends. Its
// deadline still counts from its call: while the queue is held back, one timer of the queue ends
// the sends whose deadline passed in it. Starts.mutex guards the queue and its counts; it is a
// leaf: no step, completion or remote call runs under it.
class DeadlineSends {
 public:
  DeadlineSends();
  // False once closed: the send is refused.
  bool add(const std::shared_ptr<DeadlineSend>& send);
  void remove(const DeadlineSend* send);
  // Refuses sends from now on and ends those under way (their completions on this thread).
  void closeAndEnd();
  size_t size();
  // The sends added that have not ended (their completion not run yet): unlike size(), without
  // those that ended and still let go of their steps.
  size_t unended() const;
  // A send added has ended (once, as its completion is about to run).
  void ended();
  // The first steps of send, on "networkTP": queued behind the starts already waiting. The
  // caller pays for the queueing; a pool thread is woken only when fewer starters are at work
  // than allowed and the queue is not held back, and on a thread inside a start batch only once,
  // when the outermost batch ends. False (nothing queued) once the remoting client is stopped.
  bool startOnPool(TcpRemotingClient& remoting, const std::shared_ptr<DeadlineSend>& send);
  // A send the start queue started has ended (from its release, while it still holds its client).
  void startedEnded(TcpRemotingClient& remoting);

  // A thread's start batch (they nest): the starts it queues wake the pool together when the
  // outermost batch ends, not one by one.
  static void beginStartBatch();
  static void endStartBatch();

  static const int MAX_STARTERS = 4;
  static const int MAX_STARTED = 1024;
  // A starter writes what it started at least this often.
  static const int WRITE_EVERY = 32;

 private:
  typedef DeadlineSend::Deadline Deadline;
  // Shared with the pool tasks and timers that use it, which may outlive the producer.
  struct Starts {
    std::mutex mutex;
    std::deque<std::shared_ptr<DeadlineSend>> queue;  // guarded by mutex
    int starters = 0;                                 // pool tasks taking from queue; guarded by mutex
    int started = 0;       // sends taken from queue that have not ended; guarded by mutex
    bool sweepArmed = false;  // the queue's deadline timer is armed; guarded by mutex

    // With mutex held: claims the arming of the deadline timer for sends left waiting (false
    // when none waits or it is armed already) and sets earliest to their first deadline.
    bool claimSweepLocked(Deadline& earliest);
  };
  // Wakes what the queue needs: starters while it is not held back, its deadline timer (at the
  // earliest deadline waiting, notBefore at the soonest) while it is.
  static void kick(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting,
                   Deadline notBefore = Deadline::min());
  static void runStarts(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting);
  // The queue's deadline timer: ends the sends whose deadline passed in the queue.
  static void armSweep(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting, Deadline when);
  static void sweep(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting);

  std::mutex m_mutex;
  bool m_closed = false;
  std::map<const DeadlineSend*, std::shared_ptr<DeadlineSend>> m_sends;
  std::atomic<long> m_unended{0};
  std::shared_ptr<Starts> m_starts;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PRODUCER_DEADLINESEND_H_
