// Handler for the requests that brokers send to this client over its own connections: a
// change of a group's members (40), an offset reset (220) and a request for running
// information (307), handed to the consumer operations of the client factory (which run the
// first two later, on its "ConsumerTimer" thread); every other code is answered by nothing. One
// per client factory, registered on its remoting client.
// Owns nothing; the operations are not owned. The remoting client calls processRequest on a
// "networkTP" pool thread, one request per call, several at once; the processor keeps no
// state and no lock, and nothing it calls may throw out of it onto that thread.
#ifndef OSTREVIA_TRANSPORT_CLIENTREMOTINGPROCESSOR_H_
#define OSTREVIA_TRANSPORT_CLIENTREMOTINGPROCESSOR_H_

#include <string>

namespace ostrevia {

class ConsumerGroupOperations;
class RemotingCommand;

class ClientRemotingProcessor {
 public:
  explicit ClientRemotingProcessor(ConsumerGroupOperations* operations);
  virtual ~ClientRemotingProcessor() = default;
  ClientRemotingProcessor(const ClientRemotingProcessor&) = delete;
  ClientRemotingProcessor& operator=(const ClientRemotingProcessor&) = delete;

  // Returns the answer (the remoting client sends and deletes it) or null for none. The
  // request stays owned by the caller. A request whose header or body is malformed is
  // logged and answered by nothing.
  virtual RemotingCommand* processRequest(const std::string& peerAddress, RemotingCommand* request);

 protected:
  // For handlers that answer on their own (tests of the remoting client).
  ClientRemotingProcessor() : m_operations(nullptr) {}

 private:
  void notifyConsumerIdsChanged(RemotingCommand* request);
  void resetOffset(RemotingCommand* request);
  RemotingCommand* getConsumerRunningInfo(const std::string& peerAddress, RemotingCommand* request);

  ConsumerGroupOperations* m_operations;  // not owned
};

}  // namespace ostrevia

#endif  // OSTREVIA_TRANSPORT_CLIENTREMOTINGPROCESSOR_H_
