#include "Fault.h"

namespace ostrevia {
namespace localbroker {

Fault Fault::errorCode(int code, std::string remark) {
  return Fault(Kind::kErrorCode, code, std::move(remark), std::chrono::milliseconds(0));
}

Fault Fault::delay(std::chrono::milliseconds wait) { return Fault(Kind::kDelay, 0, "", wait); }

Fault Fault::dropResponse() { return Fault(Kind::kDropResponse, 0, "", std::chrono::milliseconds(0)); }

Fault Fault::closeConnection() {
  return Fault(Kind::kCloseConnection, 0, "", std::chrono::milliseconds(0));
}

Fault Fault::times(int n) const {
  Fault f = *this;
  f.m_remaining = n < 0 ? 0 : n;
  return f;
}

void FaultTable::set(int requestCode, const Fault& fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults.erase(requestCode);
  m_faults.emplace(requestCode, fault);
}

void FaultTable::clear(int requestCode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults.erase(requestCode);
}

void FaultTable::clearAll() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_faults.clear();
}

std::optional<Fault> FaultTable::take(int requestCode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_faults.find(requestCode);
  if (it == m_faults.end()) it = m_faults.find(ANY_CODE);
  if (it == m_faults.end()) return std::nullopt;
  Fault fault = it->second;
  if (it->second.m_remaining > 0) --it->second.m_remaining;
  if (it->second.m_remaining == 0) m_faults.erase(it);
  if (fault.m_remaining == 0) return std::nullopt;  // set with times(0)
  ++m_hits[requestCode];
  return fault;
}

FaultAction FaultTable::apply(int requestCode) {
  FaultAction action;
  const auto fault = take(requestCode);
  if (!fault) return action;
  switch (fault->kind()) {
    case Fault::Kind::kErrorCode:
      action.step = FaultAction::Step::kAnswer;
      action.code = fault->code();
      action.remark = fault->remark();
      break;
    case Fault::Kind::kDelay:
      action.step = FaultAction::Step::kProcessAfter;
      action.delay = fault->delayTime();
      break;
    case Fault::Kind::kDropResponse:
      action.step = FaultAction::Step::kProcessWithoutAnswer;
      break;
    case Fault::Kind::kCloseConnection:
      action.step = FaultAction::Step::kClose;
      break;
  }
  return action;
}

std::size_t FaultTable::hits(int requestCode) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_hits.find(requestCode);
  return it == m_hits.end() ? 0 : it->second;
}

}  // namespace localbroker
}  // namespace ostrevia
