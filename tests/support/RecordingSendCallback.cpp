#include "RecordingSendCallback.h"

#include <utility>

namespace ostrevia {
namespace test {

RecordingSendCallback::RecordingSendCallback(std::shared_ptr<CallbackOutcomes> outcomes, int deleteType,
                                             bool throwOnSuccess)
    : m_outcomes(std::move(outcomes)), m_deleteType(deleteType), m_throwOnSuccess(throwOnSuccess) {}

RecordingSendCallback::~RecordingSendCallback() { m_outcomes->recordDestroyed(); }

// Everything this callback needs is read before the outcome is recorded: a test waiting for
// the outcome may destroy the callback the moment it is recorded.
void RecordingSendCallback::onSuccess(SendResult& result) {
  const std::shared_ptr<CallbackOutcomes> outcomes = m_outcomes;
  const bool throwAfterRecording = m_throwOnSuccess;
  outcomes->recordSuccess(result);
  if (throwAfterRecording) THROW_MQEXCEPTION(MQClientException, "application failed", -1);
}

void RecordingSendCallback::onException(MQException& e) {
  const std::shared_ptr<CallbackOutcomes> outcomes = m_outcomes;
  outcomes->recordFailure(e);
}

}  // namespace test
}  // namespace ostrevia
