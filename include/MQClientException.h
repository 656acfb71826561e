// The one exception family of the library. Every failure the client raises is an
// MQException or one of its two subclasses; what() is built once in the constructor and
// reaches applications unchanged (the C interface keeps it as the calling thread's last
// error, the binding copies it from there).
#ifndef OSTREVIA_MQCLIENTEXCEPTION_H_
#define OSTREVIA_MQCLIENTEXCEPTION_H_

#include <exception>
#include <memory>
#include <string>

namespace ostrevia {

class MQException : public std::exception {
 public:
  MQException(const std::string& msg, int error, const char* file, const char* type, int line);
  MQException(const std::string& msg, int error, const char* file, int line);
  MQException(const MQException& e) = default;
  ~MQException() noexcept override = default;

  const char* what() const noexcept override { return m_msg.c_str(); }
  virtual const char* GetType() const noexcept { return m_type.c_str(); }

  int GetError() const noexcept { return m_error; }
  int GetLine() const noexcept { return m_line; }
  const char* GetFile() const noexcept { return m_file.c_str(); }

  // The failure behind this one, or null: for a send that retried, the last attempt's.
  const MQException* GetCause() const noexcept { return m_cause.get(); }
  void SetCause(const MQException& cause) { m_cause = std::make_shared<const MQException>(cause); }

 private:
  int m_error;
  int m_line;
  std::string m_msg;
  std::string m_file;
  std::string m_type;
  std::shared_ptr<const MQException> m_cause;  // shared: exceptions are copied when thrown
};

class MQClientException : public MQException {
 public:
  MQClientException(const std::string& msg, int error, const char* file, int line)
      : MQException(msg, error, file, "MQClientException", line) {}
  const char* GetType() const noexcept override { return MQException::GetType(); }
};

class MQBrokerException : public MQException {
 public:
  MQBrokerException(const std::string& msg, int error, const char* file, int line)
      : MQException(msg, error, file, "MQBrokerException", line) {}
  const char* GetType() const noexcept override { return MQException::GetType(); }
};

// The throw site's path relative to the project root without its extension, the form
// "src/consumer/OffsetStore". The build maps the root away from __FILE__; an absolute
// path (a build without that mapping) is cut at its last "/src/"; without one, at its last
// "/binding/", then "/tests/", then "/tools/".
std::string sourcePathOf(const char* file);

}  // namespace ostrevia

// Records the throw site: THROW_MQEXCEPTION(MQClientException, "no route", -1).
#define THROW_MQEXCEPTION(ExceptionType, msg, err) \
  throw ExceptionType((msg), (err), ::ostrevia::sourcePathOf(__FILE__).c_str(), __LINE__)

#endif  // OSTREVIA_MQCLIENTEXCEPTION_H_
