// What tests compare of a library exception: the message part of its what() text (or of
// that text as the C interface's last error holds it).
#ifndef OSTREVIA_TESTS_SUPPORT_EXCEPTIONTEXT_H_
#define OSTREVIA_TESTS_SUPPORT_EXCEPTIONTEXT_H_

#include <exception>
#include <string>

namespace ostrevia {

// what() reads "msg: <text>,error:<code>,in file <path> line:<n>"; this is the <text>.
// Any other exception's what() is returned whole.
inline std::string messageText(const std::string& what) {
  const std::string head = "msg: ";
  size_t end = what.rfind(",error:");
  if (what.compare(0, head.size(), head) != 0 || end == std::string::npos) {
    return what;
  }
  return what.substr(head.size(), end - head.size());
}

inline std::string messageText(const std::exception& e) { return messageText(std::string(e.what())); }

}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_EXCEPTIONTEXT_H_
