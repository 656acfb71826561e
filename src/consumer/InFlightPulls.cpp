#include "consumer/InFlightPulls.h"

namespace ostrevia {

InFlightPulls::InFlightPulls() : m_inFlight(0), m_active(0), m_closed(false), m_retired(false) {}

InFlightPulls::~InFlightPulls() {}

void InFlightPulls::begin() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_inFlight;
}

void InFlightPulls::end() {
  bool free = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inFlight > 0) {
      --m_inFlight;
    }
    free = finishedLocked();
  }
  if (free) {
    destroy();
  }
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
  delete this;
}

}  // namespace ostrevia
