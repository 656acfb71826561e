// One of the client factory's two timer threads ("ScheduledTask", "ConsumerTimer"): an event
// service, the one thread that runs it, and the timers of its periodic tasks.
// Owns: the service, its timers and the thread. Tasks run on that thread one after another;
// what a task throws is logged and its schedule goes on, so no task ends the thread.
// Called from: the owner's threads (arm, start, stop; post from any thread) and the thread
// itself (the tasks, which re-arm their timers).
// Locks: none of its own; the owner's mutex given at construction (m_handleMutex) guards the
// thread handle. docs/THREADS.md, "Producer, client factory and client registry".
#ifndef OSTREVIA_FACTORYTIMERTHREAD_H_
#define OSTREVIA_FACTORYTIMERTHREAD_H_

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ostrevia {

class FactoryTimerThread {
 public:
  explicit FactoryTimerThread(std::mutex& handleMutex) : m_handleMutex(handleMutex) {}
  FactoryTimerThread(const FactoryTimerThread&) = delete;
  FactoryTimerThread& operator=(const FactoryTimerThread&) = delete;

  // Runs task after firstDelayMs, then every periodMs at a fixed rate, until the service stops
  // or runWhile (when given) says false at an expiry. What task throws is logged under name.
  // Arm before start(): the timers are made here.
  void armPeriodic(int firstDelayMs, int periodMs, const char* name, std::function<void()> task,
                   std::function<bool()> runWhile = std::function<bool()>());
  // Runs task delayMs after arming, then delayMs after each run ended (fixed delay).
  void armFixedDelay(int delayMs, const char* name, std::function<void()> task);
  // Queues task to run on the thread in order with the timers (once started; never once
  // stopped). Any thread.
  void post(std::function<void()> task);

  // With the handle mutex held: starts the thread named threadName, which runs onStart, the
  // service until it is stopped, then onStop.
  void start(const char* threadName, std::function<void()> onStart,
             std::function<void()> onStop = std::function<void()>());
  // Stops the service and joins the thread; idempotent. Never from the thread itself.
  void stopAndJoin();

  // Runs one task; a task that throws is logged under name so its caller goes on.
  static void runGuarded(const char* name, const std::function<void()>& task);

 private:
  void waitPeriodic(boost::asio::steady_timer& timer, int periodMs, const char* name, std::function<void()> task,
                    std::function<bool()> runWhile);
  void waitFixedDelay(boost::asio::steady_timer& timer, int delayMs, const char* name, std::function<void()> task);
  void runService();

  std::mutex& m_handleMutex;  // the owner's; guards m_thread
  boost::asio::io_context m_service;
  std::list<boost::asio::steady_timer> m_timers;  // stable addresses for their handlers; destroyed before m_service
  std::thread m_thread;
};

}  // namespace ostrevia

#endif  // OSTREVIA_FACTORYTIMERTHREAD_H_
