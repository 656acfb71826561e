/*
 * Builds the text and fields of MQException and shortens source file paths. Both constructors
 * accept null for the C strings and store an empty string instead.
 */
#include "MQClientException.h"

#include <cstring>

namespace ostrevia {

namespace {

std::string buildWhat(const std::string& msg, int error, const std::string& file, int line) {
  return "msg: " + msg + ",error:" + std::to_string(error) + ",in file <" + file +
         "> line:" + std::to_string(line);
}

}  // namespace

MQException::MQException(const std::string& msg, int error, const char* file, const char* type,
                         int line)
    : m_error(error),
      m_line(line),
      m_msg(buildWhat(msg, error, file ? file : "", line)),
      m_file(file ? file : ""),
      m_type(type ? type : "") {}

MQException::MQException(const std::string& msg, int error, const char* file, int line)
    : MQException(msg, error, file, nullptr, line) {}

std::string sourcePathOf(const char* file) {
  if (file == nullptr) {
    return "";
  }
  // Only absolute paths are cut at a marker, at its last occurrence, and "/src/" is tried first:
  // "/home/src/x/src/common/A.cpp" becomes "src/common/A.cpp", then loses its extension.
  std::string path(file);
  if (!path.empty() && path[0] == '/') {
    for (const char* marker : {"/src/", "/binding/", "/tests/", "/tools/"}) {
      std::string::size_type at = path.rfind(marker);
      if (at != std::string::npos) {
        path.erase(0, at + 1);
        break;
      }
    }
  }
  std::string::size_type slash = path.rfind('/');
  std::string::size_type dot = path.rfind('.');
  // The dot must follow the last slash, so "a.b/Makefile" stays whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    path.erase(dot);
  }
  return path;
}

}  // namespace ostrevia
