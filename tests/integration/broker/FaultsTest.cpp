// Injected faults, permissions, broker stop and restart, request signatures, and bad input:
// the broker answers or closes the offending connection and keeps serving the others.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BlockingClient.h"
#include "LocalCluster.h"
#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"

using namespace ostrevia;
using namespace ostrevia::localbroker;
using ostrevia::test::BlockingClient;
using ostrevia::test::extField;
using ostrevia::test::makeSendRequest;
using Clock = std::chrono::steady_clock;

namespace {

// A read of queue 0 that stores nothing, so tests can use it as a probe without disturbing the
// offsets they check.
std::unique_ptr<RemotingCommand> maxOffsetRequest(const std::string& topic = "TopicA") {
  auto* header = new GetMaxOffsetRequestHeader();
  header->topic = topic;
  header->queueId = 0;
  return std::make_unique<RemotingCommand>(GET_MAX_OFFSET, header);
}

// As each test starts its own cluster, faults set in one never reach another. start() has to come
// first, because broker() and address() use the cluster it creates.
class FaultsTest : public ::testing::Test {
 protected:
  // Replaces the brokers of the given options and adds TopicA with queues 0 and 1; other settings,
  // such as the credentials, pass through.
  void start(LocalClusterOptions options = LocalClusterOptions()) {
    options.brokers = {BrokerOptions{"broker-a", 0, false, 0}};
    options.topics.push_back(TopicOptions{"TopicA", 2, 2, PERM_READ | PERM_WRITE, {}});
    cluster = std::make_unique<LocalCluster>(options);
    cluster->start();
  }
  LocalBroker& broker() { return cluster->broker("broker-a"); }
  std::string address() { return cluster->brokerAddress("broker-a"); }

  // A fresh connection still gets answers.
  void expectServing() {
    BlockingClient other(address());
    auto request = maxOffsetRequest();
    auto response = other.call(*request);
    // A failed ASSERT leaves this helper only. The calling test is marked as failed but carries on
    // with its next step.
    ASSERT_TRUE(response);
    EXPECT_EQ(0, response->getCode());
  }

  std::unique_ptr<LocalCluster> cluster;
};

// Runs the fault kinds one after another on a single connection. Setting a fault replaces the one
// before it for that code, and closing the connection comes last because the client cannot be used
// afterwards.
TEST_F(FaultsTest, EachFaultKindOnTheSendCode) {
  start();
  BlockingClient client(address());

  broker().faults().set(SEND_MESSAGE, Fault::errorCode(14, "write fail"));
  auto request = makeSendRequest("TopicA", 0, "x");
  auto response = client.call(*request);
  ASSERT_TRUE(response);
  EXPECT_EQ(14, response->getCode());
  EXPECT_EQ("write fail", response->getRemark());
  // The error fault answers in place of the normal handling, so the queue stays empty. The dropped
  // response below is the opposite: the message is stored and only the answer is withheld, which
  // moves the offset to 1.
  EXPECT_EQ(0, broker().maxOffset("TopicA", 0));  // nothing stored

  broker().faults().set(SEND_MESSAGE, Fault::dropResponse());
  request = makeSendRequest("TopicA", 0, "x");
  EXPECT_FALSE(client.call(*request, std::chrono::milliseconds(300)));
  EXPECT_EQ(1, broker().maxOffset("TopicA", 0));  // processed, not answered

  broker().faults().set(SEND_MESSAGE, Fault::delay(std::chrono::milliseconds(300)));
  request = makeSendRequest("TopicA", 0, "x");
  const auto begin = Clock::now();
  response = client.call(*request);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
  // The fault waits 300 ms; the check asks for 250 to leave room for timer inaccuracy.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(250));

  // Other codes on the same connection are not affected.
  auto offsets = maxOffsetRequest();
  ASSERT_TRUE(client.call(*offsets));

  broker().faults().set(SEND_MESSAGE, Fault::closeConnection());
  request = makeSendRequest("TopicA", 0, "x");
  EXPECT_FALSE(client.call(*request, std::chrono::milliseconds(2000)));
  EXPECT_TRUE(client.waitClosed(std::chrono::milliseconds(2000)));
  // One hit for each of the four sends so far: error, drop, delay and close. The count runs on
  // when a new fault is set for the same code.
  EXPECT_EQ(4u, broker().faults().hits(SEND_MESSAGE));

  broker().faults().clear(SEND_MESSAGE);
  // The closed connection stays closed after the fault is cleared, so a new client is needed.
  BlockingClient again(address());
  request = makeSendRequest("TopicA", 0, "x");
  response = again.call(*request);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
}

TEST_F(FaultsTest, CountedAndWildcardFaults) {
  start();
  BlockingClient client(address());
  // Good for two requests, after which the fault no longer applies: the three calls get 2, 2 and
  // 0.
  broker().faults().set(GET_MAX_OFFSET, Fault::errorCode(2, "busy").times(2));
  int codes[3];
  for (int& code : codes) {
    auto request = maxOffsetRequest();
    code = client.call(*request)->getCode();
  }
  EXPECT_EQ(2, codes[0]);
  EXPECT_EQ(2, codes[1]);
  EXPECT_EQ(0, codes[2]);

  // Applies to the send although no fault was set for that code. clearAll() removes the wildcard
  // too, so the same kind of send then succeeds.
  broker().faults().set(FaultTable::ANY_CODE, Fault::errorCode(1, "everything fails"));
  auto request = makeSendRequest("TopicA", 0, "x");
  EXPECT_EQ(1, client.call(*request)->getCode());
  broker().faults().clearAll();
  request = makeSendRequest("TopicA", 0, "x");
  EXPECT_EQ(0, client.call(*request)->getCode());
}

TEST_F(FaultsTest, NameServerFaults) {
  start();
  BlockingClient client(cluster->nameServerAddress());
  // The name server has a fault table of its own, reached through the cluster and not through a
  // broker. With times(1) the first route request fails and the second gets its answer.
  cluster->nameServerFaults().set(GET_TOPIC_ROUTE_INFO, Fault::errorCode(1, "name server down").times(1));
  auto* header = new GetRouteInfoRequestHeader();
  header->topic = "TopicA";
  RemotingCommand first(GET_TOPIC_ROUTE_INFO, header);
  auto response = client.call(first);
  ASSERT_TRUE(response);
  EXPECT_EQ(1, response->getCode());
  auto* again = new GetRouteInfoRequestHeader();
  again->topic = "TopicA";
  RemotingCommand second(GET_TOPIC_ROUTE_INFO, again);
  response = client.call(second);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
}

TEST_F(FaultsTest, StoppedBrokerComesBackOnTheSamePort) {
  start();
  // Kept from before the stop, so the later steps use the address a client would already know and
  // the restarted broker has to be found there.
  const std::string before = address();
  BlockingClient client(before);
  cluster->stopBroker("broker-a");
  EXPECT_TRUE(client.waitClosed(std::chrono::milliseconds(3000)));
  EXPECT_FALSE(BlockingClient().connect(before));
  // Stopping closes the port but keeps the broker object, so it can still be asked for its state.
  EXPECT_FALSE(broker().running());
  cluster->restartBroker("broker-a");
  EXPECT_EQ(before, address());
  BlockingClient after(before);
  auto request = makeSendRequest("TopicA", 0, "after restart");
  auto response = after.call(*request);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
}

// A missing signature, a wrong secret key and an unknown access key are all refused with the same
// code 16.
TEST_F(FaultsTest, SignaturesAreVerifiedWhenCredentialsAreConfigured) {
  LocalClusterOptions options;
  options.accessKey = "AK1";
  options.secretKey = "SK1";
  start(options);
  struct Case {
    const char* name;
    bool sign;
    std::string accessKey;
    std::string secretKey;
    int code;
  } cases[] = {
      {"unsigned", false, "", "", 16},
      {"signed with the right keys", true, "AK1", "SK1", 0},
      {"wrong secret key", true, "AK1", "wrong", 16},
      {"wrong access key", true, "AK2", "SK1", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client per case, so that credentials set for one do not sign the requests of the next.
    BlockingClient client(address());
    if (c.sign) client.setCredentials(SessionCredentials(c.accessKey, c.secretKey, "ZEPHYN"));
    auto request = makeSendRequest("TopicA", 1, "signed body");
    auto response = client.call(*request);
    ASSERT_TRUE(response);
    EXPECT_EQ(c.code, response->getCode()) << response->getRemark();
  }

  // A body changed after signing fails the check.
  {
    auto tampered = makeSendRequest("TopicA", 1, "original");
    tampered->setMsgBody("original");
    // Sign with the original body, then send another one.
    BlockingClient signer(address());
    signer.setCredentials(SessionCredentials("AK1", "SK1", "ZEPHYN"));
    ASSERT_EQ(0, signer.call(*tampered)->getCode());
    // Both bodies are 8 bytes long, so the content is all that differs and a check of the length
    // alone would not notice.
    tampered->SetBody("altered!", 8);
    // This client has no credentials. One that had them would sign the altered body afresh, and
    // the request would pass.
    BlockingClient raw(address());
    auto response = raw.call(*tampered);  // no new signing: the old signature travels
    ASSERT_TRUE(response);
    EXPECT_EQ(16, response->getCode());
  }

  // The name server checks too.
  BlockingClient ns(cluster->nameServerAddress());
  RemotingCommand list(GET_TOPIC_LIST);
  EXPECT_EQ(16, ns.call(list)->getCode());
}

TEST_F(FaultsTest, BadInputGetsAnErrorOrAClosedConnectionAndServingGoesOn) {
  start();
  // The cases divide by whether a header can be read. Broken framing or a header that is not JSON
  // leaves no opaque to answer to, so the connection closes; a readable header with an unknown
  // code, bad fields or a bad body gets an error answer.
  struct Case {
    const char* name;
    // Literals with zero bytes are given their length, since they would otherwise end at the first
    // zero. The oversized prefix announces 2147483647 bytes and 4 follow, so the broker must
    // refuse it on the prefix alone. A prefix of 2 cannot even hold the 4-byte header length. The
    // third case overwrites bytes 4 to 7, the header length, with 4096 for a header of 2 bytes.
    std::string bytes;
    bool closes;
    int code;  // when answered
  } cases[] = {
      {"oversized length prefix", std::string("\x7f\xff\xff\xff", 4) + "xxxx", true, 0},
      {"length prefix below the header field", std::string("\x00\x00\x00\x02zz", 6), true, 0},
      {"header length beyond the frame", BlockingClient::rawFrame("{}").replace(4, 4, std::string("\x00\x00\x10\x00", 4)), true, 0},
      {"header that is not JSON", BlockingClient::rawFrame("{not json"), true, 0},
      {"unknown request code", BlockingClient::rawFrame("{\"code\":4242,\"flag\":0,\"opaque\":5,\"version\":63}"), false, 3},
      {"header missing a member", BlockingClient::rawFrame("{\"code\":11,\"flag\":0,\"opaque\":6,\"extFields\":{\"topic\":\"TopicA\"}}"), false, 1},
      {"number member that is not a number",
       BlockingClient::rawFrame("{\"code\":30,\"flag\":0,\"opaque\":7,\"extFields\":{\"topic\":\"TopicA\",\"queueId\":\"zero\"}}"), false, 1},
      {"heartbeat whose body is not JSON", BlockingClient::rawFrame("{\"code\":34,\"flag\":0,\"opaque\":8}", "[1,2"), false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingClient client(address());
    ASSERT_TRUE(client.sendRaw(c.bytes));
    if (c.closes) {
      EXPECT_TRUE(client.waitClosed(std::chrono::milliseconds(3000)));
    } else {
      auto frame = client.readFrame(std::chrono::milliseconds(3000));
      ASSERT_TRUE(frame);
      // The bytes went out raw and not through call(), so the answer is read as a frame and
      // decoded here.
      std::unique_ptr<RemotingCommand> response(RemotingCommand::Decode(MemoryBlock(frame->data(), frame->size())));
      EXPECT_EQ(c.code, response->getCode());
      EXPECT_TRUE(response->isResponseType());
      EXPECT_FALSE(response->getRemark().empty());
    }
    // Checked after each case, so a broker that stops serving is reported under the input that
    // caused it.
    expectServing();
  }
}

}  // namespace
