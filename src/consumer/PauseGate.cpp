#include "consumer/PauseGate.h"

#include <utility>

#include "consumer/PullRequest.h"

namespace ostrevia {

bool PauseGate::pause() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return !m_paused.exchange(true);
}

PauseGate::Parked PauseGate::resume() {
  Parked parked;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_paused.exchange(false)) {
    return parked;
  }
  parked.pulls.assign(m_pulls.begin(), m_pulls.end());
  m_pulls.clear();
  parked.consumes.swap(m_consumes);
  return parked;
}

void PauseGate::close() {
  std::set<PullRequest*> pulls;
  std::vector<std::function<void()>> consumes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    pulls.swap(m_pulls);
    consumes.swap(m_consumes);
  }
  // The closures go here, outside the lock: what they hold is freed with them.
}

bool PauseGate::parkPull(PullRequest* request) {
  if (!m_paused.load()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_paused.load()) {
    return false;
  }
  // Cleared before the request can be handed back: resume() starts a new chain only when it
  // can set the flag itself.
  request->removePullMsgEvent();
  if (!m_closed) {
    m_pulls.insert(request);
  }
  return true;
}

bool PauseGate::parkConsume(std::function<void()> again) {
  if (!m_paused.load()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_paused.load()) {
    return false;
  }
  if (!m_closed) {
    m_consumes.push_back(std::move(again));
  }
  return true;
}

size_t PauseGate::parkedPullCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pulls.size();
}

size_t PauseGate::parkedConsumeCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_consumes.size();
}

}  // namespace ostrevia
