// Names no other test of this run uses (topics, groups, instance names), so tests sharing a
// broker or a client factory never see each other's queues, members or offsets.
#ifndef OSTREVIA_TESTS_SUPPORT_UNIQUENAME_H_
#define OSTREVIA_TESTS_SUPPORT_UNIQUENAME_H_

#include <string>

namespace ostrevia {
namespace test {

// base + "_" + process id + "_" + a process-wide counter; only letters, digits, "_" and "-",
// so the result is a valid topic and group name.
std::string uniqueName(const std::string& base);

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_UNIQUENAME_H_
