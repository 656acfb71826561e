// A plain blocking TCP client of the remoting protocol for integration tests of the local
// broker: it encodes requests with the library's RemotingCommand, writes them and reads
// frames until the answer with the request's opaque arrives; requests that the broker sends
// meanwhile (codes 40, 220, 307) are kept for nextRequest(). One thread uses it at a time.
#ifndef OSTREVIA_TESTS_SUPPORT_BLOCKINGCLIENT_H_
#define OSTREVIA_TESTS_SUPPORT_BLOCKINGCLIENT_H_

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "SessionCredentials.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace test {

class BlockingClient {
 public:
  BlockingClient() = default;
  // Connects to "host:port"; throws std::runtime_error on failure.
  explicit BlockingClient(const std::string& address);
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  bool connect(const std::string& address);
  void close();
  bool isOpen() const { return m_fd >= 0; }
  // The local port of the connection (the born host port of what it sends).
  uint16_t localPort() const;

  // Signs every later request with these credentials (the library's signing hook).
  void setCredentials(const SessionCredentials& credentials) { m_credentials = credentials; }

  // Signs (when credentials are set), encodes and writes the request, then waits for its answer.
  // Null on time-out or when the connection closes.
  std::unique_ptr<RemotingCommand> call(RemotingCommand& request,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  bool sendOneway(RemotingCommand& request);
  // Writes the command as it is (no signing, no flags changed), e.g. an answer to a broker request.
  bool write(RemotingCommand& command);
  bool sendRaw(const std::string& bytes);

  // The next request the broker sent, waiting up to timeout; null if none came.
  std::unique_ptr<RemotingCommand> nextRequest(std::chrono::milliseconds timeout);
  // True once the peer has closed the connection (reading any frames still on the way).
  bool waitClosed(std::chrono::milliseconds timeout);

  // Reads one frame (without its length prefix) within timeout; nullopt on time-out or close.
  std::optional<std::string> readFrame(std::chrono::milliseconds timeout);

  // The frame of a command: [total length][header length][header][body].
  static std::string frameOf(RemotingCommand& command);
  // A frame from a header text written by hand and a body.
  static std::string rawFrame(const std::string& headerJson, const std::string& body = "");

 private:
  bool readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
  // The next frame, request or response, decoded; null when none comes before the deadline.
  std::unique_ptr<RemotingCommand> readCommand(std::chrono::steady_clock::time_point deadline);

  int m_fd = -1;
  std::deque<std::unique_ptr<RemotingCommand>> m_requests;
  std::optional<SessionCredentials> m_credentials;
};

// Requests the broker tests build over and over.
std::unique_ptr<RemotingCommand> makeSendRequest(const std::string& topic, int queueId, const std::string& body,
                                                 const std::string& properties = "", int flag = 0, int sysFlag = 0,
                                                 const std::string& defaultTopic = "TBW102", int defaultQueues = 4);
std::unique_ptr<RemotingCommand> makePullRequest(const std::string& group, const std::string& topic, int queueId,
                                                 int64_t queueOffset, int maxMsgNums = 32, int sysFlag = 0,
                                                 const std::string& subscription = "*", int64_t commitOffset = 0,
                                                 int64_t suspendMillis = 0);
// A heartbeat of one client: one consumer group with subscriptions (topic -> expression) and,
// when producerGroup is not empty, one producer group.
std::unique_ptr<RemotingCommand> makeHeartbeat(const std::string& clientId, const std::string& consumerGroup,
                                               const std::map<std::string, std::string>& subscriptions,
                                               const std::string& producerGroup = "");
// The properties string: key 0x01 value 0x02 for each pair, in key order.
std::string propertiesString(const std::map<std::string, std::string>& properties);
// The text of an extension member of a decoded command ("" when absent).
std::string extField(const RemotingCommand& command, const std::string& name);
std::string bodyOf(const RemotingCommand& command);

}  // namespace test
}  // namespace ostrevia

#endif  // OSTREVIA_TESTS_SUPPORT_BLOCKINGCLIENT_H_
