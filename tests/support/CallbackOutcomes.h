// What asynchronous sends and pulls told their callbacks: written by the library's network
// threads (or the calling thread, for a send refused at once), read by the test thread.
// m_mutex guards every field; waitFor() sleeps on m_changed, which is notified under m_mutex.
#ifndef OSTREVIA_TESTS_SUPPORT_CALLBACKOUTCOMES_H_
#define OSTREVIA_TESTS_SUPPORT_CALLBACKOUTCOMES_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Eventually.h"
#include "MQClientException.h"
#include "SendResult.h"

namespace ostrevia {
namespace test {

class CallbackOutcomes {
 public:
  // One onException call, as the callback saw it.
  struct Failure {
    std::string text;  // the message part of what()
    int code = 0;
    std::string file;
    bool clientException = false;  // the exception was an MQClientException
    std::thread::id thread;        // the thread that called onException
  };

  void recordSuccess(const SendResult& result = SendResult());
  void recordFailure(const MQException& e);
  void recordDestroyed();

  // True once successes and failures together reach count; false when the bound passes first.
  bool waitFor(int count = 1, std::chrono::milliseconds bound = EVENTUALLY_BOUND);

  int successes() const;
  int failures() const;
  int outcomes() const;  // successes + failures
  bool destroyed() const;
  SendResult result() const;  // of the last success
  Failure failure() const;    // the last one

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_successes = 0;
  int m_failures = 0;
  bool m_destroyed = false;
  SendResult m_result;
  Failure m_failure;
};

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_CALLBACKOUTCOMES_H_
