// The remoting client against the local name server and brokers, with their faults.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BlockingClient.h"
#include "ClusterTest.h"
#include "LocalCluster.h"
#include "RecordingWrap.h"
#include "RemotingClusterTest.h"
#include "RemotingRequests.h"
#include "protocol/CommandHeader.h"
#include "protocol/HeartbeatData.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"
#include "transport/ClientRemotingProcessor.h"
#include "transport/ResponseFuture.h"
#include "transport/TcpRemotingClient.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using std::chrono::milliseconds;
using test::RecordingWrap;
using test::WrapOutcomes;
using test::bodyOf;

const char* const TOPIC = "RemotingClientTopic";
// This is an upper bound, not a fixed pause: waitFor() returns as soon as its count is reached, so
// only a failing test spends the full ten seconds.
const milliseconds WAIT(10000);

LocalClusterOptions clusterOptions() { return test::remotingClusterOptions(TOPIC); }

using test::routeRequest;

std::unique_ptr<RemotingCommand> maxOffsetRequest() { return test::maxOffsetRequest(TOPIC, 0); }
// The queue is fixed at 1, so tests that check where a message landed must look in queue 1, not in
// queue 0, which maxOffsetRequest() asks about.
std::unique_ptr<RemotingCommand> sendRequest(const std::string& body) {
  return test::sendRequest("remoting_client_group", TOPIC, 1, body);
}
std::unique_ptr<RemotingCommand> heartbeatRequest(const std::string& clientId, const std::string& consumerGroup) {
  return test::heartbeatRequest(clientId, "remoting_client_group", consumerGroup);
}

// Gives every request the same successful answer and records its code. Requests are handled while
// the test thread sleeps in waitFor(), so m_mutex guards m_codes and m_changed signals its growth.
class EchoProcessor : public ClientRemotingProcessor {
 public:
  RemotingCommand* processRequest(const std::string&, RemotingCommand* request) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_codes.push_back(request->getCode());
    }
    m_changed.notify_all();
    RemotingCommand* answer = new RemotingCommand(0, "CPP", 63, 0, 0, "", nullptr);
    // The length is passed by hand and must match the literal: {"ok":true} is 11 bytes once the
    // escapes are resolved.
    answer->SetBody("{\"ok\":true}", 11);
    return answer;
  }
  // The count covers all requests since construction, not those since the last wait, because
  // m_codes is never cleared. Returns false if WAIT passes first.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, WAIT, [&] { return m_codes.size() >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<int> m_codes;
};

class RemotingClientWithCluster : public test::RemotingClusterTest {
 protected:
  RemotingClientWithCluster() : RemotingClusterTest(TOPIC) {}
};

TEST_F(RemotingClientWithCluster, RouteLookupGoesToTheNameServer) {
  std::unique_ptr<RemotingCommand> known = routeRequest(TOPIC);
  // An empty address names no broker, which sends the request to the name server.
  std::unique_ptr<RemotingCommand> route(client->invokeSync("", *known, 3000));
  ASSERT_NE(nullptr, route);
  EXPECT_EQ(SUCCESS, route->getCode());
  EXPECT_NE(std::string::npos, bodyOf(*route).find(brokerAddress));

  std::unique_ptr<RemotingCommand> unknown = routeRequest("NoSuchTopicAnywhere");
  // An unknown topic is still an answered request: the caller gets a command with an error code,
  // whereas null stands for no answer at all.
  std::unique_ptr<RemotingCommand> none(client->invokeSync("", *unknown, 3000));
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(NO_TOPIC_ROUTE, none->getCode());
}

TEST_F(RemotingClientWithCluster, SyncSendGetsItsResponseTypedByTheRequestCode) {
  std::unique_ptr<RemotingCommand> sent = sendRequest("hello broker");
  std::unique_ptr<RemotingCommand> response(client->invokeSync(brokerAddress, *sent, 3000));
  ASSERT_NE(nullptr, response);
  ASSERT_EQ(SUCCESS, response->getCode()) << response->getRemark();
  // The cast succeeds only if the client built the header type that belongs to SEND_MESSAGE. The
  // response's own code is just SUCCESS and could not tell it which type to build.
  const SendMessageResponseHeader* header =
      dynamic_cast<const SendMessageResponseHeader*>(response->getCommandHeader());
  ASSERT_NE(nullptr, header);
  EXPECT_EQ(1, header->queueId);
  EXPECT_FALSE(header->msgId.empty());
  // Checking for exactly one message catches a send that was stored twice as well as one that was
  // lost.
  EXPECT_EQ(1u, cluster->broker(brokerName).messages(TOPIC, 1).size());
}

TEST_F(RemotingClientWithCluster, HeartbeatRegistersTheClient) {
  std::unique_ptr<RemotingCommand> beat = heartbeatRequest("127.0.0.1@remoting", "");
  EXPECT_TRUE(client->invokeHeartBeat(brokerAddress, *beat));
  // A heartbeat that has returned must leave no entry behind in the table of waiting synchronous
  // calls.
  EXPECT_EQ(0u, client->getPendingSyncCount());
  const std::vector<std::string> producers =
      cluster->broker(brokerName).producerIds("remoting_client_group");
  ASSERT_EQ(1u, producers.size());
  EXPECT_EQ("127.0.0.1@remoting", producers[0]);
}

TEST_F(RemotingClientWithCluster, BrokerFaultsReachTheCallerAsTheirFailureReports) {
  localbroker::FaultTable& faults = cluster->broker(brokerName).faults();
  struct Case {
    const char* name;
    Fault fault;
  };
  // The delay of 800 ms is well above the 300 ms time-out used below, so the first case has an
  // answer that arrives after its caller has given up.
  const std::vector<Case> cases = {{"late answer", Fault::delay(milliseconds(800))},
                                   {"no answer", Fault::dropResponse()},
                                   {"connection closed", Fault::closeConnection()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is limited to one use, so it hits the failing call and leaves the follow-up call
    // on the same request code unharmed.
    faults.set(GET_MAX_OFFSET, c.fault.times(1));
    std::unique_ptr<RemotingCommand> failing = maxOffsetRequest();
    EXPECT_EQ(nullptr, client->invokeSync(brokerAddress, *failing, 300));
    EXPECT_EQ(0u, client->getPendingSyncCount());
    // The next call reconnects as needed and gets its own answer, not a stale one.
    std::unique_ptr<RemotingCommand> next = maxOffsetRequest();
    std::unique_ptr<RemotingCommand> response(client->invokeSync(brokerAddress, *next, 3000));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(SUCCESS, response->getCode());
    // Equal opaques show that this answer belongs to the second request, even though the first
    // one's answer may still be on its way.
    EXPECT_EQ(next->getOpaque(), response->getOpaque());
    // The failing call ends after about 300 ms, so with these 600 ms some 900 ms have passed since
    // its request, which is later than the delayed answer at 800 ms. The next case then starts
    // with nothing outstanding.
    std::this_thread::sleep_for(milliseconds(600));  // let a late answer come and go
  }
}

TEST_F(RemotingClientWithCluster, AsyncSendCompletesOrTimesOutExactlyOnce) {
  WrapOutcomes answered;
  std::unique_ptr<RemotingCommand> sent = sendRequest("async body");
  ASSERT_TRUE(client->invokeAsync(brokerAddress, *sent, new RecordingWrap(answered), 3000));
  ASSERT_TRUE(answered.waitForEnds());

  cluster->broker(brokerName).faults().set(SEND_MESSAGE, Fault::dropResponse().times(1));
  WrapOutcomes dropped;
  std::unique_ptr<RemotingCommand> lost = sendRequest("never answered");
  ASSERT_TRUE(client->invokeAsync(brokerAddress, *lost, new RecordingWrap(dropped), 300));
  ASSERT_TRUE(dropped.waitForEnds());
  // The time-out has already been reported here. The extra pause gives a wrongly repeated callback
  // time to show up, without which the counts of exactly one below would prove little.
  std::this_thread::sleep_for(milliseconds(300));

  std::lock_guard<std::mutex> first(answered.mutex);
  EXPECT_EQ(1, answered.completions);
  EXPECT_EQ(0, answered.exceptions);
  EXPECT_EQ(std::vector<int>{SUCCESS}, answered.codes);
  EXPECT_EQ(1, answered.destroyed);
  std::lock_guard<std::mutex> second(dropped.mutex);
  EXPECT_EQ(0, dropped.completions);
  EXPECT_EQ(1, dropped.exceptions);
  EXPECT_EQ(1, dropped.destroyed);
  EXPECT_EQ(0u, client->getPendingAsyncCount());
}

TEST_F(RemotingClientWithCluster, ReconnectsToARestartedBroker) {
  std::unique_ptr<RemotingCommand> before = maxOffsetRequest();
  std::unique_ptr<RemotingCommand> first(client->invokeSync(brokerAddress, *before, 3000));
  ASSERT_NE(nullptr, first);
  cluster->stopBroker(brokerName);
  std::this_thread::sleep_for(milliseconds(200));
  std::unique_ptr<RemotingCommand> during = maxOffsetRequest();
  // With the broker stopped the call must fail with null instead of throwing or hanging.
  EXPECT_EQ(nullptr, client->invokeSync(brokerAddress, *during, 1000));
  cluster->restartBroker(brokerName);
  std::unique_ptr<RemotingCommand> after = maxOffsetRequest();
  // The address is the one read before the stop, so this relies on the restarted broker listening
  // on the same port.
  std::unique_ptr<RemotingCommand> response(client->invokeSync(brokerAddress, *after, 3000));
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(after->getOpaque(), response->getOpaque());
}

TEST_F(RemotingClientWithCluster, BrokerRequestsAreAnsweredOverTheClientsConnection) {
  EchoProcessor processor;
  // The client receives a bare pointer to a local object, while the client itself is a fixture
  // member that outlives this test body. That is why the transport threads are stopped before the
  // end of the test.
  client->registerProcessor(GET_CONSUMER_RUNNING_INFO, &processor);
  client->registerProcessor(NOTIFY_CONSUMER_IDS_CHANGED, &processor);
  std::unique_ptr<RemotingCommand> beat = heartbeatRequest("127.0.0.1@asked", "asked_group");
  // The heartbeat has to come first: it makes the client id and its consumer group known to the
  // broker, which looks up the connection by them in the calls below.
  ASSERT_TRUE(client->invokeHeartBeat(brokerAddress, *beat));

  auto reply = cluster->broker(brokerName).sendToClient("127.0.0.1@asked", GET_CONSUMER_RUNNING_INFO,
                                                        {{"consumerGroup", "asked_group"}}, "",
                                                        false, milliseconds(5000));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(0, reply->code);
  EXPECT_EQ("{\"ok\":true}", reply->body);

  EXPECT_EQ(1u, cluster->broker(brokerName).notifyConsumerIdsChanged("asked_group"));
  // Two is the running total: one code from the request answered above and one from the
  // notification.
  EXPECT_TRUE(processor.waitFor(2));
  client->stopAllTcpTransportThread();  // the processor must outlive every request in flight
}

TEST(RemotingClientNameServers, RotatesToTheNextNameServerAndStaysThere) {
  LocalCluster first(clusterOptions());
  LocalCluster second(clusterOptions());
  first.start();
  second.start();
  TcpRemotingClient client(2, 1000, 3);
  client.updateNameServerAddressList(first.nameServerAddress() + ";" + second.nameServerAddress());

  const std::string firstBroker = first.brokerAddress(first.brokerNames().front());
  const std::string secondBroker = second.brokerAddress(second.brokerNames().front());
  // Tells which name server answered by looking for a broker address in the route, since each
  // cluster's name server lists its own brokers. No answer counts as false.
  auto routeNames = [&](const std::string& broker) {
    std::unique_ptr<RemotingCommand> lookup = routeRequest(TOPIC);
    std::unique_ptr<RemotingCommand> route(client.invokeSync("", *lookup, 3000));
    return route && bodyOf(*route).find(broker) != std::string::npos;
  };
  // Repeated lookups show that the client keeps to the first server while it works, rather than
  // taking turns.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(routeNames(firstBroker)) << i;
  }
  first.stop();
  std::this_thread::sleep_for(milliseconds(200));
  // Even the first lookup after the stop must succeed, so the switch has to happen inside a single
  // invokeSync(). The other two show that the client does not go back to the dead server.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(routeNames(secondBroker)) << i;
  }
  client.stopAllTcpTransportThread();
}

}  // namespace
}  // namespace ostrevia
