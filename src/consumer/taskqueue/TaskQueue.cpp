#include "consumer/taskqueue/TaskQueue.h"

#include <sys/prctl.h>

#include <algorithm>
#include <system_error>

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

taskBatchHandler::taskBatchHandler(int threadCount)
    : m_ioServiceWork(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
          boost::asio::make_work_guard(m_ioService))),
      m_stopped(false) {
  const int count = std::max(1, threadCount);
  try {
    m_threadpool.reserve(count);
    for (int i = 0; i < count; ++i) {
      m_threadpool.emplace_back([this] {
        // Each thread names itself: the creating thread keeps its own name.
        prctl(PR_SET_NAME, PULL_THREAD_NAME, 0, 0, 0);
        m_ioService.run();
      });
      m_threadIds.push_back(m_threadpool.back().get_id());
    }
  } catch (...) {
    stopIOService();
    throw;
  }
}

taskBatchHandler::~taskBatchHandler() {
  try {
    stopIOService();
  } catch (const std::exception& e) {
    LOG_ERROR("pull thread pool destroyed on one of its threads: %s", e.what());
  }
  for (std::thread& t : m_threadpool) {
    if (t.joinable()) {
      // Only the calling pull thread itself can be left here; it leaves the stopped service.
      t.detach();
    }
  }
}

void taskBatchHandler::OnEvent(const int64_t& sequence, const bool& /*endOfBatch*/, Task* event) {
  if (m_stopped.load(std::memory_order_acquire)) {
    return;
  }
  Task task(*event);
  const int64_t seq = sequence;
  boost::asio::post(m_ioService, [this, task = std::move(task), seq]() { runTaskEvent(task, seq); });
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

bool taskBatchHandler::isPoolThread() const {
  return std::find(m_threadIds.begin(), m_threadIds.end(), std::this_thread::get_id()) != m_threadIds.end();
}

void taskBatchHandler::stopIOService() {
  if (!m_stopped.exchange(true)) {
    m_ioServiceWork.reset();
    m_ioService.stop();
  }
  if (isPoolThread()) {
    // Joining would wait for this very job; the closer on another thread (or the destructor)
    // joins the pool instead.
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "pull thread cannot join itself");
  }
  std::lock_guard<std::mutex> lock(m_stopMutex);
  for (std::thread& t : m_threadpool) {
    if (t.joinable()) {
      t.join();
    }
  }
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
