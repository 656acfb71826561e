// The local name server: routes with bare-integer broker ids, the default topic, topics created
// by sending, order configurations, the topic list, and the HTTP address service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "BlockingClient.h"
#include "LocalCluster.h"
#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"
#include "protocol/TopicRouteData.h"

using namespace ostrevia;
using namespace ostrevia::localbroker;
using ostrevia::test::BlockingClient;

namespace {

// The header is allocated with new and handed to the command by pointer. Nothing in this file
// deletes it, so it must not be reused for a second command.
std::unique_ptr<RemotingCommand> routeRequest(const std::string& topic) {
  auto* header = new GetRouteInfoRequestHeader();
  header->topic = topic;
  return std::make_unique<RemotingCommand>(GET_TOPIC_ROUTE_INFO, header);
}

// The block is built over the local body string, so decoding has to finish while that string is
// alive. The caller owns the returned route, and callers assert that it is not null before reading
// it.
std::unique_ptr<TopicRouteData> decodeRoute(const RemotingCommand& response) {
  const std::string body = test::bodyOf(response);
  MemoryBlock block(body.data(), body.size());
  return std::unique_ptr<TopicRouteData>(TopicRouteData::Decode(&block));
}

std::string httpGet(const std::string& address, const std::string& path) {
  const auto colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return "";
  }
  // The request asks for the connection to be closed after the answer, because the read loop below
  // takes the end of the stream as the end of the answer and does not look at a content length.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  // The timeout covers one recv, not the whole exchange. If the server stays silent for five
  // seconds, recv returns -1, the loop ends and whatever arrived so far is returned, so a hung
  // server fails an expectation instead of blocking the test run.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

class NameServerTest : public ::testing::Test {
 protected:
  // Only broker-a gets a slave, and OnlyOnA lives on broker-a alone with 2 read and 3 write
  // queues, so swapped queue counts would show in the route. broker-b is configured first, yet the
  // default topic test expects it at index 1 of the broker list, so that list does not follow the
  // configured order.
  void SetUp() override {
    LocalClusterOptions options;
    options.brokers = {BrokerOptions{"broker-b", 0, false, 0}, BrokerOptions{"broker-a", 0, true, 0}};
    options.addressService = true;
    options.topics.push_back(TopicOptions{"OnlyOnA", 2, 3, PERM_READ | PERM_WRITE, {"broker-a"}});
    cluster = std::make_unique<LocalCluster>(options);
    cluster->start();
    client.connect(cluster->nameServerAddress());
  }

  std::unique_ptr<LocalCluster> cluster;
  // Declared after the cluster, so it is destroyed first and does not outlive the server it is
  // connected to.
  BlockingClient client;
};

TEST_F(NameServerTest, RouteWritesBrokerIdsAsBareIntegersAndDecodes) {
  auto request = routeRequest("OnlyOnA");
  auto response = client.call(*request);
  ASSERT_TRUE(response);
  ASSERT_EQ(0, response->getCode());
  const std::string body = test::bodyOf(*response);
  const std::string master = cluster->broker("broker-a").masterAddress();
  const std::string slave = cluster->broker("broker-a").slaveAddress();
  // This pins the exact text: the ids 0 (master) and 1 (slave) stand as keys without quotes, in
  // that order and with no spaces. A strict JSON writer would quote them, and the decoding below
  // alone would not reveal such a change.
  EXPECT_NE(std::string::npos, body.find("\"brokerAddrs\":{0:\"" + master + "\",1:\"" + slave + "\"}")) << body;

  auto route = decodeRoute(*response);
  ASSERT_TRUE(route);
  ASSERT_EQ(1u, route->getQueueDatas().size());
  EXPECT_EQ("broker-a", route->getQueueDatas()[0].brokerName);
  EXPECT_EQ(2, route->getQueueDatas()[0].readQueueNums);
  EXPECT_EQ(3, route->getQueueDatas()[0].writeQueueNums);
  EXPECT_EQ(PERM_READ | PERM_WRITE, route->getQueueDatas()[0].perm);
  ASSERT_EQ(1u, route->getBrokerDatas().size());
  EXPECT_EQ(master, route->getBrokerDatas()[0].brokerAddrs.at(0));
  EXPECT_EQ(slave, route->getBrokerDatas()[0].brokerAddrs.at(1));
  // No order configuration was set for this topic in this fixture, so the route must carry an
  // empty one. OrderTopicConfTravelsInTheRoute covers the other case.
  EXPECT_EQ("", route->getOrderTopicConf());
}

TEST_F(NameServerTest, DefaultTopicHasEveryBrokerWithEightQueues) {
  auto request = routeRequest("TBW102");
  auto response = client.call(*request);
  ASSERT_TRUE(response);
  ASSERT_EQ(0, response->getCode());
  auto route = decodeRoute(*response);
  ASSERT_TRUE(route);
  ASSERT_EQ(2u, route->getQueueDatas().size());
  for (const auto& q : route->getQueueDatas()) {
    SCOPED_TRACE(q.brokerName);
    EXPECT_EQ(8, q.readQueueNums);
    EXPECT_EQ(8, q.writeQueueNums);
    // The mask keeps the read and write bits only, so the default topic may carry further
    // permission bits without failing here.
    EXPECT_EQ(PERM_READ | PERM_WRITE, q.perm & (PERM_READ | PERM_WRITE));
  }
  EXPECT_EQ(1u, route->getBrokerDatas()[1].brokerAddrs.size());  // broker-b has no slave
}

// The same topic is looked up twice around one send. The first lookup must find nothing, and the
// second must list broker-b alone, because only that broker received the send and topic creation
// does not spread to broker-a.
TEST_F(NameServerTest, UnknownTopicAnswersNoRouteThenSendCreatesIt) {
  auto before = routeRequest("CreatedBySend");
  auto response = client.call(*before);
  ASSERT_TRUE(response);
  EXPECT_EQ(NO_TOPIC_ROUTE, response->getCode());
  // Even the error answer needs a body object, since its size is read through the pointer. It must
  // be an empty one.
  EXPECT_EQ(0, response->GetBody()->getSize());

  BlockingClient broker(cluster->brokerAddress("broker-b"));
  auto send = test::makeSendRequest("CreatedBySend", 2, "hello");
  auto sent = broker.call(*send);
  ASSERT_TRUE(sent);
  ASSERT_EQ(0, sent->getCode()) << sent->getRemark();

  auto after = routeRequest("CreatedBySend");
  response = client.call(*after);
  ASSERT_TRUE(response);
  ASSERT_EQ(0, response->getCode());
  auto route = decodeRoute(*response);
  ASSERT_TRUE(route);
  ASSERT_EQ(1u, route->getQueueDatas().size());
  EXPECT_EQ("broker-b", route->getQueueDatas()[0].brokerName);
  EXPECT_EQ(4, route->getQueueDatas()[0].writeQueueNums);  // min(defaultTopicQueueNums 4, 8)
}

TEST_F(NameServerTest, OrderTopicConfTravelsInTheRoute) {
  // Set while the cluster is already running, so the name server has to use the current value when
  // it answers and not one captured at start.
  cluster->setOrderTopicConf("OnlyOnA", "broker-a:2");
  auto request = routeRequest("OnlyOnA");
  auto response = client.call(*request);
  ASSERT_TRUE(response);
  auto route = decodeRoute(*response);
  ASSERT_TRUE(route);
  EXPECT_EQ("broker-a:2", route->getOrderTopicConf());
}

TEST_F(NameServerTest, ReadOnlyBrokerShowsWithoutWritePermission) {
  // The topic itself stays readable and writable; the broker's permission limits what the route
  // shows. Read and write (6) reduced to read (4) gives the "perm":4 searched for below.
  cluster->broker("broker-a").setPermission(PERM_READ);
  auto request = routeRequest("OnlyOnA");
  auto response = client.call(*request);
  ASSERT_TRUE(response);
  const std::string body = test::bodyOf(*response);
  EXPECT_NE(std::string::npos, body.find("\"perm\":4")) << body;
}

TEST_F(NameServerTest, TopicListAndUnsupportedCodes) {
  RemotingCommand list(GET_TOPIC_LIST);
  auto response = client.call(list);
  ASSERT_TRUE(response);
  ASSERT_EQ(0, response->getCode());
  const std::string body = test::bodyOf(*response);
  EXPECT_NE(std::string::npos, body.find("\"OnlyOnA\"")) << body;
  EXPECT_NE(std::string::npos, body.find("\"TBW102\"")) << body;

  // A code the server does not handle must still be answered, as the client is waiting on this
  // connection. The remark has to contain the number, so that a log shows which request was turned
  // down.
  RemotingCommand unknown(999);
  response = client.call(unknown);
  ASSERT_TRUE(response);
  EXPECT_EQ(3, response->getCode());
  EXPECT_NE(std::string::npos, response->getRemark().find("999"));
}

TEST_F(NameServerTest, AddressServiceAnswersTheNameServerList) {
  const std::string answer = httpGet(cluster->addressServiceAddress(), "/nsaddr");
  // rfind with position 0 can match only at the start, so this is a "begins with" test. The same
  // form is used for the status lines below.
  ASSERT_EQ(0u, answer.rfind("HTTP/1.0 200", 0)) << answer;
  const auto bodyAt = answer.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, bodyAt);
  // The four bytes skipped are the blank line's "\r\n\r\n". The rest must equal the address
  // exactly, so a trailing line break in the default reply would fail here.
  EXPECT_EQ(cluster->nameServerAddress(), answer.substr(bodyAt + 4));

  cluster->setAddressServiceReply(200, "127.0.0.1:1;127.0.0.1:2\r\n");
  // The blank line is part of the searched text, so the configured body must start right after the
  // headers. It must also come through unchanged, with its own trailing line break.
  EXPECT_NE(std::string::npos, httpGet(cluster->addressServiceAddress(), "/x").find("\r\n\r\n127.0.0.1:1;127.0.0.1:2\r\n"));
  cluster->setAddressServiceReply(404, "");
  EXPECT_EQ(0u, httpGet(cluster->addressServiceAddress(), "/x").rfind("HTTP/1.0 404", 0));
  cluster->setAddressServiceReply(-1, "");
  // With -1 the answer must not begin with an HTTP status line. An empty result satisfies this
  // too, since rfind then returns npos, which differs from 0.
  EXPECT_NE(0u, httpGet(cluster->addressServiceAddress(), "/x").rfind("HTTP/", 0));
}

// Uses the default options, not the fixture's. These are expected to give a broker-a and a
// broker-b, at least one broker without a slave, and no address service; the last two appear as
// null instead of being left out.
TEST(LocalClusterJson, AddressesLineNamesEveryServer) {
  LocalCluster cluster;
  cluster.start();
  const std::string line = cluster.addressesJson();
  EXPECT_NE(std::string::npos, line.find("\"nameServer\":\"" + cluster.nameServerAddress() + "\""));
  EXPECT_NE(std::string::npos, line.find("\"name\":\"broker-a\""));
  EXPECT_NE(std::string::npos, line.find("\"master\":\"" + cluster.brokerAddress("broker-b") + "\""));
  EXPECT_NE(std::string::npos, line.find("\"slave\":null"));
  EXPECT_NE(std::string::npos, line.find("\"addressService\":null"));
  // The text has to stay on one line, so that a reader can take it with a single line read.
  EXPECT_EQ(std::string::npos, line.find('\n'));
}

}  // namespace
