// The push consumer's pull task queue. Any thread produces tasks into a ring of 1024 slots;
// one dispatcher thread (the consumer's pull task thread, in run()) follows the ring and posts
// a copy of each task to a pool of "PullMsgTP" threads, which run them: tasks start in the
// order they were produced, as many at once as there are pull threads.
// Owns: the ring machinery (disruptorLFQ) with the pool threads.
// Threads: producers (rebalance, pull threads, remoting callbacks, the delayed-pull thread),
// the dispatcher, the pool, and the thread that closes the queue. m_publishLock serialises
// producers (the ring's claims are single-threaded); m_stopMutex serialises the closers' join
// of the pool. The status flag is atomic. Locks: docs/THREADS.md, "Push consumer".
// close() is final: no task starts after it returns, it wakes the dispatcher (run() returns
// promptly) and joins the pool after the running tasks have finished; produce() after close
// drops the task.
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_TASKQUEUE_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_TASKQUEUE_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ThreadUtil.h"
#include "consumer/taskqueue/BatchEventProcessor.h"
#include "consumer/taskqueue/RingBuffer.h"
#include "consumer/taskqueue/Sequence.h"
#include "consumer/taskqueue/SequenceBarrier.h"
#include "consumer/taskqueue/Task.h"

namespace ostrevia {

class ITaskQueue {
 public:
  virtual ~ITaskQueue() {}
  virtual void close() = 0;
  virtual void produce(const Task& task) = 0;
  virtual void run() = 0;
  virtual bool bTaskQueueStatusOK() = 0;
};

// Fills the ring's slots before their first use with tasks that do nothing.
class taskEventFactory : public EventFactoryInterface<Task> {
 public:
  Task* NewInstance(const int& size) const override;
};

// The pool: an I/O service whose run loop the pull threads share, kept alive by a work guard.
class taskBatchHandler : public EventHandlerInterface<Task> {
 public:
  // Starts threadCount (at least 1) threads named "PullMsgTP".
  explicit taskBatchHandler(int threadCount);
  ~taskBatchHandler() override;
  taskBatchHandler(const taskBatchHandler&) = delete;
  taskBatchHandler& operator=(const taskBatchHandler&) = delete;

  // Posts a copy of the slot's task and returns at once; nothing is posted once stopped.
  void OnEvent(const int64_t& sequence, const bool& endOfBatch, Task* event) override;
  void OnStart() override {}
  void OnShutdown() override {}

  // Runs one task on a pull thread; an exception it raises is logged, never passed on.
  void runTaskEvent(const Task& task, int64_t sequence);
  // Stops the service (posted jobs not yet started never run) and joins every pull thread,
  // which waits for the running jobs. Idempotent. Raises std::system_error
  // (resource_deadlock_would_occur) when called on a pull thread, and joins none.
  void stopIOService();
  int threadCount() const { return static_cast<int>(m_threadpool.startedThreads()); }

 private:
  IoServiceThreads m_threadpool;  // the service the pull threads run, and the threads
  std::atomic<bool> m_stopped;
  std::mutex m_stopMutex;  // a second closer waits until the first has joined the pool
};

class taskEventTranslator : public EventTranslatorInterface<Task> {
 public:
  explicit taskEventTranslator(const Task* event) : m_taskEvent(event) {}
  // Replaces the slot's impl by a fork of the produced task's.
  Task* TranslateTo(const int64_t& sequence, Task* event) override;

 private:
  const Task* m_taskEvent;  // not owned
};

// Logs a failure of the dispatcher to hand a slot on.
class taskExceptionHandler : public ExceptionHandlerInterface<Task> {
 public:
  void Handle(const std::exception& exception, const int64_t& sequence, Task* event) override;
};

// The ring machinery, built and destroyed together.
class disruptorLFQ {
 public:
  static const int RING_SIZE = 1024;

  explicit disruptorLFQ(int threadCount);
  virtual ~disruptorLFQ();
  disruptorLFQ(const disruptorLFQ&) = delete;
  disruptorLFQ& operator=(const disruptorLFQ&) = delete;

  taskEventFactory* m_task_factory;                // owned
  taskBatchHandler* m_task_handler;                // owned
  taskExceptionHandler* m_task_exception_handler;  // owned
  std::vector<Sequence*>* m_dependents;            // owned; always empty
  RingBuffer<Task>* m_ring_buffer;                 // owned
  ProcessingSequenceBarrier* m_barrier;            // owned
  BatchEventProcessor<Task>* m_processor;          // owned
  EventPublisher<Task>* m_publisher;               // owned
  std::vector<Sequence*>* m_gating_sequences;      // owned; the dispatcher's sequence

 private:
  // Deletes the parts in the reverse order of the fields; safe on a partly built ring.
  void destroy();
};

class TaskQueue : public ITaskQueue {
 public:
  // A threadCount below 1 is raised to 1 (with a warning): tasks would never run otherwise.
  explicit TaskQueue(int threadCount);
  ~TaskQueue() override;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Idempotent; see the header comment.
  void close() override;
  // Queues a copy of task; waits (yielding, holding m_publishLock) while 1024 tasks are
  // not yet handed on. Drops the task when the queue is closed, also while waiting.
  void produce(const Task& task) override;
  // The dispatcher loop; returns only after close().
  void run() override;
  bool bTaskQueueStatusOK() override { return m_flag.load(std::memory_order_acquire); }

  int threadCount() const { return m_disruptorLFQ->m_task_handler->threadCount(); }
  // The last sequence the dispatcher has handed on (-1 before the first).
  int64_t dispatchedSequence() const { return m_disruptorLFQ->m_processor->GetSequence()->sequence(); }

 private:
  std::atomic<bool> m_flag;      // true from construction until close()
  disruptorLFQ* m_disruptorLFQ;  // owned
  std::mutex m_publishLock;      // serialises producers
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_TASKQUEUE_H_
