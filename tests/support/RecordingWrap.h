// A callback wrapper for the remoting client's asynchronous invoke that records how each
// request ended (a response, or the time-out path) and when the future deleted it.
// Written by the remoting client's threads, read by the test: WrapOutcomes::mutex guards its
// fields, and a test reading them directly takes it.
#ifndef OSTREVIA_TESTS_SUPPORT_RECORDINGWRAP_H_
#define OSTREVIA_TESTS_SUPPORT_RECORDINGWRAP_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Eventually.h"
#include "common/AsyncCallbackWrap.h"

namespace ostrevia {
namespace test {

struct WrapOutcomes {
  std::mutex mutex;
  std::condition_variable changed;
  int completions = 0;     // operationComplete calls
  int exceptions = 0;      // onException calls
  int destroyed = 0;       // wrappers deleted
  std::vector<int> codes;  // per completion: the response code, -1 without a response
  std::vector<bool> sent;  // per completion: whether the request was written
  std::vector<bool> produceNext;  // per completion: whether the caller asked to go on

  // True once completions and exceptions together reach count.
  bool waitForEnds(int count = 1, std::chrono::milliseconds bound = EVENTUALLY_BOUND);
};

class RecordingWrap : public AsyncCallbackWrap {
 public:
  explicit RecordingWrap(WrapOutcomes& outcomes) : AsyncCallbackWrap(nullptr, nullptr), m_outcomes(outcomes) {}
  ~RecordingWrap() override;

  void operationComplete(ResponseFuture* future, bool produceNext) override;
  void onException() override;
  asyncCallBackType getCallbackType() override { return asyncCallbackWrap; }

 private:
  WrapOutcomes& m_outcomes;
};

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_RECORDINGWRAP_H_
