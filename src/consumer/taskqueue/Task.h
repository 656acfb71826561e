// A pull task as the task queue carries it: a value that owns one callable (ITask_impl) and
// copies it by fork(), so every copy (ring slot, pool job) runs and frees its own.
// No shared state and no locks: a Task is used by one thread at a time.
#ifndef OSTREVIA_CONSUMER_TASKQUEUE_TASK_H_
#define OSTREVIA_CONSUMER_TASKQUEUE_TASK_H_

namespace ostrevia {

class ITask_impl {
 public:
  virtual ~ITask_impl() {}
  virtual void run() = 0;
  // A new heap copy; the caller owns it.
  virtual ITask_impl* fork() = 0;
};

// A plain function and its untyped argument.
class Task_impl : public ITask_impl {
 public:
  typedef void (*task_func_t)(void*);

  Task_impl(task_func_t callback, void* arg) : m_callback(callback), m_arg(arg) {}
  void run() override;
  ITask_impl* fork() override { return new Task_impl(m_callback, m_arg); }

 private:
  task_func_t m_callback;  // may be null: run() does nothing then
  void* m_arg;
};

class Task {
 public:
  // Does nothing: what unused ring slots hold.
  static void dumy(void*);

  Task() : m_pTaskImpl(nullptr) {}
  // Takes ownership of impl (may be null).
  explicit Task(ITask_impl* impl) : m_pTaskImpl(impl) {}
  Task(Task_impl::task_func_t callback, void* arg) : m_pTaskImpl(new Task_impl(callback, arg)) {}
  Task(const Task& other);
  Task& operator=(const Task& other);
  Task(Task&& other) noexcept : m_pTaskImpl(other.m_pTaskImpl) { other.m_pTaskImpl = nullptr; }
  Task& operator=(Task&& other) noexcept;
  virtual ~Task();

  bool hasImpl() const { return m_pTaskImpl != nullptr; }
  // Runs the impl when there is one.
  void run() const;
  // Replaces the impl by a fork of other's (null when other has none).
  void assignFork(const Task& other);

 private:
  ITask_impl* m_pTaskImpl;  // owned
};

// A member function, the object it runs on (not owned) and one argument.
template <typename Object, typename Arg>
class MemberTask_impl : public ITask_impl {
 public:
  typedef void (Object::*member_t)(Arg);

  MemberTask_impl(member_t member, Object* object, Arg arg) : m_member(member), m_object(object), m_arg(arg) {}
  void run() override { (m_object->*m_member)(m_arg); }
  ITask_impl* fork() override { return new MemberTask_impl(m_member, m_object, m_arg); }

 private:
  member_t m_member;
  Object* m_object;
  Arg m_arg;
};

class TaskBinder {
 public:
  // TaskBinder::gen(&DefaultMQPushConsumer::pullMessage, consumer, request).
  template <typename Object, typename Arg, typename ObjectPtr, typename ArgValue>
  static Task gen(void (Object::*member)(Arg), ObjectPtr* object, ArgValue arg) {
    return Task(new MemberTask_impl<Object, Arg>(member, object, arg));
  }
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_TASKQUEUE_TASK_H_
