#include "consumer/PullRequest.h"

#include "common/UtilAll.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

// The body's length without the copy that getBody() makes (bodies may be megabytes).
struct BodyOf : MQMessageExt {
  static int64_t length(const MQMessage& msg) { return static_cast<int64_t>((msg.*(&BodyOf::m_body)).size()); }
};

}  // namespace

const uint64_t PullRequest::RebalanceLockMaxLiveTime;
const uint64_t PullRequest::RebalanceLockInterval;
const int64_t PullRequest::StallLogInterval;

PullRequest::PullRequest(const std::string& groupName)
    : m_groupName(groupName),
      m_nextOffset(0),
      m_queueOffsetMax(0),
      m_dropped(false),
      m_locked(false),
      // Never locked, pulled or consumed: a lock of time 0 counts as expired.
      m_lastLockTimestamp(0),
      m_lastPullTimestamp(0),
      m_lastConsumeTimestamp(0),
      m_pullMsgEventInProgress(false),
      m_cachedBytes(0),
      m_stallLoggedAt(0),
      m_stalled(false) {}

PullRequest::~PullRequest() {}

std::string PullRequest::getGroupName() const { return m_groupName; }

int64_t PullRequest::getNextOffset() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_nextOffset;
}

void PullRequest::setNextOffset(int64_t nextOffset) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nextOffset = nextOffset;
}

int64_t PullRequest::getCacheMaxOffset() const { return m_queueOffsetMax.load(); }

void PullRequest::updateQueueMaxOffset(int64_t queueOffset) { m_queueOffsetMax.store(queueOffset); }

// 0 stands for an empty cache as well as for a message at offset 0. Messages moved out by
// takeMessages are not considered.
int64_t PullRequest::getCacheMinOffset() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_msgTreeMap.empty() ? 0 : m_msgTreeMap.begin()->first;
}

int PullRequest::getCacheMsgCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<int>(m_msgTreeMap.size());
}

int64_t PullRequest::getCachedBytes() const { return m_cachedBytes.load(); }

bool PullRequest::isAllConsumed() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Read after the maps: a drop sets the flag before it clears them, so maps emptied by a drop
  // are never taken for consumed ones.
  return m_msgTreeMap.empty() && m_takenMsgTreeMap.empty() && !isDroped();
}

void PullRequest::putMessage(std::vector<MQMessageExt>& msgs) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const MQMessageExt& msg : msgs) {
    const int64_t offset = msg.getQueueOffset();
    MQMessageExt& slot = m_msgTreeMap[offset];
    m_cachedBytes.fetch_add(BodyOf::length(msg) - BodyOf::length(slot));
    slot = msg;
    // Only this writer raises it, under the lock; the unlocked readers see whole values.
    if (offset > m_queueOffsetMax.load()) m_queueOffsetMax.store(offset);
  }
}

void PullRequest::getMessage(std::vector<MQMessageExt>& msgs) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const auto& entry : m_msgTreeMap) msgs.push_back(entry.second);
}

int64_t PullRequest::removeMessage(std::vector<MQMessageExt>& msgs) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_msgTreeMap.empty()) return -1;

  int64_t result = m_queueOffsetMax.load() + 1;
  for (const MQMessageExt& msg : msgs) {
    auto it = m_msgTreeMap.find(msg.getQueueOffset());
    if (it == m_msgTreeMap.end()) continue;
    m_cachedBytes.fetch_sub(BodyOf::length(it->second));
    m_msgTreeMap.erase(it);
  }
  // A batch finishing before an earlier one must not commit past the earlier one's messages.
  if (!m_msgTreeMap.empty()) {
    result = m_msgTreeMap.begin()->first;
    LOG_INFO("cache msg size:%zu of pullRequest:%s, return offset result is:%lld", m_msgTreeMap.size(),
             m_messageQueue.toString().c_str(), static_cast<long long>(result));
  }
  return result;
}

// Appends the lowest offsets first, and fewer than batchSize when the cache runs out.
void PullRequest::takeMessages(std::vector<MQMessageExt>& msgs, int batchSize) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (int i = 0; i < batchSize && !m_msgTreeMap.empty(); ++i) {
    auto first = m_msgTreeMap.begin();
    msgs.push_back(first->second);
    // Copied before the erase, which invalidates first.
    m_takenMsgTreeMap[first->first] = first->second;
    m_msgTreeMap.erase(first);
  }
}

int64_t PullRequest::commit() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_takenMsgTreeMap.empty()) return -1;
  const int64_t offset = m_takenMsgTreeMap.rbegin()->first;
  for (const auto& entry : m_takenMsgTreeMap) m_cachedBytes.fetch_sub(BodyOf::length(entry.second));
  m_takenMsgTreeMap.clear();
  return offset + 1;
}

void PullRequest::makeMessageToCosumeAgain(std::vector<MQMessageExt>& msgs) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (const MQMessageExt& msg : msgs) {
    MQMessageExt& slot = m_msgTreeMap[msg.getQueueOffset()];
    int64_t delta = BodyOf::length(msg) - BodyOf::length(slot);
    auto taken = m_takenMsgTreeMap.find(msg.getQueueOffset());
    if (taken != m_takenMsgTreeMap.end()) {
      delta -= BodyOf::length(taken->second);
      m_takenMsgTreeMap.erase(taken);
    }
    m_cachedBytes.fetch_add(delta);
    slot = msg;
  }
}

void PullRequest::clearAllMsgs() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (isDroped()) {
    LOG_DEBUG("clear m_msgTreeMap as PullRequest had been dropped.");
    m_msgTreeMap.clear();
    m_takenMsgTreeMap.clear();
    m_cachedBytes.store(0);
  }
}

void PullRequest::setDroped(bool droped) { m_dropped.store(droped); }

bool PullRequest::isDroped() const { return m_dropped.load(); }

void PullRequest::setLocked(bool locked) { m_locked.store(locked); }

bool PullRequest::isLocked() const { return m_locked.load(); }

bool PullRequest::isLockExpired() const { return isLockExpired(UtilAll::currentTimeMillis()); }

bool PullRequest::isLockExpired(int64_t nowMillis) const {
  // Unsigned, so that a lock time in the future (clock set back) also counts as expired.
  const uint64_t age = static_cast<uint64_t>(nowMillis - m_lastLockTimestamp.load(std::memory_order_relaxed));
  return age > RebalanceLockMaxLiveTime;
}

void PullRequest::setLastLockTimestamp(int64_t time) { m_lastLockTimestamp.store(time, std::memory_order_relaxed); }

int64_t PullRequest::getLastLockTimestamp() const { return m_lastLockTimestamp.load(std::memory_order_relaxed); }

void PullRequest::setLastPullTimestamp(uint64_t time) { m_lastPullTimestamp.store(time, std::memory_order_relaxed); }

uint64_t PullRequest::getLastPullTimestamp() const { return m_lastPullTimestamp.load(std::memory_order_relaxed); }

void PullRequest::setLastConsumeTimestamp(uint64_t time) {
  m_lastConsumeTimestamp.store(time, std::memory_order_relaxed);
}

uint64_t PullRequest::getLastConsumeTimestamp() const {
  return m_lastConsumeTimestamp.load(std::memory_order_relaxed);
}

// The caller does the locking, and can give up after a timeout; no method here takes this mutex.
std::timed_mutex& PullRequest::getPullRequestCriticalSection() { return m_criticalSection; }

bool PullRequest::addPullMsgEvent() {
  // One atomic step, so that two threads can never both believe they set it.
  bool expected = false;
  if (!m_pullMsgEventInProgress.compare_exchange_strong(expected, true)) return false;
  LOG_INFO("pullRequest with mq :%s set pullMsgEvent", m_messageQueue.toString().c_str());
  return true;
}

// Must follow each successful addPullMsgEvent, or all later ones return false.
void PullRequest::removePullMsgEvent() { m_pullMsgEventInProgress.store(false); }

bool PullRequest::hasPullMsgEvent() const { return m_pullMsgEventInProgress.load(); }

PullStall PullRequest::noteStall(PullStall::Reason reason, int64_t offset, const std::string& detail,
                                 int64_t nowMillis, bool* logDue) {
  std::lock_guard<std::mutex> guard(m_lock);
  const bool again = m_stalled.load() && m_stall.reason == reason && m_stall.offset == offset;
  if (again) {
    ++m_stall.attempts;
  } else {
    m_stall.reason = reason;
    m_stall.offset = offset;
    m_stall.since = nowMillis;
    m_stall.attempts = 1;
  }
  m_stall.detail = detail;
  m_stalled.store(true);
  const bool due = !again || nowMillis - m_stallLoggedAt >= StallLogInterval;
  if (due) m_stallLoggedAt = nowMillis;
  if (logDue != nullptr) *logDue = due;
  return m_stall;
}

PullStall PullRequest::clearStall() {
  if (!m_stalled.load()) return PullStall();
  std::lock_guard<std::mutex> guard(m_lock);
  PullStall ended = m_stall;
  m_stall = PullStall();
  m_stalled.store(false);
  return ended;
}

PullStall PullRequest::getStall() {
  if (!m_stalled.load()) return PullStall();
  std::lock_guard<std::mutex> guard(m_lock);
  return m_stall;
}

}  // namespace ostrevia
