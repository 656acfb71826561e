// A pull callback that records each outcome (a success counts, its result is not kept) in a
// CallbackOutcomes that the test owns.
#ifndef OSTREVIA_TESTS_SUPPORT_RECORDINGPULLCALLBACK_H_
#define OSTREVIA_TESTS_SUPPORT_RECORDINGPULLCALLBACK_H_

#include "AsyncCallback.h"
#include "CallbackOutcomes.h"

namespace ostrevia {
namespace test {

class RecordingPullCallback : public PullCallback {
 public:
  explicit RecordingPullCallback(CallbackOutcomes& outcomes) : m_outcomes(outcomes) {}

  void onSuccess(MQMessageQueue&, PullResult&, bool) override { m_outcomes.recordSuccess(); }
  void onException(MQException& e) override { m_outcomes.recordFailure(e); }

 private:
  CallbackOutcomes& m_outcomes;
};

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_RECORDINGPULLCALLBACK_H_
