/*
 * Speaks the remoting protocol over one blocking IPv4 socket and builds the requests that tests
 * send through it. A call signs, encodes and writes a frame, then reads frames until the matching
 * answer arrives, and broker requests met on the way wait in m_requests. Each wait is turned into
 * a steady-clock deadline that is passed down through readCommand(), readFrame() and readExact(),
 * so a frame arriving in pieces does not restart the time-out. The socket and the queue belong
 * together: closing or reconnecting empties both.
 */
#include "BlockingClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/ClientRPCHook.h"
#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"

namespace ostrevia {
namespace test {

namespace {

// Appends the most significant byte first; each cast keeps the low eight bits of the shifted
// value. For example, 258 is appended as 00 00 01 02.
void putBigEndian32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

// The destructor does not run when a constructor throws, so this relies on connect() having closed
// its socket on each failing path after opening it.
BlockingClient::BlockingClient(const std::string& address) {
  if (!connect(address)) throw std::runtime_error("cannot connect to " + address);
}

BlockingClient::~BlockingClient() { close(); }

// Drops the current connection and its queued requests before trying the new address, so a false
// return leaves the client closed, not on its old connection. m_fd is set only once the connection
// stands.
bool BlockingClient::connect(const std::string& address) {
  close();
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return false;
  }
  // Without Nagle's algorithm small frames leave at once instead of waiting for earlier data to be
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  m_fd = fd;
  return true;
}

// Returns 0 when there is no connection or the lookup fails; the system picks the real port during
// connect().
uint16_t BlockingClient::localPort() const {
  sockaddr_in sa{};
  socklen_t length = sizeof(sa);
  if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) return 0;
  return ntohs(sa.sin_port);
}

// May be called repeatedly. Queued requests go too, so nextRequest() cannot return one from an
// earlier connection; the credentials stay for the next one.
void BlockingClient::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_requests.clear();
}

// Encode() must run before the blocks are fetched. The head block already carries both length
// words, so only the body is appended.
std::string BlockingClient::frameOf(RemotingCommand& command) {
  command.Encode();
  const MemoryBlock* head = command.GetHead();
  const MemoryBlock* body = command.GetBody();
  std::string bytes(head->getData(), static_cast<size_t>(head->getSize()));
  if (body->getSize() > 0) bytes.append(body->getData(), static_cast<size_t>(body->getSize()));
  return bytes;
}

std::string BlockingClient::rawFrame(const std::string& headerJson, const std::string& body) {
  std::string frame;
  // The total counts the header-length word, the header and the body, but not itself. A 10-byte
  // header with a 3-byte body gives 17, then 10, in a frame of 21 bytes.
  putBigEndian32(frame, static_cast<uint32_t>(4 + headerJson.size() + body.size()));
  putBigEndian32(frame, static_cast<uint32_t>(headerJson.size()));
  return frame + headerJson + body;
}

// send() may take only part of the data, so the loop goes on from the first unsent byte.
// MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
// test process. After false, part of the bytes may already be sent.
bool BlockingClient::sendRaw(const std::string& bytes) {
  if (m_fd < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool BlockingClient::write(RemotingCommand& command) { return sendRaw(frameOf(command)); }

bool BlockingClient::sendOneway(RemotingCommand& request) {
  // The flag must be set before signing and encoding for the written frame to carry it.
  request.markOnewayRPC();
  if (m_credentials) ClientRPCHook(*m_credentials).doBeforeRequest("", request);
  return write(request);
}

std::unique_ptr<RemotingCommand> BlockingClient::call(RemotingCommand& request, std::chrono::milliseconds timeout) {
  if (m_credentials) ClientRPCHook(*m_credentials).doBeforeRequest("", request);
  if (!write(request)) return nullptr;
  // The time-out covers waiting for the answer only; the clock starts after the write.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::unique_ptr<RemotingCommand> command = readCommand(deadline);
    if (!command) return nullptr;
    if (!command->isResponseType()) {
      m_requests.push_back(std::move(command));
      continue;
    }
    if (command->getOpaque() != request.getOpaque()) continue;  // a late answer to an earlier request
    // A response's code is a result status, so the type of its header has to come from the
    // request's code.
    command->SetExtHeader(request.getCode());
    return command;
  }
}

// Serves requests that call() set aside first, oldest first and without touching the socket; the
// timeout matters only when that queue is empty. Responses read while waiting are thrown away.
std::unique_ptr<RemotingCommand> BlockingClient::nextRequest(std::chrono::milliseconds timeout) {
  if (!m_requests.empty()) {
    auto first = std::move(m_requests.front());
    m_requests.pop_front();
    return first;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::unique_ptr<RemotingCommand> command = readCommand(deadline);
    if (!command) return nullptr;
    if (command->isResponseType()) continue;
    command->SetExtHeader(command->getCode());
    return command;
  }
}

std::unique_ptr<RemotingCommand> BlockingClient::readCommand(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one whole millisecond left counts as expired.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return nullptr;
  auto frame = readFrame(left);
  if (!frame) return nullptr;
  return std::unique_ptr<RemotingCommand>(RemotingCommand::Decode(MemoryBlock(frame->data(), frame->size())));
}

// Reads and discards whatever arrives, so frames still unread are lost to call() and
// nextRequest(). It does not close our side: m_fd stays set after true. A client that has no
// connection counts as closed.
bool BlockingClient::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char scratch[4096];
  while (m_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(m_fd, scratch, sizeof(scratch), 0);
    // Zero from recv() is an orderly close, and errors such as a reset also mean the connection is
    // gone. EINTR and EAGAIN just lead to another round.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return true;
}

// Either fills all n bytes or returns false, in which case bytes already taken from the socket are
// not put back. With n of zero it succeeds at once, whatever the deadline.
bool BlockingClient::readExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Polling first keeps the blocking recv() from waiting past the deadline.
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t k = ::recv(m_fd, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

std::optional<std::string> BlockingClient::readFrame(std::chrono::milliseconds timeout) {
  if (m_fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned char prefix[4];
  if (!readExact(reinterpret_cast<char*>(prefix), 4, deadline)) return std::nullopt;
  // The bytes are widened to unsigned before shifting, because a plain unsigned char would become
  // a signed int and 128 or more shifted by 24 would not fit.
  const uint32_t length = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) | (uint32_t(prefix[2]) << 8) | prefix[3];
  // Lengths above 64 MiB are refused before the buffer is allocated, so a garbled prefix cannot
  // ask for gigabytes.
  if (length > (64u << 20)) return std::nullopt;
  std::string frame(length, '\0');
  // The rest of a frame whose prefix arrived follows at once; allow it a little longer.
  if (!readExact(&frame[0], length, std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5)))) {
    return std::nullopt;
  }
  return frame;
}

std::unique_ptr<RemotingCommand> makeSendRequest(const std::string& topic, int queueId, const std::string& body,
                                                 const std::string& properties, int flag, int sysFlag,
                                                 const std::string& defaultTopic, int defaultQueues) {
  auto* header = new SendMessageRequestHeader();
  header->producerGroup = "test_producer";
  header->topic = topic;
  header->defaultTopic = defaultTopic;
  header->defaultTopicQueueNums = defaultQueues;
  header->queueId = queueId;
  header->sysFlag = sysFlag;
  // A constant instead of the clock lets tests compare the stored value exactly.
  header->bornTimestamp = 1700000000123LL;
  header->flag = flag;
  header->properties = properties;
  auto request = std::make_unique<RemotingCommand>(SEND_MESSAGE, header);
  request->SetBody(body.data(), static_cast<int>(body.size()));
  request->setMsgBody(body);
  return request;
}

// sysFlag is passed on as given: setting commitOffset or suspendMillis changes no flag bit here,
// so callers must supply matching bits themselves.
std::unique_ptr<RemotingCommand> makePullRequest(const std::string& group, const std::string& topic, int queueId,
                                                 int64_t queueOffset, int maxMsgNums, int sysFlag,
                                                 const std::string& subscription, int64_t commitOffset,
                                                 int64_t suspendMillis) {
  auto* header = new PullMessageRequestHeader();
  header->consumerGroup = group;
  header->topic = topic;
  header->queueId = queueId;
  header->maxMsgNums = maxMsgNums;
  header->sysFlag = sysFlag;
  header->subscription = subscription;
  header->queueOffset = queueOffset;
  header->commitOffset = commitOffset;
  header->suspendTimeoutMillis = suspendMillis;
  header->subVersion = 1;
  return std::make_unique<RemotingCommand>(PULL_MESSAGE, header);
}

// An empty group name leaves out its whole section, so with both names empty the body holds only
// clientID.
std::unique_ptr<RemotingCommand> makeHeartbeat(const std::string& clientId, const std::string& consumerGroup,
                                               const std::map<std::string, std::string>& subscriptions,
                                               const std::string& producerGroup) {
  Json::Value root(Json::objectValue);
  root["clientID"] = clientId;
  if (!consumerGroup.empty()) {
    Json::Value consumer(Json::objectValue);
    consumer["groupName"] = consumerGroup;
    consumer["consumeFromWhere"] = 1;
    consumer["consumeType"] = 1;
    consumer["messageModel"] = 1;
    Json::Value subs(Json::arrayValue);
    for (const auto& kv : subscriptions) {
      Json::Value s(Json::objectValue);
      s["topic"] = kv.first;
      s["subString"] = kv.second;
      s["subVersion"] = "1";
      subs.append(s);
    }
    if (!subs.empty()) consumer["subscriptionDataSet"] = subs;
    // The member does not exist yet; append() turns the null value that operator[] creates into an
    // array.
    root["consumerDataSet"].append(consumer);
  }
  if (!producerGroup.empty()) {
    Json::Value producer(Json::objectValue);
    producer["groupName"] = producerGroup;
    root["producerDataSet"].append(producer);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string body = Json::writeString(builder, root);
  auto request = std::make_unique<RemotingCommand>(HEARTBEAT);
  request->SetBody(body.data(), static_cast<int>(body.size()));
  request->setMsgBody(body);
  return request;
}

// Each pair ends with 0x02, the last one too: {a=1, b=2} becomes a 01 1 02 b 01 2 02. Nothing is
// escaped, so keys and values must not contain these two bytes.
std::string propertiesString(const std::map<std::string, std::string>& properties) {
  std::string out;
  for (const auto& kv : properties) {
    out += kv.first;
    out.push_back('\x01');
    out += kv.second;
    out.push_back('\x02');
  }
  return out;
}

// An absent field and an empty one both give "". Values that are not strings come back as JSON
// text with the newline toStyledString() adds.
std::string extField(const RemotingCommand& command, const std::string& name) {
  const Json::Value& fields = command.getParsedJson()["extFields"];
  if (!fields.isObject() || !fields.isMember(name)) return "";
  const Json::Value& v = fields[name];
  return v.isString() ? v.asString() : v.toStyledString();
}

std::string bodyOf(const RemotingCommand& command) {
  const MemoryBlock* body = command.GetBody();
  return body->getSize() > 0 ? std::string(body->getData(), static_cast<size_t>(body->getSize())) : std::string();
}

}  // namespace test
}  // namespace ostrevia
