/*
 * Swaps HOME for a new temporary directory and undoes both on destruction.
 */
#include "TempHome.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

namespace ostrevia {

TempHome::TempHome() : m_hadHome(false) {
  // The value is copied into m_oldHome, because the setenv below may invalidate the pointer from
  // getenv.
  const char* old = std::getenv("HOME");
  if (old != nullptr) {
    m_hadHome = true;
    m_oldHome = old;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ostrevia-home-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  m_path = buffer.data();
  ::setenv("HOME", m_path.c_str(), 1);
}

TempHome::~TempHome() {
  if (m_hadHome) {
    ::setenv("HOME", m_oldHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  boost::system::error_code ec;
  boost::filesystem::remove_all(m_path, ec);  // best effort: a leftover temp dir is harmless
}

}  // namespace ostrevia
