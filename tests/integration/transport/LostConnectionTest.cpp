// Requests waiting on a connection that goes (broker stopped, connection closed, answer cut
// off, unreadable bytes) fail as soon as it goes, not when their own time-out ends; each one
// still ends exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClusterTest.h"
#include "LocalCluster.h"
#include "MQMessage.h"
#include "RecordingSendCallback.h"
#include "RecordingWrap.h"
#include "RemotingClusterTest.h"
#include "RemotingRequests.h"
#include "common/AsyncCallbackWrap.h"
#include "protocol/MQProtos.h"
#include "protocol/RemotingCommand.h"
#include "transport/TcpRemotingClient.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using localbroker::LocalCluster;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::CallbackOutcomes;
using test::RecordingSendCallback;
using test::RecordingWrap;
using test::WrapOutcomes;

const char* const TOPIC = "LostConnectionTopic";
// Far beyond what any case may take: a request that waits this out was not failed early.
const int LONG_TIMEOUT_MILLIS = 30000;
// Generous bound for "at once" (the loss is noticed within tens of milliseconds).
const milliseconds PROMPTLY(2000);

std::unique_ptr<RemotingCommand> sendRequest(const std::string& body) {
  return test::sendRequest("lost_connection_group", TOPIC, 0, body);
}
std::unique_ptr<RemotingCommand> maxOffsetRequest() { return test::maxOffsetRequest(TOPIC, 0); }
std::unique_ptr<RemotingCommand> heartbeatRequest() {
  return test::heartbeatRequest("127.0.0.1@lost", "lost_connection_group");
}

class LostConnectionTest : public test::RemotingClusterTest {
 public:  // the loss cases below act on the fixture
  LostConnectionTest() : RemotingClusterTest(TOPIC) {}

  localbroker::FaultTable& faults() { return cluster->broker(brokerName).faults(); }

  // The connection works (again): a fresh call gets its own answer.
  void expectConnectionUsable() {
    std::unique_ptr<RemotingCommand> probe = maxOffsetRequest();
    std::unique_ptr<RemotingCommand> response(client->invokeSync(brokerAddress, *probe, 3000));
    ASSERT_NE(nullptr, response);
    EXPECT_EQ(probe->getOpaque(), response->getOpaque());
  }
};

// How the connection goes while requests wait on it. `during` runs after they were sent.
struct LossCase {
  const char* name;
  std::function<void(LostConnectionTest&)> before;
  std::function<void(LostConnectionTest&)> during;
};

std::vector<LossCase> lossCases() {
  auto none = [](LostConnectionTest&) {};
  return {
      {"broker stopped while holding them",
       [](LostConnectionTest& t) { t.faults().set(SEND_MESSAGE, Fault::dropResponse()); },
       [](LostConnectionTest& t) {
         std::this_thread::sleep_for(milliseconds(100));  // the requests reach the broker
         t.cluster->stopBroker(t.brokerName);
       }},
      {"connection closed", [](LostConnectionTest& t) { t.faults().set(SEND_MESSAGE, Fault::closeConnection()); },
       none},
      {"answer cut mid-frame", [](LostConnectionTest& t) { t.faults().set(SEND_MESSAGE, Fault::cutAnswer()); },
       none},
      {"unreadable bytes",
       [](LostConnectionTest& t) {
         t.faults().set(SEND_MESSAGE, Fault::garbageAnswer(Fault::Garbage::kRandomBytes));
       },
       none},
  };
}

TEST_F(LostConnectionTest, AsyncRequestsOnALostConnectionFailAtOnceAndOnce) {
  const int inFlight = 3;
  for (const LossCase& c : lossCases()) {
    SCOPED_TRACE(c.name);
    expectConnectionUsable();  // the requests below share one established connection
    c.before(*this);
    std::vector<std::unique_ptr<WrapOutcomes>> outcomes;
    const auto start = steady_clock::now();
    for (int i = 0; i < inFlight; ++i) {
      outcomes.emplace_back(new WrapOutcomes());
      std::unique_ptr<RemotingCommand> request = sendRequest("waiting " + std::to_string(i));
      ASSERT_TRUE(client->invokeAsync(brokerAddress, *request, new RecordingWrap(*outcomes.back()),
                                      LONG_TIMEOUT_MILLIS));
    }
    c.during(*this);
    for (auto& outcome : outcomes) {
      ASSERT_TRUE(outcome->waitForEnds(1, PROMPTLY + milliseconds(1000)));
    }
    EXPECT_LT(steady_clock::now() - start, PROMPTLY) << "failed only by a time-out";
    EXPECT_EQ(0u, client->getPendingAsyncCount());

    faults().clear(SEND_MESSAGE);
    if (!cluster->broker(brokerName).running()) {
      cluster->restartBroker(brokerName);
    }
    expectConnectionUsable();
    std::this_thread::sleep_for(milliseconds(200));  // no second outcome may follow
    for (auto& outcome : outcomes) {
      std::lock_guard<std::mutex> lock(outcome->mutex);
      EXPECT_EQ(0, outcome->completions);
      EXPECT_EQ(1, outcome->exceptions);
      EXPECT_EQ(1, outcome->destroyed);
    }
  }
}

TEST_F(LostConnectionTest, SyncCallsAndHeartbeatsOnALostConnectionEndAtOnce) {
  struct Case {
    const char* name;
    int code;
    std::function<bool(TcpRemotingClient&, const std::string&)> call;
  };
  const std::vector<Case> cases = {
      {"sync call", GET_MAX_OFFSET,
       [](TcpRemotingClient& client, const std::string& address) {
         std::unique_ptr<RemotingCommand> request = maxOffsetRequest();
         return std::unique_ptr<RemotingCommand>(client.invokeSync(address, *request, LONG_TIMEOUT_MILLIS)) !=
                nullptr;
       }},
      {"heartbeat", HEARTBEAT,
       [](TcpRemotingClient& client, const std::string& address) {
         std::unique_ptr<RemotingCommand> beat = heartbeatRequest();
         return client.invokeHeartBeat(address, *beat);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectConnectionUsable();
    faults().set(c.code, Fault::closeConnection().times(1));
    const auto start = steady_clock::now();
    EXPECT_FALSE(c.call(*client, brokerAddress));
    // A heartbeat waits 3 s at most; it must not need them to see the connection gone.
    EXPECT_LT(steady_clock::now() - start, milliseconds(TcpRemotingClient::HEARTBEAT_TIMEOUT_MILLIS / 2));
    EXPECT_EQ(0u, client->getPendingSyncCount());
    EXPECT_TRUE(c.call(*client, brokerAddress));
  }
}

TEST_F(LostConnectionTest, ResponseRacingTheConnectionsEndCompletesEachRequestOnce) {
  // The broker answers the send, then closes the connection on the request right behind it:
  // the answer and the end of the connection reach the client together.
  const int rounds = 200;
  std::vector<std::unique_ptr<WrapOutcomes>> outcomes;
  for (int i = 0; i < rounds; ++i) {
    faults().set(GET_MAX_OFFSET, Fault::closeConnection().times(1));
    outcomes.emplace_back(new WrapOutcomes());
    std::unique_ptr<RemotingCommand> send = sendRequest("race " + std::to_string(i));
    ASSERT_TRUE(client->invokeAsync(brokerAddress, *send, new RecordingWrap(*outcomes.back()),
                                    LONG_TIMEOUT_MILLIS));
    std::unique_ptr<RemotingCommand> closer = maxOffsetRequest();
    client->invokeOneway(brokerAddress, *closer);
    ASSERT_TRUE(outcomes.back()->waitForEnds(1, PROMPTLY)) << "round " << i;
  }
  std::this_thread::sleep_for(milliseconds(300));  // late second outcomes would show now
  int answered = 0;
  for (int i = 0; i < rounds; ++i) {
    std::lock_guard<std::mutex> lock(outcomes[i]->mutex);
    EXPECT_EQ(1, outcomes[i]->completions + outcomes[i]->exceptions) << "round " << i;
    EXPECT_EQ(1, outcomes[i]->destroyed) << "round " << i;
    answered += outcomes[i]->completions;
  }
  EXPECT_EQ(0u, client->getPendingAsyncCount());
  std::cout << "answered before the connection ended: " << answered << " of " << rounds << "\n";
}

TEST_F(LostConnectionTest, SendsPendingAtShutdownFailWithTheShutdownText) {
  faults().set(SEND_MESSAGE, Fault::dropResponse());
  auto outcome = std::make_shared<CallbackOutcomes>();
  std::unique_ptr<RemotingCommand> request = sendRequest("pending at shutdown");
  ASSERT_TRUE(client->invokeAsync(brokerAddress, *request,
                                  new SendCallbackWrap("broker-a", MQMessage(TOPIC, "pending at shutdown"),
                                                       new RecordingSendCallback(outcome, 1), nullptr),
                                  LONG_TIMEOUT_MILLIS));
  std::this_thread::sleep_for(milliseconds(100));  // the broker holds it
  client->stopAllTcpTransportThread();
  ASSERT_EQ(1, outcome->outcomes());
  EXPECT_EQ("the client was shut down before a response came", outcome->failure().text);
  EXPECT_EQ(std::this_thread::get_id(), outcome->failure().thread);
  EXPECT_TRUE(outcome->destroyed());
}

}  // namespace
}  // namespace ostrevia
