#include "consumer/taskqueue/TaskQueue.h"

#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>

#include "log/Logging.h"

namespace ostrevia {

namespace {

const char* const PULL_THREAD_NAME = "PullMsgTP";

}  // namespace

Task* taskEventFactory::NewInstance(const int& size) const {
  Task* tasks = new Task[size];
  for (int i = 0; i < size; ++i) {
    tasks[i] = Task(&Task::dumy, nullptr);
  }
  return tasks;
}

taskBatchHandler::taskBatchHandler(int threadCount) : m_stopped(false) {
  // Each thread names itself: the creating thread keeps its own name. Should a thread fail to
  // start, the pool's destructor stops and joins the ones that did.
  m_threadpool.startPool(PULL_THREAD_NAME, threadCount);
}

taskBatchHandler::~taskBatchHandler() {
  try {
    stopIOService();
  } catch (const std::exception& e) {
    // The pool's destructor joins the other threads and detaches this one, which then leaves
    // the stopped service.
    LOG_ERROR("pull thread pool destroyed on one of its threads: %s", e.what());
  }
}

void taskBatchHandler::OnEvent(const int64_t& sequence, const bool& /*endOfBatch*/, Task* event) {
  if (m_stopped.load(std::memory_order_acquire)) {
    return;
  }
  Task task(*event);
  const int64_t seq = sequence;
  boost::asio::post(m_threadpool.service(), [this, task = std::move(task), seq]() { runTaskEvent(task, seq); });
}

void taskBatchHandler::runTaskEvent(const Task& task, int64_t sequence) {
  // A task that throws must not end its pull thread (and with it the process).
  try {
    task.run();
  } catch (const std::exception& e) {
    LOG_ERROR("pull task of sequence %lld raised: %s", static_cast<long long>(sequence), e.what());
  } catch (...) {
    LOG_ERROR("pull task of sequence %lld raised an unknown exception", static_cast<long long>(sequence));
  }
}

void taskBatchHandler::stopIOService() {
  if (!m_stopped.exchange(true)) {
    m_threadpool.stop();
  }
  if (m_threadpool.isPoolThread()) {
    // Joining would wait for this very job; the closer on another thread (or the destructor)
    // joins the pool instead.
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "pull thread cannot join itself");
  }
  std::lock_guard<std::mutex> lock(m_stopMutex);
  m_threadpool.join();
}

Task* taskEventTranslator::TranslateTo(const int64_t& /*sequence*/, Task* event) {
  event->assignFork(*m_taskEvent);
  return event;
}

void taskExceptionHandler::Handle(const std::exception& exception, const int64_t& sequence, Task* /*event*/) {
  LOG_ERROR("pull task of sequence %lld could not be handed on, dropped: %s", static_cast<long long>(sequence),
            exception.what());
}

disruptorLFQ::disruptorLFQ(int threadCount)
    : m_task_factory(nullptr),
      m_task_handler(nullptr),
      m_task_exception_handler(nullptr),
      m_dependents(nullptr),
      m_ring_buffer(nullptr),
      m_barrier(nullptr),
      m_processor(nullptr),
      m_publisher(nullptr),
      m_gating_sequences(nullptr) {
  try {
    m_task_factory = new taskEventFactory();
    m_ring_buffer = new RingBuffer<Task>(*m_task_factory, RING_SIZE, kSingleThreadedStrategy, kBlockingStrategy);
    m_dependents = new std::vector<Sequence*>();
    m_barrier = m_ring_buffer->NewBarrier(*m_dependents);
    m_task_handler = new taskBatchHandler(threadCount);
    m_task_exception_handler = new taskExceptionHandler();
    m_processor = new BatchEventProcessor<Task>(m_ring_buffer, m_barrier, m_task_handler, m_task_exception_handler);
    m_gating_sequences = new std::vector<Sequence*>(1, m_processor->GetSequence());
    m_ring_buffer->set_gating_sequences(*m_gating_sequences);
    m_publisher = new EventPublisher<Task>(m_ring_buffer);
  } catch (...) {
    destroy();
    throw;
  }
}

disruptorLFQ::~disruptorLFQ() { destroy(); }

void disruptorLFQ::destroy() {
  delete m_gating_sequences;
  m_gating_sequences = nullptr;
  delete m_publisher;
  m_publisher = nullptr;
  delete m_processor;
  m_processor = nullptr;
  delete m_barrier;
  m_barrier = nullptr;
  delete m_ring_buffer;
  m_ring_buffer = nullptr;
  delete m_dependents;
  m_dependents = nullptr;
  delete m_task_exception_handler;
  m_task_exception_handler = nullptr;
  // Stops and joins the pull threads; jobs not run are dropped with the service.
  delete m_task_handler;
  m_task_handler = nullptr;
  delete m_task_factory;
  m_task_factory = nullptr;
}

namespace {

int checkedThreadCount(int threadCount) {
  if (threadCount < 1) {
    LOG_WARN("pull thread count %d is below 1, using 1", threadCount);
    return 1;
  }
  return threadCount;
}

}  // namespace

TaskQueue::TaskQueue(int threadCount) : m_flag(true), m_disruptorLFQ(new disruptorLFQ(checkedThreadCount(threadCount))) {}

TaskQueue::~TaskQueue() {
  try {
    close();
  } catch (const std::exception& e) {
    LOG_ERROR("closing the pull task queue failed: %s", e.what());
  }
  delete m_disruptorLFQ;
}

void TaskQueue::close() {
  m_flag.store(false, std::memory_order_release);
  // Halt first, so the dispatcher wakes now and stops handing tasks to the pool.
  m_disruptorLFQ->m_processor->Halt();
  m_disruptorLFQ->m_task_handler->stopIOService();
}

void TaskQueue::produce(const Task& task) {
  if (!bTaskQueueStatusOK()) {
    LOG_WARN("pull task queue is closed, task dropped");
    return;
  }
  std::lock_guard<std::mutex> lock(m_publishLock);
  RingBuffer<Task>* ring = m_disruptorLFQ->m_ring_buffer;
  // Wait here rather than in the claim, so that a close ends the wait.
  while (!ring->HasAvalaibleCapacity()) {
    if (!bTaskQueueStatusOK()) {
      LOG_WARN("pull task queue closed while waiting for a free slot, task dropped");
      return;
    }
    std::this_thread::yield();
  }
  taskEventTranslator translator(&task);
  m_disruptorLFQ->m_publisher->PublishEvent(&translator);
}

void TaskQueue::run() {
  do {
    m_disruptorLFQ->m_processor->Run();
  } while (bTaskQueueStatusOK());
}

}  // namespace ostrevia
