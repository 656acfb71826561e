// A burst of sends right after start() against a broker that is slow to take connections: the
// first send opens the connection and every other send waits for it (up to the connect
// time-out) instead of failing its attempts at once. The broker's slowness is a proxy whose
// listen backlog is full for a while, so the kernel drops the first SYN and the client's
// retransmission connects about a second later; the routes come from a name server stand-in
// that points the topic at the proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockingClient.h"
#include "ClusterTest.h"
#include "DefaultMQProducer.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "TestSocketServer.h"
#include "UniqueName.h"
#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace {

using std::chrono::milliseconds;
using test::BlockingClient;
using test::TestSocketServer;
using test::uniqueName;

const int GET_ROUTE = 105;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Forwards connections to target, but takes none during the first holdFor: its backlog is
// full, so a connect made then completes only with a later SYN retransmission.
class SlowAcceptProxy {
 public:
  SlowAcceptProxy(const std::string& target, milliseconds holdFor) : m_target(target) {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    int on = 1;
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(m_listenFd, 0) != 0) {
      return;
    }
    socklen_t length = sizeof(address);
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Each completed connect takes a backlog slot; the first one left hanging proves it full.
    for (int attempt = 0; attempt < 16 && !m_ready; ++attempt) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
      m_fillers.push_back(fd);
      sockaddr_in to = loopback(m_port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) continue;
      if (errno != EINPROGRESS) break;
      pollfd descriptor{fd, POLLOUT, 0};
      m_ready = ::poll(&descriptor, 1, 300) == 0;
    }
    m_thread = std::thread([this, holdFor]() { run(holdFor); });
  }

  ~SlowAcceptProxy() {
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
    for (std::thread& pump : m_pumps) pump.join();
    for (int fd : m_fillers) ::close(fd);
    std::lock_guard<std::mutex> lock(m_fdsMutex);
    for (int fd : m_fds) ::close(fd);
    ::close(m_listenFd);
  }

  bool ready() const { return m_ready; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  int accepted() const { return m_accepted.load(); }

 private:
  void run(milliseconds holdFor) {
    const auto until = std::chrono::steady_clock::now() + holdFor;
    while (!m_stopping && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    // The fillers go: their queued connections are taken and closed at once below.
    for (int fd : m_fillers) ::close(fd);
    m_fillers.clear();
    bool draining = true;
    while (!m_stopping) {
      pollfd descriptor{m_listenFd, POLLIN, 0};
      if (::poll(&descriptor, 1, draining ? 0 : 50) <= 0) {
        draining = false;
        continue;
      }
      int client = ::accept(m_listenFd, nullptr, nullptr);
      if (client < 0) continue;
      if (draining) {
        ::close(client);  // a filler's connection
        continue;
      }
      forward(client);
    }
  }

  void forward(int client) {
    const size_t colon = m_target.rfind(':');
    sockaddr_in to = loopback(static_cast<uint16_t>(std::stoi(m_target.substr(colon + 1))));
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    ++m_accepted;
    {
      std::lock_guard<std::mutex> lock(m_fdsMutex);
      m_fds.push_back(client);
      m_fds.push_back(server);
    }
    m_pumps.emplace_back([this, client, server]() { pump(client, server); });
  }

  // Copies bytes both ways until either side closes or the proxy stops.
  void pump(int a, int b) {
    char buffer[65536];
    while (!m_stopping) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
        const int to = i == 0 ? b : a;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  std::string m_target;
  int m_listenFd = -1;
  uint16_t m_port = 0;
  bool m_ready = false;
  std::vector<int> m_fillers;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
  std::vector<std::thread> m_pumps;  // touched by m_thread only, joined after it
  std::mutex m_fdsMutex;             // guards m_fds
  std::vector<int> m_fds;
};

std::unique_ptr<RemotingCommand> decode(const std::string& frame) {
  MemoryBlock block(frame.data(), static_cast<int>(frame.size()));
  return std::unique_ptr<RemotingCommand>(RemotingCommand::Decode(block));
}

class ConnectBurstTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    startCluster("BurstTopic", 4, 4);
  }
};

TEST_F(ConnectBurstTest, SendsRightAfterStartWaitForTheFirstConnectAndAllSucceed) {
  const std::string brokerAddress = cluster->broker("broker-a").masterAddress();
  SlowAcceptProxy proxy(brokerAddress, milliseconds(300));
  ASSERT_TRUE(proxy.ready());

  // A topic on broker-a only, its route as the name server gives it with broker-a behind the
  // proxy, so every send goes through the one slow connect.
  localbroker::TopicOptions onA = test::topicOptions(uniqueName("BurstTopicA"), 4, 4);
  onA.brokers = {"broker-a"};
  cluster->createTopic(onA);
  const std::string topic = onA.name;
  BlockingClient lookup(cluster->nameServerAddress());
  RemotingCommand routeRequest(GET_ROUTE, new GetRouteInfoRequestHeader(topic));
  std::unique_ptr<RemotingCommand> routeAnswer = lookup.call(routeRequest);
  ASSERT_TRUE(routeAnswer);
  const MemoryBlock* routeBody = routeAnswer->GetBody();
  ASSERT_GT(routeBody->getSize(), 0);
  std::string route(routeBody->getData(), static_cast<size_t>(routeBody->getSize()));
  for (size_t at = route.find(brokerAddress); at != std::string::npos; at = route.find(brokerAddress)) {
    route.replace(at, brokerAddress.size(), proxy.address());
  }
  TestSocketServer nameServer([&route](TestSocketServer& server, size_t connection, const std::string& frame) {
    std::unique_ptr<RemotingCommand> received = decode(frame);
    if (!received || received->isResponseType()) return;
    const bool isRoute = received->getCode() == GET_ROUTE;
    RemotingCommand answer(isRoute ? 0 : 17, "CPP", 63, received->getOpaque(), 0, isRoute ? "" : "no route",
                           nullptr);
    answer.markResponseType();
    if (isRoute) answer.SetBody(route.data(), static_cast<int>(route.size()));
    server.send(connection, BlockingClient::frameOf(answer));
  });

  DefaultMQProducer producer(uniqueName("BurstGroup"));
  producer.setNamesrvAddr(nameServer.address());
  producer.setInstanceName(uniqueName("burst"));
  producer.start();
  const int senders = 8;
  std::vector<std::string> outcomes(senders);
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&, i]() {
      MQMessage msg(topic, "burst " + std::to_string(i));
      try {
        outcomes[i] = producer.send(msg).getSendStatus() == SEND_OK ? "SEND_OK" : "not SEND_OK";
      } catch (const MQException& e) {
        outcomes[i] = messageText(e) + " / " + (e.GetCause() ? messageText(*e.GetCause()) : "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < senders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("SEND_OK", outcomes[i]);
  }
  EXPECT_EQ(1, proxy.accepted()) << "one connection, shared by every send";
  EXPECT_EQ(static_cast<size_t>(senders), storedCount(topic));
  EXPECT_EQ(std::string::npos, route.find(cluster->broker("broker-b").masterAddress()));
  producer.shutdown();
}

}  // namespace
}  // namespace ostrevia
