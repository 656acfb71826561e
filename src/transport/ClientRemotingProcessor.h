// Handler for the requests that brokers send to this client over its own connections.
// The remoting client calls processRequest on a "networkTP" pool thread, one request per
// call, several at once; an implementation keeps no lock while it calls out.
#ifndef OSTREVIA_TRANSPORT_CLIENTREMOTINGPROCESSOR_H_
#define OSTREVIA_TRANSPORT_CLIENTREMOTINGPROCESSOR_H_

#include <string>

namespace ostrevia {

class RemotingCommand;

class ClientRemotingProcessor {
 public:
  virtual ~ClientRemotingProcessor() = default;

  // Returns the answer (the remoting client sends and deletes it) or null for none. The
  // request stays owned by the caller.
  virtual RemotingCommand* processRequest(const std::string& peerAddress,
                                          RemotingCommand* request) = 0;
};

}  // namespace ostrevia

#endif  // OSTREVIA_TRANSPORT_CLIENTREMOTINGPROCESSOR_H_
