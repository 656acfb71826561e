// Faults that spoil an answer after the request was processed (garbage bytes, half a frame and
// a close) and a name server stopped and restarted on its port while the brokers keep serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "BlockingClient.h"
#include "LocalCluster.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"

using namespace ostrevia;
using namespace ostrevia::localbroker;
using ostrevia::test::BlockingClient;
using ostrevia::test::makeSendRequest;

namespace {

// A plain socket that writes bytes and collects every byte the peer sends, so that a test sees
// exactly what came back, frame or not.
class RawPeer {
 public:
  explicit RawPeer(const std::string& address) {
    const auto colon = address.find(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~RawPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool connected() const { return m_fd >= 0; }
  bool write(const std::string& bytes) { return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }

  // Reads until the peer closes, or until it has been quiet for `quiet`.
  std::string readAll(std::chrono::milliseconds quiet) {
    std::string got;
    char chunk[4096];
    for (;;) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
      const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        m_closed = true;
        return got;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool closedByPeer() const { return m_closed; }

 private:
  int m_fd = -1;
  bool m_closed = false;
};

std::uint32_t prefixOf(const std::string& bytes, std::size_t at = 0) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

class AnswerFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalClusterOptions options;
    options.brokers = {BrokerOptions{"broker-a", 0, false, 0}};
    options.topics.push_back(TopicOptions{"TopicA", 1, 1, PERM_READ | PERM_WRITE, {}});
    cluster = std::make_unique<LocalCluster>(options);
    cluster->start();
  }
  LocalBroker& broker() { return cluster->broker("broker-a"); }
  std::string sendFrame(const std::string& body) {
    auto request = makeSendRequest("TopicA", 0, body);
    return BlockingClient::frameOf(*request);
  }

  std::unique_ptr<LocalCluster> cluster;
};

TEST_F(AnswerFaultsTest, SpoiledAnswersFollowAProcessedRequest) {
  enum class Expect { kBadHeaderFrame, kRandomPrefix, kHalfFrameThenClose };
  struct Case {
    const char* name;
    Fault fault;
    Expect expect;
  } cases[] = {
      {"garbage header", Fault::garbageAnswer(), Expect::kBadHeaderFrame},
      {"random bytes", Fault::garbageAnswer(Fault::Garbage::kRandomBytes), Expect::kRandomPrefix},
      {"cut mid-frame", Fault::cutAnswer(), Expect::kHalfFrameThenClose},
  };
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker().faults().set(SEND_MESSAGE, c.fault.times(1));
    RawPeer peer(cluster->brokerAddress("broker-a"));
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.write(sendFrame(c.name)));
    const std::string got = peer.readAll(std::chrono::milliseconds(500));
    EXPECT_EQ(++stored, broker().maxOffset("TopicA", 0)) << "the request is processed before its answer is spoiled";
    EXPECT_EQ(static_cast<std::size_t>(stored), broker().faults().hits(SEND_MESSAGE));
    ASSERT_GE(got.size(), 8u);
    const std::uint32_t length = prefixOf(got);
    switch (c.expect) {
      case Expect::kBadHeaderFrame: {
        ASSERT_EQ(4 + length, got.size()) << "a whole frame, as long as its prefix says";
        const std::uint32_t headerLength = prefixOf(got, 4);
        ASSERT_LE(8 + headerLength, got.size());
        const std::string header = got.substr(8, headerLength);
        EXPECT_NE('{', header[0]);
        EXPECT_EQ(std::string::npos, header.find("\"code\""));
        EXPECT_FALSE(peer.closedByPeer());
        break;
      }
      case Expect::kRandomPrefix:
        EXPECT_EQ(64u, got.size());
        EXPECT_GT(length, 16u << 20) << "no frame is this long";
        EXPECT_FALSE(peer.closedByPeer());
        break;
      case Expect::kHalfFrameThenClose:
        EXPECT_LT(got.size(), 4 + length) << "fewer bytes than the prefix announces";
        EXPECT_TRUE(peer.closedByPeer());
        break;
    }
  }
  // Counted faults are used up: the next send on a fresh connection is answered properly.
  BlockingClient client(cluster->brokerAddress("broker-a"));
  auto request = makeSendRequest("TopicA", 0, "after");
  auto response = client.call(*request);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
}

TEST_F(AnswerFaultsTest, GarbageKeepsTheConnectionAndLaterAnswersFollowIt) {
  // The answer after a garbage frame arrives as a whole frame behind it: a client that cuts
  // frames by length prefix stays in step even when it cannot parse one.
  broker().faults().set(SEND_MESSAGE, Fault::garbageAnswer().times(1));
  BlockingClient client(cluster->brokerAddress("broker-a"));
  auto first = makeSendRequest("TopicA", 0, "spoiled");
  ASSERT_TRUE(client.sendRaw(BlockingClient::frameOf(*first)));
  auto garbage = client.readFrame(std::chrono::milliseconds(3000));
  ASSERT_TRUE(garbage);
  auto second = makeSendRequest("TopicA", 0, "fine");
  auto response = client.call(*second);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
  EXPECT_EQ(2, broker().maxOffset("TopicA", 0));
}

TEST_F(AnswerFaultsTest, CutAnswerDropsEverythingQueuedBehindIt) {
  // A pipelined second request on the cut connection gets nothing: the close comes right after
  // the half frame, never a whole answer after it.
  broker().faults().set(SEND_MESSAGE, Fault::cutAnswer().times(1));
  RawPeer peer(cluster->brokerAddress("broker-a"));
  ASSERT_TRUE(peer.write(sendFrame("one") + sendFrame("two")));
  const std::string got = peer.readAll(std::chrono::milliseconds(2000));
  EXPECT_TRUE(peer.closedByPeer());
  ASSERT_GE(got.size(), 4u);
  EXPECT_LT(got.size(), 4 + prefixOf(got));
}

TEST_F(AnswerFaultsTest, NameServerStopsAndRestartsOnItsPort) {
  const std::string address = cluster->nameServerAddress();
  auto routeRequest = [] {
    auto* header = new GetRouteInfoRequestHeader();
    header->topic = "TopicA";
    return std::make_unique<RemotingCommand>(GET_TOPIC_ROUTE_INFO, header);
  };
  BlockingClient before(address);
  cluster->stopNameServer();
  EXPECT_FALSE(cluster->nameServerRunning());
  EXPECT_TRUE(before.waitClosed(std::chrono::milliseconds(3000)));
  EXPECT_FALSE(BlockingClient().connect(address)) << "refused while stopped";
  cluster->stopNameServer();  // twice is harmless

  // The brokers serve on meanwhile.
  BlockingClient brokerClient(cluster->brokerAddress("broker-a"));
  auto send = makeSendRequest("TopicA", 0, "while the name server is down");
  auto sent = brokerClient.call(*send);
  ASSERT_TRUE(sent);
  EXPECT_EQ(0, sent->getCode());

  cluster->restartNameServer();
  cluster->restartNameServer();  // twice is harmless
  EXPECT_TRUE(cluster->nameServerRunning());
  EXPECT_EQ(address, cluster->nameServerAddress());
  BlockingClient after(address);
  auto route = routeRequest();
  auto response = after.call(*route);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
  // Its faults survive the restart, as a broker's do.
  cluster->nameServerFaults().set(GET_TOPIC_ROUTE_INFO, Fault::errorCode(1, "still faulty").times(1));
  cluster->stopNameServer();
  cluster->restartNameServer();
  BlockingClient again(address);
  auto faulty = routeRequest();
  response = again.call(*faulty);
  ASSERT_TRUE(response);
  EXPECT_EQ(1, response->getCode());
}

}  // namespace
