#include "RecordingSendCallback.h"

#include <utility>

namespace ostrevia {
namespace test {

RecordingSendCallback::RecordingSendCallback(std::shared_ptr<CallbackOutcomes> outcomes, int deleteType,
                                             bool throwOnSuccess)
    : m_outcomes(std::move(outcomes)), m_deleteType(deleteType), m_throwOnSuccess(throwOnSuccess) {}

RecordingSendCallback::~RecordingSendCallback() { m_outcomes->recordDestroyed(); }

void RecordingSendCallback::onSuccess(SendResult& result) {
  m_outcomes->recordSuccess(result);
  if (m_throwOnSuccess) THROW_MQEXCEPTION(MQClientException, "application failed", -1);
}

void RecordingSendCallback::onException(MQException& e) { m_outcomes->recordFailure(e); }

}  // namespace test
}  // namespace ostrevia
