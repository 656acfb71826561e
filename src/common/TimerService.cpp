#include "common/TimerService.h"

#include <exception>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "log/Logging.h"

namespace ostrevia {

// One periodic task. Every pending wait holds the entry, so it outlives its last wait whatever
// the Task does; the timer is touched only under m_mutex.
struct TimerService::Entry {
  Entry(boost::asio::io_context& service, std::chrono::milliseconds every, std::function<void()> fn)
      : timer(service), period(every), task(std::move(fn)) {}

  // Recursive, so a task may cancel itself from its own run.
  std::recursive_mutex mutex;
  boost::asio::steady_timer timer;
  const std::chrono::milliseconds period;
  const std::function<void()> task;
  bool cancelled = false;
};

std::shared_ptr<TimerService> TimerService::create(const std::string& threadName) {
  return std::shared_ptr<TimerService>(new TimerService(threadName));
}

TimerService::TimerService(const std::string& threadName) {
  m_threadId = m_service.startThread(threadName, [this]() {
    // run() returns once the destructor dropped the work guard and the cancelled waits have
    // run out; a handler that threw (its task is guarded, so only re-arming can) is logged and
    // the other timers go on.
    for (;;) {
      try {
        m_service.service().run();
        return;
      } catch (const std::exception& e) {
        LOG_ERROR("timer service task failed:%s", e.what());
      }
    }
  });
}

TimerService::~TimerService() {
  // Every Task holds the service, so by now each is cancelled and only their aborted waits
  // may be queued: they run (and free their entries) before run() returns, while the service
  // still exists.
  m_service.release();
  // Joining from its own thread (a task let go of the last hold) is refused as join() would.
  m_service.join(IoServiceThreads::SelfJoin::REFUSE);
}

TimerService::Task TimerService::schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period,
                                          std::function<void()> task) {
  std::shared_ptr<Entry> entry = std::make_shared<Entry>(m_service.service(), period, std::move(task));
  {
    std::lock_guard<std::recursive_mutex> lock(entry->mutex);
    entry->timer.expires_after(firstDelay);
    arm(entry);
  }
  return Task(shared_from_this(), entry);
}

// Called with entry->mutex held.
void TimerService::arm(const std::shared_ptr<Entry>& entry) {
  entry->timer.async_wait([entry](const boost::system::error_code& ec) { fire(entry, static_cast<bool>(ec)); });
}

void TimerService::fire(const std::shared_ptr<Entry>& entry, bool aborted) {
  std::lock_guard<std::recursive_mutex> lock(entry->mutex);
  if (aborted || entry->cancelled) {
    return;
  }
  try {
    entry->task();
  } catch (const std::exception& e) {
    LOG_ERROR("timer task failed:%s", e.what());
  } catch (...) {
    LOG_ERROR("timer task failed with an unknown exception");
  }
  if (entry->cancelled) {
    return;  // cancelled by its own run
  }
  entry->timer.expires_at(entry->timer.expiry() + entry->period);
  arm(entry);
}

TimerService::Task& TimerService::Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    cancel();
    m_service = std::move(other.m_service);
    m_entry = std::move(other.m_entry);
  }
  return *this;
}

void TimerService::Task::cancel() {
  if (m_entry) {
    // Waits for a run in progress: afterwards nothing the task refers to is used any more.
    std::lock_guard<std::recursive_mutex> lock(m_entry->mutex);
    m_entry->cancelled = true;
    m_entry->timer.cancel();
  }
  m_entry.reset();
  m_service.reset();
}

}  // namespace ostrevia
