// What tests compare of a library exception: the message part of its what() text.
#ifndef OSTREVIA_TESTS_SUPPORT_EXCEPTIONTEXT_H_
#define OSTREVIA_TESTS_SUPPORT_EXCEPTIONTEXT_H_

#include <exception>
#include <string>

namespace ostrevia {

// what() reads "msg: <text>,error:<code>,in file <path> line:<n>"; this is the <text>.
// Any other exception's what() is returned whole.
inline std::string messageText(const std::exception& e) {
  std::string what = e.what();
  const std::string head = "msg: ";
  size_t end = what.rfind(",error:");
  if (what.compare(0, head.size(), head) != 0 || end == std::string::npos) {
    return what;
  }
  return what.substr(head.size(), end - head.size());
}

}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_EXCEPTIONTEXT_H_
