// Encoded requests for tests that drive the remoting client by hand: a send, a max-offset
// query, a route lookup and a heartbeat, each ready for invokeSync/invokeAsync.
#ifndef OSTREVIA_TESTS_SUPPORT_REMOTINGREQUESTS_H_
#define OSTREVIA_TESTS_SUPPORT_REMOTINGREQUESTS_H_

#include <memory>
#include <string>

#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace test {

std::unique_ptr<RemotingCommand> sendRequest(const std::string& group, const std::string& topic, int queueId,
                                             const std::string& body);
std::unique_ptr<RemotingCommand> maxOffsetRequest(const std::string& topic, int queueId);
std::unique_ptr<RemotingCommand> routeRequest(const std::string& topic);
// A heartbeat of producer group `producerGroup`, and of consumer group `consumerGroup` unless empty.
std::unique_ptr<RemotingCommand> heartbeatRequest(const std::string& clientId, const std::string& producerGroup,
                                                  const std::string& consumerGroup = "");

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_REMOTINGREQUESTS_H_
