#include "RouteLookup.h"

namespace ostrevia {

std::string RouteLookup::join(const std::string& topic, Deadline deadline,
                              const std::function<void(std::string& failure)>& lookUp) {
  std::shared_ptr<InFlight> lookup;
  bool leader = false;
  {
    std::lock_guard<std::mutex> lock(m_inFlightMutex);
    std::shared_ptr<InFlight>& slot = m_inFlight[topic];
    if (!slot) {
      slot = std::make_shared<InFlight>();
      leader = true;
    }
    lookup = slot;
  }
  std::string why;
  if (leader) {
    // Its own scope: the waiters get why as it stands before it is returned.
    Finish finish{*this, topic, *lookup, why};
    lookUp(why);
  } else {
    // Someone else is asking for this topic: wait for that answer, up to our own deadline.
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (lookup->finished.wait_until(lock, deadline, [&lookup]() { return lookup->done; })) {
      why = lookup->failure;
    } else {
      why = "route lookup of topic " + topic + " not answered within the send's deadline";
    }
  }
  return why;
}

RouteLookup::Finish::~Finish() {
  {
    std::lock_guard<std::mutex> lock(owner.m_inFlightMutex);
    owner.m_inFlight.erase(topic);
  }
  {
    std::lock_guard<std::mutex> lock(lookup.mutex);
    lookup.done = true;
    lookup.failure = why.empty() ? "route lookup of topic " + topic + " failed" : why;
  }
  lookup.finished.notify_all();
}

}  // namespace ostrevia
