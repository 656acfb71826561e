#include "FactoryTimerThread.h"

#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

#include "common/ThreadUtil.h"
#include "log/Logging.h"

namespace ostrevia {

void FactoryTimerThread::runGuarded(const char* name, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    LOG_ERROR("%s failed:%s", name, e.what());
  } catch (...) {
    LOG_ERROR("%s failed with an unknown exception", name);
  }
  // The signing of a task's requests leaves OpenSSL's per-thread error state on this thread;
  // it is freed here, not at the thread's end, because a factory stopped at process exit ends
  // its timer thread after OpenSSL's own exit handler, which no longer frees it then.
  OPENSSL_thread_stop();
}

void FactoryTimerThread::armPeriodic(int firstDelayMs, int periodMs, const char* name, std::function<void()> task,
                                     std::function<bool()> runWhile) {
  m_timers.emplace_back(m_service);
  boost::asio::steady_timer& timer = m_timers.back();
  timer.expires_after(std::chrono::milliseconds(firstDelayMs));
  waitPeriodic(timer, periodMs, name, std::move(task), std::move(runWhile));
}

void FactoryTimerThread::waitPeriodic(boost::asio::steady_timer& timer, int periodMs, const char* name,
                                      std::function<void()> task, std::function<bool()> runWhile) {
  timer.async_wait([this, &timer, periodMs, name, task, runWhile](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    if (runWhile && !runWhile()) {
      return;
    }
    runGuarded(name, task);
    // Fixed rate: the next expiry follows the last one, however long the task took.
    timer.expires_at(timer.expiry() + std::chrono::milliseconds(periodMs));
    waitPeriodic(timer, periodMs, name, task, runWhile);
  });
}

void FactoryTimerThread::armFixedDelay(int delayMs, const char* name, std::function<void()> task) {
  m_timers.emplace_back(m_service);
  waitFixedDelay(m_timers.back(), delayMs, name, std::move(task));
}

void FactoryTimerThread::waitFixedDelay(boost::asio::steady_timer& timer, int delayMs, const char* name,
                                        std::function<void()> task) {
  timer.expires_after(std::chrono::milliseconds(delayMs));
  timer.async_wait([this, &timer, delayMs, name, task](const boost::system::error_code& ec) {
    if (ec) {
      return;
    }
    runGuarded(name, task);
    waitFixedDelay(timer, delayMs, name, task);
  });
}

void FactoryTimerThread::post(std::function<void()> task) { boost::asio::post(m_service, std::move(task)); }

void FactoryTimerThread::start(const char* threadName, std::function<void()> onStart, std::function<void()> onStop) {
  m_thread = startNamedThread(threadName, [this, onStart, onStop]() {
    if (onStart) {
      onStart();
    }
    runService();
    if (onStop) {
      onStop();
    }
  });
}

// Runs the service until it is stopped. run() also returns when a handler threw (its tasks
// are guarded, so only re-arming its timer can): run() resumes with the other timers, and
// the loop cannot spin, as a handler that threw has left its timer unarmed and the service
// stops by itself once no timer is armed.
void FactoryTimerThread::runService() {
  while (!m_service.stopped()) {
    try {
      m_service.run();
    } catch (const std::exception& e) {
      LOG_ERROR("timer service task failed:%s", e.what());
    }
  }
}

void FactoryTimerThread::stopAndJoin() {
  // Takes the handle under the mutex that guards it, then stops the service and joins the
  // thread without that mutex, which the thread's tasks may take.
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_handleMutex);
    thread.swap(m_thread);
  }
  m_service.stop();
  if (thread.joinable()) {
    thread.join();
  }
}

}  // namespace ostrevia
