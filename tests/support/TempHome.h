// Points HOME at a fresh temporary directory for the fixture's lifetime, then restores the
// old HOME (or unsets it) and removes the directory. Logs, offsets and name server
// snapshots all go under HOME, so tests never touch the real one.
// The logger reads HOME once, at its first line: a test binary that checks log files must
// create its TempHome before anything logs (for example in SetUpTestSuite).
#ifndef OSTREVIA_TESTS_SUPPORT_TEMPHOME_H_
#define OSTREVIA_TESTS_SUPPORT_TEMPHOME_H_

#include <string>

namespace ostrevia {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // The temporary home directory, without a trailing "/".
  const std::string& path() const { return m_path; }
  // path() + "/" + relative.
  std::string file(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
  bool m_hadHome;
  std::string m_oldHome;
};

}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_TEMPHOME_H_
