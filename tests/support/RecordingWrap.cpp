/*
 * Counts completions, exceptions and deletions of a wrapper in a WrapOutcomes, waking waitForEnds
 * on each change.
 */
#include "RecordingWrap.h"

#include <memory>

#include "protocol/RemotingCommand.h"
#include "transport/ResponseFuture.h"

namespace ostrevia {
namespace test {

bool WrapOutcomes::waitForEnds(int count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, bound, [&] { return completions + exceptions >= count; });
}

RecordingWrap::~RecordingWrap() {
  std::lock_guard<std::mutex> lock(m_outcomes.mutex);
  // Notifying under the mutex keeps a woken waiter from going on before notify_all has returned.
  ++m_outcomes.destroyed;
  m_outcomes.changed.notify_all();
}

void RecordingWrap::operationComplete(ResponseFuture* future, bool produceNext) {
  // The response is the wrapper's to delete, as in the library's own wrappers.
  std::unique_ptr<RemotingCommand> response(future->getCommand());
  // One lock covers the counter and all three vectors, so index i describes the same completion in
  // each. The response is freed after the lock is released.
  std::lock_guard<std::mutex> lock(m_outcomes.mutex);
  ++m_outcomes.completions;
  m_outcomes.codes.push_back(response ? response->getCode() : -1);
  m_outcomes.sent.push_back(future->isSendRequestOK());
  m_outcomes.produceNext.push_back(produceNext);
  m_outcomes.changed.notify_all();
}

void RecordingWrap::onException() {
  std::lock_guard<std::mutex> lock(m_outcomes.mutex);
  ++m_outcomes.exceptions;
  m_outcomes.changed.notify_all();
}

}  // namespace test
}  // namespace ostrevia
