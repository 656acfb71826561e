#ifndef OSTREVIA_TOOLS_LOCALBROKER_FAULT_H_
#define OSTREVIA_TOOLS_LOCALBROKER_FAULT_H_

// Injected misbehaviour of the local name server and brokers, for reliability tests.
// A FaultTable belongs to one server (the name server, or one broker: its master and slave
// addresses share it). Test threads set faults while the server's I/O threads take them; the
// table's mutex guards the map and the hit counters, nothing else is ever done under it.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ostrevia {
namespace localbroker {

class Fault {
 public:
  enum class Kind {
    kErrorCode,        // answer the given code and remark instead of processing the request
    kDelay,            // wait, then process and answer as usual
    kDropResponse,     // process the request, send no answer
    kCloseConnection,  // close the connection without processing the request
    kGarbageAnswer,    // process the request, answer bytes that are no valid frame
    kCutAnswer,        // process the request, write the first half of its answer frame, close
  };

  // What a garbage answer holds.
  enum class Garbage {
    kBadHeader,    // a well-formed length prefix around a header that is not JSON
    kRandomBytes,  // random bytes, so the length prefix itself is nonsense
  };

  static Fault errorCode(int code, std::string remark);
  static Fault delay(std::chrono::milliseconds wait);
  static Fault dropResponse();
  static Fault closeConnection();
  static Fault garbageAnswer(Garbage form = Garbage::kBadHeader);
  static Fault cutAnswer();

  // The same fault, limited to the next n matching requests (by default it lasts until cleared).
  Fault times(int n) const;

  Kind kind() const { return m_kind; }
  int code() const { return m_code; }
  const std::string& remark() const { return m_remark; }
  std::chrono::milliseconds delayTime() const { return m_delay; }
  // Uses left, or -1 for unlimited.
  int remaining() const { return m_remaining; }
  Garbage garbage() const { return m_garbage; }

 private:
  Fault(Kind kind, int code, std::string remark, std::chrono::milliseconds wait)
      : m_kind(kind), m_code(code), m_remark(std::move(remark)), m_delay(wait) {}
  friend class FaultTable;

  Kind m_kind;
  int m_code = 0;
  std::string m_remark;
  std::chrono::milliseconds m_delay{0};
  int m_remaining = -1;
  Garbage m_garbage = Garbage::kBadHeader;
};

// What a server does with one request under the faults of its table.
struct FaultAction {
  enum class Step {
    kProcess,               // no fault: process and answer as usual
    kAnswer,                // answer code and remark, do not process
    kProcessWithoutAnswer,  // process, send nothing
    kProcessAfter,          // wait delay, then process and answer
    kClose,                 // close the connection, do not process
    kProcessGarbled,        // process, then spoil the answer as `garble` says
  };
  // How the answer of kProcessGarbled is spoiled.
  enum class Garble { kNone, kBadHeader, kRandomBytes, kCut };
  Step step = Step::kProcess;
  int code = 0;
  std::string remark;
  std::chrono::milliseconds delay{0};
  Garble garble = Garble::kNone;
};

// The bytes written in place of an answer frame (length prefix included) under a garble.
// kBadHeader keeps the frame's length and header length but fills the header with bytes that
// are no JSON; kRandomBytes writes 64 random bytes; kCut the first half of the frame.
std::string garbledAnswer(const std::string& frame, FaultAction::Garble garble);

class FaultTable {
 public:
  // A fault set for ANY_CODE applies to requests whose own code has no fault.
  static constexpr int ANY_CODE = -1;

  void set(int requestCode, const Fault& fault);
  void clear(int requestCode);
  void clearAll();

  // The fault to apply to one request of this code, consuming one use of a counted fault.
  std::optional<Fault> take(int requestCode);
  // The same as take(), told as the step the server takes.
  FaultAction apply(int requestCode);
  // How many requests of this code a fault was applied to (ANY_CODE counts under the request's code).
  std::size_t hits(int requestCode) const;

 private:
  mutable std::mutex m_mutex;  // guards m_faults and m_hits
  std::map<int, Fault> m_faults;
  std::map<int, std::size_t> m_hits;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_FAULT_H_
