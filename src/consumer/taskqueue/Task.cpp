/*
 * Runs a task's callable and keeps it under a single owner: copying forks the callable, moving
 * hands over the pointer, and running an empty task does nothing.
 */
#include "consumer/taskqueue/Task.h"

namespace ostrevia {

void Task_impl::run() {
  if (m_callback != nullptr) {
    m_callback(m_arg);
  }
}

void Task::dumy(void*) {}

Task::Task(const Task& other) : m_pTaskImpl(other.m_pTaskImpl != nullptr ? other.m_pTaskImpl->fork() : nullptr) {}

Task& Task::operator=(const Task& other) {
  if (this != &other) {
    assignFork(other);
  }
  return *this;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    delete m_pTaskImpl;
    m_pTaskImpl = other.m_pTaskImpl;
    // Emptied so that the two destructors do not delete the same callable.
    other.m_pTaskImpl = nullptr;
  }
  return *this;
}

Task::~Task() { delete m_pTaskImpl; }

void Task::run() const {
  if (m_pTaskImpl != nullptr) {
    m_pTaskImpl->run();
  }
}

void Task::assignFork(const Task& other) {
  // Fork first: other may be this task.
  ITask_impl* copy = other.m_pTaskImpl != nullptr ? other.m_pTaskImpl->fork() : nullptr;
  // Deleted only now, so a fork that throws leaves the old callable in place.
  delete m_pTaskImpl;
  m_pTaskImpl = copy;
}

}  // namespace ostrevia
