// The task queue's dispatcher: follows the ring's cursor and hands every published slot, in
// sequence order, to its event handler; its own sequence (read by producers, release/acquire)
// says how far it has handed slots on, so producers know which slots they may reuse.
// Run() is called on one thread (the consumer's pull task thread); Halt() on any thread ends
// it: Halt is final, so a Run() that starts after it returns at once.
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_BATCHEVENTPROCESSOR_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_BATCHEVENTPROCESSOR_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "consumer/taskqueue/RingBuffer.h"
#include "consumer/taskqueue/Sequence.h"
#include "consumer/taskqueue/SequenceBarrier.h"

namespace ostrevia {

template <typename T>
class EventHandlerInterface {
 public:
  virtual ~EventHandlerInterface() {}
  virtual void OnEvent(const int64_t& sequence, const bool& endOfBatch, T* event) = 0;
  virtual void OnStart() = 0;
  virtual void OnShutdown() = 0;
};

template <typename T>
class ExceptionHandlerInterface {
 public:
  virtual ~ExceptionHandlerInterface() {}
  virtual void Handle(const std::exception& exception, const int64_t& sequence, T* event) = 0;
};

template <typename T>
class EventProcessorInterface {
 public:
  virtual ~EventProcessorInterface() {}
  virtual Sequence* GetSequence() = 0;
  virtual void Halt() = 0;
  virtual void Run() = 0;
};

template <typename T>
class BatchEventProcessor : public EventProcessorInterface<T> {
 public:
  // Time-out of one wait for the cursor: an idle dispatcher wakes this often, microseconds.
  static const int64_t WAIT_TIMEOUT_MICROS = 300000;

  // None of the four is owned.
  BatchEventProcessor(RingBuffer<T>* ringBuffer, SequenceBarrierInterface* barrier,
                      EventHandlerInterface<T>* handler, ExceptionHandlerInterface<T>* exceptionHandler)
      : m_running(false),
        m_halted(false),
        m_ringBuffer(ringBuffer),
        m_barrier(barrier),
        m_handler(handler),
        m_exceptionHandler(exceptionHandler) {}
  BatchEventProcessor(const BatchEventProcessor&) = delete;
  BatchEventProcessor& operator=(const BatchEventProcessor&) = delete;

  Sequence* GetSequence() override { return &m_sequence; }

  void Halt() override {
    m_halted.store(true, std::memory_order_release);
    m_running.store(false, std::memory_order_release);
    m_barrier->Alert();
  }

  bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

  void Run() override {
    if (m_running.exchange(true)) {
      std::printf("Thread is already running\r\n");
    }
    if (m_halted.load(std::memory_order_acquire)) {
      m_running.store(false, std::memory_order_release);
      return;
    }
    m_barrier->ClearAlert();
    // A Halt between the check above and ClearAlert must not be lost.
    if (m_halted.load(std::memory_order_acquire)) {
      m_running.store(false, std::memory_order_release);
      return;
    }
    m_handler->OnStart();

    int64_t next = m_sequence.sequence() + 1;
    while (true) {
      try {
        const int64_t available = m_barrier->WaitFor(next, WAIT_TIMEOUT_MICROS);
        if (available >= next) {
          for (; next <= available; ++next) {
            m_handler->OnEvent(next, next == available, m_ringBuffer->Get(next));
          }
          // Producers may reuse the batch's slots only once all of it has been handed on.
          m_sequence.set_sequence(available);
        }
      } catch (const AlertException&) {
        if (!m_running.load(std::memory_order_acquire) || m_halted.load(std::memory_order_acquire)) {
          break;
        }
      } catch (const std::exception& e) {
        // The slot counts as handed on: its task is lost, the ring goes on.
        m_exceptionHandler->Handle(e, next, m_ringBuffer->Get(next));
        m_sequence.set_sequence(next);
        ++next;
      }
    }
    m_handler->OnShutdown();
    m_running.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> m_running;
  std::atomic<bool> m_halted;  // set by Halt, never cleared: a queue is never reopened
  Sequence m_sequence;         // the last slot handed on
  RingBuffer<T>* m_ringBuffer;
  SequenceBarrierInterface* m_barrier;
  EventHandlerInterface<T>* m_handler;
  ExceptionHandlerInterface<T>* m_exceptionHandler;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_BATCHEVENTPROCESSOR_H_
