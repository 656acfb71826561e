// How the local broker serves its connections: every connection lives on one I/O thread and
// answers are written inline (those of pipelined requests together, in order); a client that
// stops reading holds up neither its thread nor its own later answers; a held pull is answered
// on its own connection whichever thread the waking send came on, whole even when the socket
// does not take it at once and the connection answers its own requests meanwhile; stopping with work on every
// thread closes every client and a restart serves again; and the frame header is read the same
// whatever member types and order a peer writes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BlockingClient.h"
#include "LocalCluster.h"
#include "common/MemoryBlock.h"
#include "Fault.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"

using namespace ostrevia;
using namespace ostrevia::localbroker;
using ostrevia::test::BlockingClient;
using ostrevia::test::bodyOf;
using ostrevia::test::extField;
using ostrevia::test::makePullRequest;
using ostrevia::test::makeSendRequest;

namespace {

std::unique_ptr<LocalCluster> startCluster(int ioThreads) {
  LocalClusterOptions options;
  options.brokers = {BrokerOptions{"broker-a", 0, false, 0}};
  options.topics.push_back(TopicOptions{"TopicA", 4, 4, PERM_READ | PERM_WRITE, {}});
  options.ioThreads = ioThreads;
  auto cluster = std::make_unique<LocalCluster>(options);
  cluster->start();
  return cluster;
}

std::unique_ptr<RemotingCommand> decode(const std::string& frame) {
  return std::unique_ptr<RemotingCommand>(RemotingCommand::Decode(MemoryBlock(frame.data(), frame.size())));
}

TEST(ConnectionTest, ClientThatStopsReadingHoldsUpNeitherItsThreadNorItsLaterAnswers) {
  // One I/O thread: were a write to block, the other client would wait behind it.
  auto cluster = startCluster(1);
  LocalBroker& broker = cluster->broker("broker-a");
  const std::string big(1 << 20, 'p');
  for (int i = 0; i < 4; ++i) broker.putMessage("TopicA", 0, big + static_cast<char>('0' + i));

  // Eight pulls of megabytes each, far beyond what the socket buffers hold, sent and not read.
  BlockingClient slow(cluster->brokerAddress("broker-a"));
  std::vector<int> opaques;
  std::string requests;
  for (int i = 0; i < 8; ++i) {
    auto pull = makePullRequest("g1", "TopicA", 0, 0, 4);
    opaques.push_back(pull->getOpaque());
    requests += BlockingClient::frameOf(*pull);
  }
  ASSERT_TRUE(slow.sendRaw(requests));

  // Meanwhile the same thread serves another connection; the answers to it are what was asked.
  BlockingClient other(cluster->brokerAddress("broker-a"));
  for (int i = 0; i < 3; ++i) {
    auto send = makeSendRequest("TopicA", 1, "quick " + std::to_string(i));
    auto answer = other.call(*send, std::chrono::milliseconds(5000));
    ASSERT_TRUE(answer);
    EXPECT_EQ(0, answer->getCode());
    EXPECT_EQ(std::to_string(i), extField(*answer, "queueOffset"));
  }

  // Every answer of the slow client then arrives whole, in the order it asked: the same
  // messages each time (as many as one pull answer holds, megabytes of them).
  std::string firstBody;
  std::string firstNext;
  for (std::size_t i = 0; i < opaques.size(); ++i) {
    SCOPED_TRACE(i);
    auto frame = slow.readFrame(std::chrono::milliseconds(10000));
    ASSERT_TRUE(frame);
    auto answer = decode(*frame);
    EXPECT_EQ(opaques[i], answer->getOpaque());
    EXPECT_EQ(0, answer->getCode());
    if (i == 0) {
      firstBody = bodyOf(*answer);
      firstNext = extField(*answer, "nextBeginOffset");
      EXPECT_GT(firstBody.size(), 2 * big.size());
    } else {
      EXPECT_EQ(firstNext, extField(*answer, "nextBeginOffset"));
      EXPECT_TRUE(bodyOf(*answer) == firstBody);
    }
  }
}

TEST(ConnectionTest, PipelinedRequestsAreAnsweredWholeAndInOrder) {
  auto cluster = startCluster(2);
  BlockingClient client(cluster->brokerAddress("broker-a"));
  // Many requests in one write: their answers leave together, in the order asked.
  constexpr int kRequests = 300;
  std::vector<int> opaques;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    auto send = makeSendRequest("TopicA", 2, "pipelined " + std::to_string(i));
    opaques.push_back(send->getOpaque());
    requests += BlockingClient::frameOf(*send);
  }
  ASSERT_TRUE(client.sendRaw(requests));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto frame = client.readFrame(std::chrono::milliseconds(5000));
    ASSERT_TRUE(frame);
    auto answer = decode(*frame);
    EXPECT_EQ(opaques[static_cast<std::size_t>(i)], answer->getOpaque());
    EXPECT_EQ(0, answer->getCode());
    EXPECT_EQ(std::to_string(i), extField(*answer, "queueOffset"));
  }
}

TEST(ConnectionTest, HeldPullIsAnsweredOnItsOwnConnectionWhicheverThreadSendsTheMessage) {
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE("I/O threads: " + std::to_string(threads));
    auto cluster = startCluster(threads);
    // Connections go to the threads in turn: consecutive clients sit on different threads
    // unless there is one only.
    BlockingClient consumer(cluster->brokerAddress("broker-a"));
    BlockingClient producer(cluster->brokerAddress("broker-a"));
    auto waiting = std::async(std::launch::async, [&] {
      auto pull = makePullRequest("g1", "TopicA", 2, 0, 32, 0x2, "*", 0, 20000);
      return consumer.call(*pull, std::chrono::milliseconds(25000));
    });
    // The pull is held once the broker has read it; the send comes after that.
    while (cluster->broker("broker-a").requestCount(PULL_MESSAGE) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto send = makeSendRequest("TopicA", 2, "wake up");
    auto sent = producer.call(*send);
    ASSERT_TRUE(sent);
    ASSERT_EQ(0, sent->getCode());
    auto answer = waiting.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(0, answer->getCode());
    EXPECT_EQ("1", extField(*answer, "nextBeginOffset"));
  }
}

TEST(ConnectionTest, HeldPullAnswersTooLargeForTheSocketArriveWholeBesideTheConnectionsOwnAnswers) {
  // One thread: the waking sends and the pulls share it. Three: the answers are written from
  // the sending connections' threads while the pulling one answers its own requests; the two
  // producers sit on two threads, so one of them, sending first, finds the pulling connection
  // with nothing to write.
  for (int threads : {1, 3}) for (int first : {0, 1}) {
    SCOPED_TRACE("I/O threads: " + std::to_string(threads) + ", first producer: " + std::to_string(first));
    auto cluster = startCluster(threads);
    BlockingClient consumer(cluster->brokerAddress("broker-a"));
    BlockingClient producers[2];
    for (auto& producer : producers) ASSERT_TRUE(producer.connect(cluster->brokerAddress("broker-a")));
    // A held pull on every queue, then nothing read: the answers, megabytes each, fill the
    // socket's buffers long before they are all written.
    std::map<int, char> pulls;  // opaque -> the body's filler
    std::string requests;
    for (int queue = 0; queue < 4; ++queue) {
      auto pull = makePullRequest("g1", "TopicA", queue, 0, 32, 0x2, "*", 0, 20000);
      pulls[pull->getOpaque()] = static_cast<char>('a' + queue);
      requests += BlockingClient::frameOf(*pull);
    }
    ASSERT_TRUE(consumer.sendRaw(requests));
    while (cluster->broker("broker-a").requestCount(PULL_MESSAGE) < 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int queue = 0; queue < 4; ++queue) {
      auto send = makeSendRequest("TopicA", queue, std::string(3 << 20, static_cast<char>('a' + queue)));
      auto sent = producers[(queue + first) % 2].call(*send, std::chrono::milliseconds(10000));
      ASSERT_TRUE(sent);
      ASSERT_EQ(0, sent->getCode());
    }
    // Requests of the pulling connection itself, answered while its held answers still wait.
    std::set<int> sends;
    requests.clear();
    for (int i = 0; i < 3; ++i) {
      auto send = makeSendRequest("TopicA", 0, "own " + std::to_string(i));
      sends.insert(send->getOpaque());
      requests += BlockingClient::frameOf(*send);
    }
    ASSERT_TRUE(consumer.sendRaw(requests));

    const std::size_t answers = pulls.size() + sends.size();
    for (std::size_t i = 0; i < answers; ++i) {
      auto frame = consumer.readFrame(std::chrono::milliseconds(10000));
      ASSERT_TRUE(frame);
      auto answer = decode(*frame);
      ASSERT_TRUE(answer);
      EXPECT_EQ(0, answer->getCode());
      const int opaque = answer->getOpaque();
      if (sends.erase(opaque) == 1) continue;
      auto pull = pulls.find(opaque);
      ASSERT_NE(pull, pulls.end()) << "unexpected opaque " << opaque;
      const std::string body = bodyOf(*answer);
      EXPECT_GT(body.size(), std::size_t(3 << 20));
      EXPECT_NE(body.find(std::string(3 << 20, pull->second)), std::string::npos);
      pulls.erase(pull);
    }
    EXPECT_TRUE(pulls.empty());
    EXPECT_TRUE(sends.empty());
  }
}

TEST(ConnectionTest, StopWithWorkOnEveryThreadClosesEveryClientAndRestartServesAgain) {
  auto cluster = startCluster(3);
  const std::string address = cluster->brokerAddress("broker-a");
  // A delayed send is still waiting when the broker stops and when the cluster goes away: its
  // timer outlives its connection's thread.
  cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::delay(std::chrono::milliseconds(60000)).times(1));
  std::vector<std::unique_ptr<BlockingClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<BlockingClient>(address));
    // Half hold a pull, half leave answers unread.
    if (i % 2 == 0) {
      auto pull = makePullRequest("g1", "TopicA", 3, 0, 32, 0x2, "*", 0, 30000);
      ASSERT_TRUE(clients.back()->sendRaw(BlockingClient::frameOf(*pull)));
    } else {
      std::string requests;
      for (int k = 0; k < 50; ++k) requests += BlockingClient::frameOf(*makeSendRequest("TopicA", 0, std::string(4096, 'x')));
      ASSERT_TRUE(clients.back()->sendRaw(requests));
    }
  }
  while (cluster->broker("broker-a").requestCount(PULL_MESSAGE) < 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cluster->stopBroker("broker-a");
  for (auto& c : clients) EXPECT_TRUE(c->waitClosed(std::chrono::milliseconds(5000)));

  cluster->restartBroker("broker-a");
  BlockingClient again(address);
  auto send = makeSendRequest("TopicA", 0, "after the restart");
  auto answer = again.call(*send);
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->getCode());
}

TEST(ConnectionTest, HeaderIsReadTheSameWhateverMemberTypesAndOrderThePeerWrites) {
  auto cluster = startCluster(2);
  LocalBroker& broker = cluster->broker("broker-a");
  for (int i = 0; i < 5; ++i) broker.putMessage("TopicA", 1, "m");
  BlockingClient client(cluster->brokerAddress("broker-a"));
  struct Case {
    const char* name;
    std::string header;
    int opaque;
  } cases[] = {
      {"members as strings, in name order",
       R"({"code":30,"extFields":{"queueId":"1","topic":"TopicA"},"flag":0,"language":"CPP","opaque":11,"version":63})", 11},
      {"numbers as numbers, members in another order",
       R"({"opaque":12,"version":63,"flag":0,"extFields":{"topic":"TopicA","queueId":1},"code":30})", 12},
      {"code and opaque as strings, no language, a remark",
       R"({"code":"30","opaque":"13","flag":0,"remark":"r","extFields":{"queueId":"1","topic":"TopicA","extra":null}})", 13},
      {"members of other types next to the needed ones",
       R"({"code":30,"flag":0,"opaque":14,"extFields":{"a":true,"b":[1,2],"c":{"d":1},"queueId":1,"topic":"TopicA","z":1.5}})",
       14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.sendRaw(BlockingClient::rawFrame(c.header)));
    auto frame = client.readFrame(std::chrono::milliseconds(5000));
    ASSERT_TRUE(frame);
    auto answer = decode(*frame);
    EXPECT_EQ(c.opaque, answer->getOpaque());
    EXPECT_TRUE(answer->isResponseType());
    EXPECT_EQ(0, answer->getCode());
    EXPECT_EQ("5", extField(*answer, "offset"));
  }
}

}  // namespace
