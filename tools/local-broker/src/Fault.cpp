/*
 * Keeps faults keyed by request code and turns the one due for a request into an action for a
 * server to carry out. The static makers build a Fault and set() stores it; apply() draws one
 * through take(), which counts down limited faults under the table's mutex, and then maps its own
 * copy with no lock held. garbledAnswer() works apart from the table: it spoils an already encoded
 * frame in the way the action's garble value asks.
 */
#include "Fault.h"

#include <atomic>
#include <random>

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

Fault Fault::garbageAnswer(Garbage form) {
  Fault f(Kind::kGarbageAnswer, 0, "", std::chrono::milliseconds(0));
  f.m_garbage = form;
  return f;
}

Fault Fault::cutAnswer() { return Fault(Kind::kCutAnswer, 0, "", std::chrono::milliseconds(0)); }

// Returns a limited copy and leaves this fault as it was. A negative n becomes 0, because take()
// neither counts down nor removes an entry with a negative count.
Fault Fault::times(int n) const {
  Fault f = *this;
  f.m_remaining = n < 0 ? 0 : n;
  return f;
}

void FaultTable::set(int requestCode, const Fault& fault) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // emplace() keeps an entry that is already there, so the old fault must go first for the new one
  // and its count to take effect.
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
  // An entry for the exact code wins; the ANY_CODE entry, with its single count, is shared by the
  // codes that have none.
  if (it == m_faults.end()) it = m_faults.find(ANY_CODE);
  if (it == m_faults.end()) return std::nullopt;
  // Copied before the count drops. With times(2) the first call returns a copy holding 2 and
  // stores 1, the second returns 1 and erases the entry at 0, and the third finds nothing.
  Fault fault = it->second;
  if (it->second.m_remaining > 0) --it->second.m_remaining;
  if (it->second.m_remaining == 0) m_faults.erase(it);
  if (fault.m_remaining == 0) return std::nullopt;  // set with times(0)
  // Booked under the request's own code even when ANY_CODE matched; clearing faults leaves the
  // hits in place.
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
    case Fault::Kind::kGarbageAnswer:
      action.step = FaultAction::Step::kProcessGarbled;
      action.garble = fault->garbage() == Fault::Garbage::kRandomBytes ? FaultAction::Garble::kRandomBytes
                                                                      : FaultAction::Garble::kBadHeader;
      break;
    case Fault::Kind::kCutAnswer:
      action.step = FaultAction::Step::kProcessGarbled;
      action.garble = FaultAction::Garble::kCut;
      break;
  }
  return action;
}

std::size_t FaultTable::hits(int requestCode) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_hits.find(requestCode);
  return it == m_hits.end() ? 0 : it->second;
}

std::string garbledAnswer(const std::string& frame, FaultAction::Garble garble) {
  switch (garble) {
    case FaultAction::Garble::kNone:
      return frame;
    case FaultAction::Garble::kCut:
      // Half of a frame that is at least its 8-byte prefix: the reader has begun a frame it
      // never gets the end of.
      return frame.substr(0, frame.size() / 2);
    case FaultAction::Garble::kBadHeader: {
      std::string bytes = frame;
      if (bytes.size() < 8) return bytes;
      const std::size_t headerLength = (static_cast<unsigned char>(bytes[5]) << 16) |
                                       (static_cast<unsigned char>(bytes[6]) << 8) |
                                       static_cast<unsigned char>(bytes[7]);
      // Byte 4 is the serialisation type; 0 keeps it JSON, so the reader must parse the junk.
      bytes[4] = 0;
      static const char junk[] = "\x01\xfe{not a header\xff]";
      // Only the header is overwritten, and never past the frame's end, whatever length the prefix
      // claims.
      for (std::size_t i = 0; i < headerLength && 8 + i < bytes.size(); ++i) {
        bytes[8 + i] = junk[i % (sizeof(junk) - 1)];
      }
      return bytes;
    }
    case FaultAction::Garble::kRandomBytes: {
      static std::atomic<unsigned> s_seed{12345};
      // Successive calls take successive seeds, so the bytes differ between calls but repeat in
      // the next run.
      std::mt19937 random(s_seed.fetch_add(1));
      std::string bytes(64, '\0');
      for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
      // A prefix too large for any frame, so the reader cannot mistake it for a short one.
      bytes[0] = static_cast<char>(0x80 | (bytes[0] & 0x7f));
      return bytes;
    }
  }
  return frame;
}

}  // namespace localbroker
}  // namespace ostrevia
