// A send callback that records each outcome in a CallbackOutcomes. The outcomes are shared, so
// they stay readable after the library deletes a callback whose delete type asks for it.
#ifndef OSTREVIA_TESTS_SUPPORT_RECORDINGSENDCALLBACK_H_
#define OSTREVIA_TESTS_SUPPORT_RECORDINGSENDCALLBACK_H_

#include <memory>

#include "AsyncCallback.h"
#include "CallbackOutcomes.h"

namespace ostrevia {
namespace test {

class RecordingSendCallback : public SendCallback {
 public:
  // throwOnSuccess: onSuccess throws after recording, as a failing application would.
  explicit RecordingSendCallback(std::shared_ptr<CallbackOutcomes> outcomes = std::make_shared<CallbackOutcomes>(),
                                 int deleteType = 0, bool throwOnSuccess = false);
  ~RecordingSendCallback() override;

  void onSuccess(SendResult& result) override;
  void onException(MQException& e) override;
  int getDeleteType() override { return m_deleteType; }

  CallbackOutcomes& outcomes() { return *m_outcomes; }

 private:
  std::shared_ptr<CallbackOutcomes> m_outcomes;
  int m_deleteType;
  bool m_throwOnSuccess;
};

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_RECORDINGSENDCALLBACK_H_
