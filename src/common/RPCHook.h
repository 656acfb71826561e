// Hooks run around every remote call: before a request is encoded and after its response
// arrives. Called on whatever thread builds or completes the call; implementations keep
// no shared state.
#ifndef OSTREVIA_COMMON_RPCHOOK_H_
#define OSTREVIA_COMMON_RPCHOOK_H_

#include <string>

namespace ostrevia {

class RemotingCommand;

class RPCHook {
 public:
  virtual ~RPCHook() = default;
  virtual void doBeforeRequest(const std::string& remoteAddr, RemotingCommand& request) = 0;
  virtual void doAfterResponse(RemotingCommand& request, RemotingCommand& response) = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_COMMON_RPCHOOK_H_
