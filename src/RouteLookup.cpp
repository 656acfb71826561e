#include "RouteLookup.h"

#include <exception>

#include "log/Logging.h"

namespace ostrevia {

std::shared_ptr<RouteLookup::InFlight> RouteLookup::inFlightLocked(const std::string& topic, bool* leader) {
  std::shared_ptr<InFlight>& slot = m_inFlight[topic];
  if (!slot) {
    slot = std::make_shared<InFlight>();
    *leader = true;
  }
  return slot;
}

std::string RouteLookup::join(const std::string& topic, Deadline deadline,
                              const std::function<void(std::string& failure)>& lookUp) {
  std::shared_ptr<InFlight> lookup;
  bool leader = false;
  {
    std::lock_guard<std::mutex> lock(m_inFlightMutex);
    lookup = inFlightLocked(topic, &leader);
  }
  std::string why;
  if (leader) {
    // Its own scope: the waiters get why as it stands before it is returned.
    LeaderEnd finish{*this, topic, lookup, why};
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

void RouteLookup::joinAsync(const std::string& topic, const std::function<void(Finish finish)>& start,
                            std::function<void(const std::string& failure)> done) {
  std::shared_ptr<InFlight> lookup;
  bool leader = false;
  {
    std::lock_guard<std::mutex> lock(m_inFlightMutex);
    lookup = inFlightLocked(topic, &leader);
    // Added while the lookup is in the table: its end, which takes it out first, sees it.
    std::lock_guard<std::mutex> lookupLock(lookup->mutex);
    lookup->handlers.push_back(std::move(done));
  }
  if (!leader) {
    return;
  }
  try {
    start([this, topic, lookup](const std::string& why) { end(topic, lookup, why); });
  } catch (const std::exception& e) {
    end(topic, lookup, std::string("route lookup of topic ") + topic + " failed: " + e.what());
  }
}

void RouteLookup::end(const std::string& topic, const std::shared_ptr<InFlight>& lookup, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(m_inFlightMutex);
    auto it = m_inFlight.find(topic);
    if (it != m_inFlight.end() && it->second == lookup) {
      m_inFlight.erase(it);
    }
  }
  std::vector<std::function<void(const std::string&)>> handlers;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (lookup->done) {
      return;  // ended before: once only
    }
    lookup->done = true;
    lookup->failure = why.empty() ? "route lookup of topic " + topic + " failed" : why;
    failure = lookup->failure;
    handlers.swap(lookup->handlers);
  }
  lookup->finished.notify_all();
  for (auto& handler : handlers) {
    try {
      handler(failure);
    } catch (const std::exception& e) {
      LOG_ERROR("route lookup handler of topic %s failed: %s", topic.c_str(), e.what());
    } catch (...) {
      LOG_ERROR("route lookup handler of topic %s failed", topic.c_str());
    }
  }
}

RouteLookup::LeaderEnd::~LeaderEnd() { owner.end(topic, lookup, why); }

}  // namespace ostrevia
