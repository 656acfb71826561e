#include "consumer/InFlightPulls.h"

#include <set>

#include "MQClientManager.h"

namespace ostrevia {

namespace {

// Retired objects still waiting for their completions. At process exit the client registry
// may destroy a factory with unanswered pulls, whose completions then never come; this keeps
// what they would have freed reachable instead of lost. Never destroyed, like the registry.
std::mutex& retiredMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::set<InFlightPulls*>& retiredSet() {
  static std::set<InFlightPulls*>* retired = new std::set<InFlightPulls*>();
  return *retired;
}

}  // namespace

InFlightPulls::InFlightPulls() : m_inFlight(0), m_active(0), m_closed(false), m_retired(false) {}

InFlightPulls::~InFlightPulls() {}

void InFlightPulls::begin() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_inFlight;
}

void InFlightPulls::end() {
  bool free = false;
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inFlight > 0) {
      --m_inFlight;
    }
    if (m_inFlight == 0 && m_releaseFactory) {
      release.swap(m_releaseFactory);
    }
    free = finishedLocked();
  }
  if (release) {
    // This runs on a thread of the factory, which a release that destroys it would join.
    MQClientManager::getInstance()->releaseOnOwnThread(std::move(release));
  }
  if (free) {
    destroy();
  }
}

void InFlightPulls::holdFactory(std::function<void()> release) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inFlight > 0) {
      m_releaseFactory = std::move(release);
      return;
    }
  }
  release();
}

bool InFlightPulls::enter() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_closed) {
    return false;
  }
  ++m_active;
  return true;
}

void InFlightPulls::leave() {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_active;
  m_inside.notify_all();
}

void InFlightPulls::close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_closed = true;
  m_inside.wait(lock, [this]() { return m_active == 0; });
}

bool InFlightPulls::isClosed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

void InFlightPulls::abandon() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inFlight = 0;
}

void InFlightPulls::retire(std::vector<std::function<void()>> deleters) {
  {
    std::lock_guard<std::mutex> lock(retiredMutex());
    retiredSet().insert(this);
  }
  bool free = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_retired = true;
    m_deleters.swap(deleters);
    free = finishedLocked();
  }
  if (free) {
    destroy();
  }
}

int InFlightPulls::inFlight() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_inFlight;
}

bool InFlightPulls::finishedLocked() const { return m_retired && m_inFlight == 0 && m_active == 0; }

void InFlightPulls::destroy() {
  // Only one thread gets here: retired with nothing in flight, and no begin() follows retire().
  for (auto& deleter : m_deleters) {
    deleter();
  }
  {
    std::lock_guard<std::mutex> lock(retiredMutex());
    retiredSet().erase(this);
  }
  delete this;
}

}  // namespace ostrevia
