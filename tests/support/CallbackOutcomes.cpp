#include "CallbackOutcomes.h"

#include "ExceptionText.h"

namespace ostrevia {
namespace test {

// Each record notifies under the lock: a test may destroy the outcomes as soon as its wait
// sees the change, so nothing of this object may be touched after the lock is released.
void CallbackOutcomes::recordSuccess(const SendResult& result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_successes;
  m_result = result;
  m_changed.notify_all();
}

void CallbackOutcomes::recordFailure(const MQException& e) {
  Failure failure;
  failure.text = messageText(e);
  failure.code = e.GetError();
  failure.file = e.GetFile();
  failure.clientException = dynamic_cast<const MQClientException*>(&e) != nullptr;
  failure.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_failures;
  m_failure = failure;
  m_changed.notify_all();
}

void CallbackOutcomes::recordDestroyed() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_destroyed = true;
  m_changed.notify_all();
}

bool CallbackOutcomes::waitFor(int count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, bound, [&] { return m_successes + m_failures >= count; });
}

int CallbackOutcomes::successes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_successes;
}

int CallbackOutcomes::failures() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failures;
}

int CallbackOutcomes::outcomes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_successes + m_failures;
}

bool CallbackOutcomes::destroyed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_destroyed;
}

SendResult CallbackOutcomes::result() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_result;
}

CallbackOutcomes::Failure CallbackOutcomes::failure() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failure;
}

}  // namespace test
}  // namespace ostrevia
