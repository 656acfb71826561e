// The calling thread's last error of the C interface, and its readers. One record per thread,
// touched only by that thread: no lock.
#include "extern/CLastError.h"

#include <exception>
#include <string>
#include <vector>

#include "MQClientException.h"
#include "c/CProducer.h"

namespace ostrevia {
namespace cinterface {
namespace {

// Causes are copied this deep at most: the library sets one level, a loop must not hang us.
const int MAX_CAUSE_DEPTH = 8;
// What is told when even the record could not be made (no memory left for the text).
const char OUT_OF_MEMORY_TEXT[] = "out of memory while recording a failure";
const char EMPTY[] = "";

struct Failure {
  std::string message;
  int code;
};

class LastError {
 public:
  void clear() noexcept {
    // Kept allocated: the next failure on this thread reuses the buffers.
    m_chain.clear();
    m_hasCode = false;
    m_outOfMemory = false;
    m_sendKind = 0;
  }

  void setSendKind(int kind) noexcept { m_sendKind = kind; }
  int sendKind() const noexcept { return m_sendKind; }

  void setLibrary(const MQException& e) {
    clear();
    m_hasCode = true;
    const MQException* at = &e;
    for (int depth = 0; at != nullptr && depth <= MAX_CAUSE_DEPTH; ++depth, at = at->GetCause()) {
      m_chain.push_back(Failure{at->what(), at->GetError()});
    }
  }

  void setOther(const char* text) {
    clear();
    m_chain.push_back(Failure{text, 0});
  }

  void setOutOfMemory() noexcept {
    clear();
    m_outOfMemory = true;
  }

  bool hasCode() const noexcept { return m_hasCode && !m_chain.empty(); }
  int causeCount() const noexcept { return m_chain.empty() ? 0 : static_cast<int>(m_chain.size()) - 1; }

  // Null when there is no failure at that depth.
  const char* message(int depth) const noexcept {
    if (m_outOfMemory) {
      return depth == 0 ? OUT_OF_MEMORY_TEXT : nullptr;
    }
    if (depth < 0 || depth >= static_cast<int>(m_chain.size())) {
      return nullptr;
    }
    return m_chain[static_cast<size_t>(depth)].message.c_str();
  }

  int code(int depth) const noexcept {
    if (!hasCode() || depth < 0 || depth >= static_cast<int>(m_chain.size())) {
      return 0;
    }
    return m_chain[static_cast<size_t>(depth)].code;
  }

 private:
  std::vector<Failure> m_chain;  // the failure, then its causes
  bool m_hasCode = false;
  bool m_outOfMemory = false;
  int m_sendKind = 0;  // CSendErrorKind of a send refused at once, else 0
};

thread_local LastError t_lastError;

}  // namespace

void clearLastError() noexcept { t_lastError.clear(); }

void recordCurrentException() noexcept {
  LastError& last = t_lastError;
  try {
    try {
      throw;
    } catch (const MQException& e) {
      last.setLibrary(e);
    } catch (const std::exception& e) {
      last.setOther(e.what());
    } catch (...) {
      last.setOther("unknown exception");
    }
  } catch (...) {
    // Copying the texts failed: tell at least that the call failed.
    last.setOutOfMemory();
  }
}

void recordSendRefusal(const MQException& e, int sendErrorKind) noexcept {
  LastError& last = t_lastError;
  try {
    last.setLibrary(e);
    last.setSendKind(sendErrorKind);
  } catch (...) {
    last.setOutOfMemory();
  }
}

}  // namespace cinterface
}  // namespace ostrevia

using ostrevia::cinterface::t_lastError;

extern "C" {

const char* GetLatestErrorMessage(void) {
  const char* text = t_lastError.message(0);
  return text == nullptr ? ostrevia::cinterface::EMPTY : text;
}

int GetLatestErrorHasCode(void) { return t_lastError.hasCode() ? 1 : 0; }

int GetLatestErrorCode(void) { return t_lastError.code(0); }

int GetLatestErrorCauseCount(void) { return t_lastError.causeCount(); }

const char* GetLatestErrorCauseMessage(int depth) { return t_lastError.message(depth); }

int GetLatestErrorCauseCode(int depth) { return t_lastError.code(depth); }

CSendErrorKind GetLatestSendErrorKind(void) { return static_cast<CSendErrorKind>(t_lastError.sendKind()); }

}  // extern "C"
