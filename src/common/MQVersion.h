// The protocol version that every command built by this client announces.
#ifndef OSTREVIA_COMMON_MQVERSION_H_
#define OSTREVIA_COMMON_MQVERSION_H_

#include <string>

namespace ostrevia {

class MQVersion {
 public:
  static const int s_CurrentVersion;

  // No version has a description; kept for callers that print one.
  static std::string getVersionDesc(int value);
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_MQVERSION_H_
