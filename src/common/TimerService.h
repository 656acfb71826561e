// One thread and one event service for any number of periodic tasks, so that what is made per
// topic (or per anything) costs a timer, not a thread and its descriptors.
// Owns: the event service and its thread, named at construction; the thread ends when the
// last holder of the service lets go (every Task holds it). Tasks run on that thread, one at a
// time, in expiry order.
// Called from: any thread (schedule, cancel); the service's own thread runs the tasks.
// Each task's Entry::mutex (recursive) guards its timer and its cancelled flag and is held
// while the task runs, so cancel() waits for a run in progress.
// Locks: docs/THREADS.md, "Producer, client factory and client registry".
#ifndef OSTREVIA_COMMON_TIMERSERVICE_H_
#define OSTREVIA_COMMON_TIMERSERVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/ThreadUtil.h"

namespace ostrevia {

class TimerService : public std::enable_shared_from_this<TimerService> {
 private:
  struct Entry;

 public:
  // A scheduled periodic task. Its destructor cancels it.
  class Task {
   public:
    Task() = default;
    ~Task() { cancel(); }
    Task(Task&& other) noexcept = default;
    Task& operator=(Task&& other) noexcept;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Once it returns, the task never runs again; a run in progress on another thread ends
    // first. Then lets go of the service. Idempotent.
    void cancel();
    bool scheduled() const { return m_entry != nullptr; }

   private:
    friend class TimerService;
    Task(std::shared_ptr<TimerService> service, std::shared_ptr<Entry> entry)
        : m_service(std::move(service)), m_entry(std::move(entry)) {}
    // Released in this order by cancel(): the entry's timer goes before its service.
    std::shared_ptr<TimerService> m_service;
    std::shared_ptr<Entry> m_entry;
  };

  // Starts the thread, named threadName (at most 15 characters show).
  static std::shared_ptr<TimerService> create(const std::string& threadName);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs task on the service's thread after firstDelay, then every period at a fixed rate (each
  // expiry follows the previous one, however long the run took), until the Task is cancelled.
  // What task throws is logged and the schedule goes on.
  Task schedule(std::chrono::milliseconds firstDelay, std::chrono::milliseconds period, std::function<void()> task);

  // The service thread's id, so a caller can tell whether it runs inside a task.
  std::thread::id threadId() const { return m_threadId; }

 private:
  explicit TimerService(const std::string& threadName);
  static void arm(const std::shared_ptr<Entry>& entry);
  static void fire(const std::shared_ptr<Entry>& entry, bool aborted);

  IoServiceThreads m_service;
  std::thread::id m_threadId;
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_TIMERSERVICE_H_
