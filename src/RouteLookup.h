// Joins concurrent route lookups of one topic: the first caller that misses a topic leads and
// runs the lookup, the others that miss it meanwhile wait for its end instead of asking the
// name servers one after another, each no longer than its own deadline.
// Owns: the table of lookups under way, one per topic.
// Called from: the sending threads (through MQClientFactory::tryToFindTopicPublishInfo) and,
// without waiting, the deadline sends (through MQClientFactory::findTopicPublishInfoNoWait):
// those join a lookup by a handler that its end calls.
// m_inFlightMutex guards m_inFlight; each lookup's mutex guards its end and failure text.
// Locks: docs/THREADS.md, "Producer, client factory and client registry".
#ifndef OSTREVIA_ROUTELOOKUP_H_
#define OSTREVIA_ROUTELOOKUP_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrevia {

class RouteLookup {
 public:
  typedef std::chrono::steady_clock::time_point Deadline;

  RouteLookup() = default;
  RouteLookup(const RouteLookup&) = delete;
  RouteLookup& operator=(const RouteLookup&) = delete;

  // Runs lookUp(failure) for topic when no lookup of it is under way, else waits for that one
  // until deadline. Returns why the lookup may have given nothing: the leader's own failure
  // text (empty when it said nothing), or for a waiter the leader's text or that the lookup
  // did not end by the deadline. However the leader's lookup ends, even by an exception
  // (which passes on to the leader's caller), the waiters are let go and the next miss starts
  // a new lookup.
  std::string join(const std::string& topic, Deadline deadline,
                   const std::function<void(std::string& failure)>& lookUp);

  // Ends a lookup that joinAsync started; call it exactly once, on any thread.
  typedef std::function<void(const std::string& failure)> Finish;
  // Without waiting: when no lookup of topic is under way, start(finish) runs at once on the
  // calling thread and leads one, which ends when it calls finish. done(failure) runs once when
  // the lookup this caller leads or joined ends, on the thread that ends it (for a lookup led by
  // join, its leader's thread), with what join would return to a waiter. Never waits.
  void joinAsync(const std::string& topic, const std::function<void(Finish finish)>& start,
                 std::function<void(const std::string& failure)> done);

 private:
  // One lookup under way; its leader fills it in and wakes the others.
  struct InFlight {
    std::mutex mutex;  // guards done, failure and handlers
    std::condition_variable finished;
    bool done = false;
    std::string failure;
    std::vector<std::function<void(const std::string&)>> handlers;  // joined without waiting
  };
  // The leader's end of a lookup, when it leaves scope.
  struct LeaderEnd {
    RouteLookup& owner;
    const std::string& topic;
    const std::shared_ptr<InFlight>& lookup;
    const std::string& why;
    ~LeaderEnd();
  };
  // Takes the lookup out of the table, wakes its waiters and calls its handlers.
  void end(const std::string& topic, const std::shared_ptr<InFlight>& lookup, const std::string& why);
  // The topic's lookup under way, made (and *leader set) when there is none; the caller holds
  // m_inFlightMutex.
  std::shared_ptr<InFlight> inFlightLocked(const std::string& topic, bool* leader);

  std::mutex m_inFlightMutex;  // guards m_inFlight
  std::map<std::string, std::shared_ptr<InFlight>> m_inFlight;
};

}  // namespace ostrevia

#endif  // OSTREVIA_ROUTELOOKUP_H_
