/*
 * Drives the client API against an in-process cluster of name server, brokers and address service,
 * and checks what each call returns, throws or hands to a callback. A test usually makes a request
 * through the API and then reads the broker's own state, so that a plausible answer without the
 * matching effect still fails. Failures are staged by setting a one-shot fault for a request code
 * just before the call that is to meet it. Calls that wait for an answer are checked at once,
 * one-way calls by polling, and the absence of a second effect by a short sleep. The snapshot
 * tests at the end use the same fixture but look at files below a temporary home directory.
 */
#include "MQClientAPIImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClusterTest.h"
#include "Eventually.h"
#include "ExceptionText.h"
#include "LocalCluster.h"
#include "RecordingPullCallback.h"
#include "RecordingSendCallback.h"
#include "TempHome.h"
#include "common/AsyncCallbackWrap.h"
#include "consumer/PullResultExt.h"
#include "message/MQDecoder.h"
#include "protocol/CommandHeader.h"
#include "protocol/HeartbeatData.h"
#include "protocol/LockBatchBody.h"
#include "protocol/MQProtos.h"
#include "protocol/TopicRouteData.h"

namespace ostrevia {
namespace {

using localbroker::Fault;
using localbroker::LocalCluster;
using localbroker::LocalClusterOptions;
using test::CallbackOutcomes;
using test::RecordingPullCallback;
using test::RecordingSendCallback;
using test::eventually;

const char* const TOPIC = "TopicApi";
const char* const GROUP = "GroupApi";

// True for anything stat can reach, a directory included. A path that cannot be examined counts as
// absent.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A missing or unreadable file gives an empty string rather than an error, so comparing the result
// with a non-empty list also proves that the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

sockaddr toSockaddr(const std::string& address) {
  const size_t colon = address.find(':');
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port is stored in network byte order, as socket addresses require; whoever reads it back
  // has to apply ntohs.
  in.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr);
  sockaddr out;
  // Copying the bytes avoids reading a sockaddr_in through a pointer of another type. It fits
  // because an IPv4 address structure has the size of the generic sockaddr; the larger IPv6
  // structure would overrun the target.
  std::memcpy(&out, &in, sizeof(in));
  return out;
}

// Each test gets its own cluster and client, because gtest builds a new fixture object per test.
// Queue offsets therefore start at 0, and faults or stopped brokers do not leak into the next
// test.
class MQClientAPIImplTest : public ::testing::Test {
 protected:
  // Two brokers, of which only broker-a has a slave, let the route test see both shapes. Tests
  // that need an unreachable broker stop broker-b, so broker-a stays usable in the same test.
  static LocalClusterOptions clusterOptions() {
    LocalClusterOptions options;
    options.brokers = {{"broker-a", 0, true, 0}, {"broker-b", 0, false, 0}};
    options.addressService = true;
    options.delayTimeScale = 0.0;  // sent-back messages reach the retry topic at once
    options.topics.push_back(test::topicOptions(TOPIC, 4, 4));
    return options;
  }

  // The cluster is started before its addresses are read, and the client is told the name server
  // before a test runs. A client without that step finds no routes, as the "lonely" client in the
  // route failure test shows.
  void SetUp() override {
    m_cluster.reset(new LocalCluster(clusterOptions()));
    m_cluster->start();
    m_api = newApi("127.0.0.1@apitest");
    m_api->updateNameServerAddr(m_cluster->nameServerAddress());
    m_brokerA = m_cluster->brokerAddress("broker-a");
  }

  // The transport threads are stopped before the client is destroyed, and the cluster goes last,
  // so the client still has its peers while it shuts down. Further clients that a test creates are
  // not known here and must be stopped by that test.
  void TearDown() override {
    m_api->stopAllTcpTransportThread();
    m_api.reset();
    m_cluster.reset();
  }

  // The part of the client id after the '@' matters to the snapshot tests: it selects the snapshot
  // file name. The other arguments are the same for all clients of this fixture.
  static std::unique_ptr<MQClientAPIImpl> newApi(const std::string& clientId) {
    return std::unique_ptr<MQClientAPIImpl>(new MQClientAPIImpl(clientId, nullptr, 2, 3000, 3, ""));
  }

  // Lies below the temporary home, so the tests neither read nor change the snapshots of the user
  // who runs them.
  std::string snapshotDir() const { return m_home.file("logs/ostrevia-cpp/snapshot"); }

  // Builds a fresh header for one send. It is allocated with new and handed to sendMessage, and no
  // test deletes it or uses it again, so call this once per request. Topic, flag and properties
  // are taken from the message, which keeps header and message in agreement.
  SendMessageRequestHeader* sendHeader(const MQMessage& msg, int queueId) {
    SendMessageRequestHeader* header = new SendMessageRequestHeader();
    header->producerGroup = "ProducerApi";
    header->topic = msg.getTopic();
    header->defaultTopic = "TBW102";
    header->defaultTopicQueueNums = 4;
    header->queueId = queueId;
    header->bornTimestamp = 1700000000000;
    header->flag = msg.getFlag();
    // The properties travel as one string in the header. The unique id set by message() reaches
    // the broker this way, which is why the send test can find "UNIQ-2" in the stored properties.
    header->properties = MQDecoder::messageProperties2String(msg.getProperties());
    return header;
  }

  // The unique id set here is what a send result reports as its message id. Tests that compare ids
  // pass their own value; the rest share the default.
  MQMessage message(const std::string& body, const std::string& uniq = "UNIQ-API") {
    MQMessage msg(TOPIC, "tagA", body);
    msg.setProperty(MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX, uniq);
    return msg;
  }

  // Sends to broker-a and waits for the answer. Tests that stage a lost response pass a shorter
  // time-out, so that they do not wait the full three seconds.
  SendResult sendSync(const MQMessage& msg, int queueId, int timeoutMillis = 3000) {
    return m_api->sendMessage(m_brokerA, "broker-a", msg, sendHeader(msg, queueId), timeoutMillis,
                              COMMUNICATION_MODE_SYNC, nullptr, m_credentials);
  }

  // Asks for up to 32 messages from the given offset with the subscription "*". As with
  // sendHeader, each pull needs a new header.
  PullMessageRequestHeader* pullHeader(int queueId, int64_t offset) {
    PullMessageRequestHeader* header = new PullMessageRequestHeader();
    header->consumerGroup = GROUP;
    header->topic = TOPIC;
    header->queueId = queueId;
    header->queueOffset = offset;
    header->maxMsgNums = 32;
    header->subscription = "*";
    return header;
  }

  // Offset requests of GROUP on TOPIC; the calls take the headers over.
  static QueryConsumerOffsetRequestHeader* queryOffsetHeader(int queueId) {
    QueryConsumerOffsetRequestHeader* header = new QueryConsumerOffsetRequestHeader();
    header->consumerGroup = GROUP;
    header->topic = TOPIC;
    header->queueId = queueId;
    return header;
  }

  static UpdateConsumerOffsetRequestHeader* updateOffsetHeader(int queueId, int64_t offset) {
    UpdateConsumerOffsetRequestHeader* header = new UpdateConsumerOffsetRequestHeader();
    header->consumerGroup = GROUP;
    header->topic = TOPIC;
    header->queueId = queueId;
    header->commitOffset = offset;
    return header;
  }

  // Fills the caller's data and returns its address, so the call can stand inside the argument
  // list. The data must outlive the request. Each call inserts a consumer entry, so to send the
  // same heartbeat again pass the data itself instead of calling this twice.
  HeartbeatData* heartbeat(HeartbeatData& data, const std::string& clientId) {
    data.setClientID(clientId);
    ConsumerData consumer;
    consumer.groupName = GROUP;
    consumer.subscriptionDataSet.push_back(SubscriptionData(TOPIC, "*"));
    data.insertDataToConsumerDataSet(consumer);
    return &data;
  }

  // Declared first, so it is constructed before the cluster and the client and destroyed after
  // them. Their files thus have a home for as long as they exist.
  TempHome m_home;
  std::unique_ptr<LocalCluster> m_cluster;
  std::unique_ptr<MQClientAPIImpl> m_api;
  std::string m_brokerA;
  // Left as default-constructed, since this cluster is configured without keys. Signing is tested
  // separately with a cluster that has them.
  SessionCredentials m_credentials;
};

TEST_F(MQClientAPIImplTest, RouteQueryDecodesBrokersWithBareIntegerIds) {
  std::unique_ptr<TopicRouteData> route(m_api->getTopicRouteInfoFromNameServer(TOPIC, 3000, m_credentials));
  ASSERT_NE(nullptr, route);
  const auto& brokers = route->getBrokerDatas();
  ASSERT_EQ(2u, brokers.size());
  EXPECT_EQ("broker-a", brokers[0].brokerName);
  EXPECT_EQ("broker-b", brokers[1].brokerName);
  // broker-a has a slave: ids 0 and 1, sent by the name server as unquoted member names.
  ASSERT_EQ(2u, brokers[0].brokerAddrs.size());
  EXPECT_EQ(m_brokerA, brokers[0].brokerAddrs.at(0));
  // The slave is listed under id 1 next to the master under id 0, so both keys must have been
  // decoded as numbers and not merged or dropped.
  EXPECT_EQ(m_cluster->broker("broker-a").slaveAddress(), brokers[0].brokerAddrs.at(1));
  EXPECT_EQ(m_cluster->brokerAddress("broker-b"), brokers[1].brokerAddrs.at(0));
  ASSERT_EQ(2u, route->getQueueDatas().size());
  EXPECT_EQ(4, route->getQueueDatas()[0].writeQueueNums);
}

// A route query reports failure by a null result and not by an exception. Four causes are tried:
// an unknown topic, an error code, a lost response and a client without a name server.
TEST_F(MQClientAPIImplTest, RouteQueryFailuresGiveNull) {
  // Unknown topic: the name server answers code 17.
  EXPECT_EQ(nullptr, m_api->getTopicRouteInfoFromNameServer("NoSuchTopic", 3000, m_credentials));

  // times(1) limits the fault to one request. Without that limit the later query, which has to
  // succeed, would meet it as well.
  m_cluster->nameServerFaults().set(GET_TOPIC_ROUTE_INFO, Fault::errorCode(1, "name server broken").times(1));
  EXPECT_EQ(nullptr, m_api->getTopicRouteInfoFromNameServer(TOPIC, 3000, m_credentials));

  m_cluster->nameServerFaults().set(GET_TOPIC_ROUTE_INFO, Fault::dropResponse().times(1));
  // The shortened time-out bounds the wait for a response that will not come.
  EXPECT_EQ(nullptr, m_api->getTopicRouteInfoFromNameServer(TOPIC, 300, m_credentials));

  // The faults are used up: the next query succeeds on a fresh connection.
  std::unique_ptr<TopicRouteData> route(m_api->getTopicRouteInfoFromNameServer(TOPIC, 3000, m_credentials));
  EXPECT_NE(nullptr, route);

  // No name server known at all.
  std::unique_ptr<MQClientAPIImpl> lonely = newApi("127.0.0.1@lonely");
  EXPECT_EQ(nullptr, lonely->getTopicRouteInfoFromNameServer(TOPIC, 500, m_credentials));
  lonely->stopAllTcpTransportThread();
}

// Two sends to the same queue show that the offset counts per queue: the first message gets 0 and
// the second 1. The result is then compared with what the broker stored, including the broker's
// own message id, which differs from the client's unique id.
TEST_F(MQClientAPIImplTest, SyncSendStoresTheMessageAndReportsWhere) {
  const SendResult first = sendSync(message("one", "UNIQ-1"), 2);
  const SendResult second = sendSync(message("two", "UNIQ-2"), 2);
  EXPECT_EQ(SEND_OK, second.getSendStatus());
  EXPECT_EQ("UNIQ-2", second.getMsgId());
  EXPECT_EQ(MQMessageQueue(TOPIC, "broker-a", 2), second.getMessageQueue());
  EXPECT_EQ(0, first.getQueueOffset());
  EXPECT_EQ(1, second.getQueueOffset());

  const auto stored = m_cluster->broker("broker-a").messages(TOPIC, 2);
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ("two", stored[1].body);
  EXPECT_EQ(stored[1].offsetMsgId, second.getOffsetMsgId());
  EXPECT_NE(std::string::npos, stored[1].properties.find("UNIQ-2"));
}

// A synchronous send has no other way to report failure than to throw. The cases cover a refusal
// by the broker, an acceptance that cannot be turned into a result, and silence, which is reported
// with code -1.
TEST_F(MQClientAPIImplTest, SyncSendFailuresRaiseMQClientException) {
  struct Case {
    const char* name;
    Fault fault;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"broker error code", Fault::errorCode(14, "service not available now"), 14, "service not available now"},
      // Codes 10 to 12 mean "stored, but": without the header that says where, no result can be told.
      {"accepted without header", Fault::errorCode(11, ""), 11, ""},
      {"no response", Fault::dropResponse(), -1, "response is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_cluster->broker("broker-a").faults().set(SEND_MESSAGE, c.fault.times(1));
    try {
      sendSync(message("x"), 0, 500);
      ADD_FAILURE() << "no exception";
    } catch (const MQClientException& e) {
      EXPECT_EQ(c.code, e.GetError());
      // An empty text in the table means that only the code is compared. The case with code 11
      // uses this, as its remark is empty and the wording of the exception is not fixed here.
      if (*c.text != '\0') {
        EXPECT_EQ(c.text, messageText(e));
      }
      EXPECT_STREQ("src/MQClientAPIImpl", e.GetFile());
    }
  }
  // The broker refuses a topic it does not serve with its own code and remark.
  MQMessage msg("TBW102", "", "x");
  try {
    m_api->sendMessage(m_brokerA, "broker-a", msg, sendHeader(msg, 0), 3000, COMMUNICATION_MODE_SYNC, nullptr,
                       m_credentials);
    ADD_FAILURE() << "no exception";
  } catch (const MQClientException& e) {
    // Only a non-zero code and the topic's name in the text are required, so the broker may change
    // its code or remark without breaking the test.
    EXPECT_NE(0, e.GetError());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("TBW102"));
  }
}

// The call returns before the outcome is known, so its own result is empty and the real one comes
// through the callback.
TEST_F(MQClientAPIImplTest, AsyncSendCompletesThroughTheCallback) {
  RecordingSendCallback callback;
  CallbackOutcomes& outcome = callback.outcomes();
  const MQMessage msg = message("async", "UNIQ-A");
  const SendResult immediate = m_api->sendMessage(m_brokerA, "broker-a", msg, sendHeader(msg, 1), 3000,
                                                  COMMUNICATION_MODE_ASYNC, &callback, m_credentials);
  EXPECT_EQ("", immediate.getMsgId());
  // Waiting is needed before the outcome is read, and also because the callback lives on this
  // stack frame: leaving earlier could let a late answer use a destroyed object.
  ASSERT_TRUE(outcome.waitFor());
  ASSERT_EQ(1, outcome.successes());
  EXPECT_EQ("UNIQ-A", outcome.result().getMsgId());
  EXPECT_EQ(MQMessageQueue(TOPIC, "broker-a", 1), outcome.result().getMessageQueue());
  EXPECT_EQ(1u, m_cluster->broker("broker-a").messages(TOPIC, 1).size());
}

// An asynchronous failure must be told exactly once, whichever of the answer, the time-out or the
// missing connection ends the request.
TEST_F(MQClientAPIImplTest, AsyncSendFailuresReachTheCallbackOnce) {
  struct Case {
    const char* name;
    Fault fault;
    // The refused case keeps a long time-out so that the answer decides the outcome. The dropped
    // case uses 300 ms so that the timer does.
    int timeoutMillis;
    const char* text;
  };
  const Case cases[] = {
      {"broker error code", Fault::errorCode(14, "busy"), 3000, "busy"},
      {"no response before the time-out", Fault::dropResponse(), 300,
       "send msg failed due to wait response timeout or network error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_cluster->broker("broker-a").faults().set(SEND_MESSAGE, c.fault.times(1));
    RecordingSendCallback callback;
    CallbackOutcomes& outcome = callback.outcomes();
    const MQMessage msg = message("x");
    m_api->sendMessage(m_brokerA, "broker-a", msg, sendHeader(msg, 0), c.timeoutMillis, COMMUNICATION_MODE_ASYNC,
                       &callback, m_credentials);
    ASSERT_TRUE(outcome.waitFor());
    EXPECT_EQ(c.text, outcome.failure().text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // no second outcome may follow
    // Counts successes and failures together, so a late success after the failure would be noticed
    // too.
    EXPECT_EQ(1, outcome.outcomes());
  }
  {
    SCOPED_TRACE("no connection");
    // Stopping the broker makes the connection itself fail, which takes another path than a lost
    // response: no request is in flight that could time out later.
    m_cluster->stopBroker("broker-b");
    RecordingSendCallback callback;
    CallbackOutcomes& outcome = callback.outcomes();
    const MQMessage msg = message("x");
    m_api->sendMessage(m_cluster->brokerAddress("broker-b"), "broker-b", msg, sendHeader(msg, 0), 3000,
                       COMMUNICATION_MODE_ASYNC, &callback, m_credentials);
    // Told at once, on the calling thread.
    ASSERT_EQ(1, outcome.failures());
    EXPECT_EQ(std::this_thread::get_id(), outcome.failure().thread);
    EXPECT_EQ("send msg failed due to wait response timeout or network error", outcome.failure().text);
  }
}

// A refused asynchronous send reaches the callback as the exception a synchronous send throws:
// an MQClientException with the broker's code and remark, not a generic client-side failure.
TEST_F(MQClientAPIImplTest, AsyncSendRefusalCarriesTheBrokersCodeAndRemark) {
  struct Case {
    int code;
    const char* remark;
  };
  const Case cases[] = {{14, "service not available now"}, {25, "topic not allowed"}, {1, "store full"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    m_cluster->broker("broker-a").faults().set(SEND_MESSAGE, Fault::errorCode(c.code, c.remark).times(1));
    RecordingSendCallback callback;
    const MQMessage msg = message("refused");
    m_api->sendMessage(m_brokerA, "broker-a", msg, sendHeader(msg, 0), 3000, COMMUNICATION_MODE_ASYNC, &callback,
                       m_credentials);
    ASSERT_TRUE(callback.outcomes().waitFor());
    ASSERT_EQ(1, callback.outcomes().failures());
    const CallbackOutcomes::Failure failure = callback.outcomes().failure();
    EXPECT_TRUE(failure.clientException);
    EXPECT_EQ(c.code, failure.code);
    EXPECT_EQ(c.remark, failure.text);
  }
  // All three refused sends went to queue 0, so an empty queue shows that a refusal was not also
  // stored.
  EXPECT_TRUE(m_cluster->broker("broker-a").messages(TOPIC, 0).empty());
}

// Neither mode can tell where a message went, so the result stays empty. Only the broker's queue
// shows the difference between them: the one-way send arrives, the unknown mode sends nothing.
TEST_F(MQClientAPIImplTest, OnewaySendAndUnknownModeReturnAnEmptyResult) {
  const MQMessage msg = message("oneway");
  const SendResult result = m_api->sendMessage(m_brokerA, "broker-a", msg, sendHeader(msg, 3), 3000,
                                               COMMUNICATION_MODE_ONEWAY, nullptr, m_credentials);
  EXPECT_EQ("", result.getMsgId());
  // No answer marks the arrival of a one-way send, so the queue is polled.
  EXPECT_TRUE(eventually([&] { return m_cluster->broker("broker-a").messages(TOPIC, 3).size() == 1; }));

  const SendResult none =
      m_api->sendMessage(m_brokerA, "broker-a", msg, sendHeader(msg, 3), 3000, 7, nullptr, m_credentials);
  EXPECT_EQ("", none.getMsgId());
  // Gives a message sent by mistake time to arrive. Queue 3 must still hold just the one-way
  // message, so the count stays 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, m_cluster->broker("broker-a").messages(TOPIC, 3).size());
}

// Three pulls from a queue with offsets 0 and 1 give the three statuses. From 0 both messages are
// found, 2 is the end of the queue and has nothing new, and 100 lies beyond it and is illegal.
TEST_F(MQClientAPIImplTest, SyncPullReturnsTheStoredBatchAndStatuses) {
  sendSync(message("m0"), 0);
  sendSync(message("m1"), 0);

  std::unique_ptr<PullResult> found(m_api->pullMessage(m_brokerA, pullHeader(0, 0), 3000, COMMUNICATION_MODE_SYNC,
                                                       nullptr, nullptr, m_credentials));
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(FOUND, found->pullStatus);
  // The next offset is one past the last message returned: offsets 0 and 1 were read, so the next
  // pull starts at 2. The maximum offset is also 2, because it names the place of the next message
  // and not of the last one.
  EXPECT_EQ(2, found->nextBeginOffset);
  EXPECT_EQ(0, found->minOffset);
  EXPECT_EQ(2, found->maxOffset);
  // The pull returns the base type, but the undecoded batch and the suggested broker id are in the
  // derived one. The messages stay raw at this level and have to be decoded by the caller.
  PullResultExt* ext = dynamic_cast<PullResultExt*>(found.get());
  ASSERT_NE(nullptr, ext);
  std::vector<MQMessageExt> messages;
  MQDecoder::decodes(&ext->rawBody, messages);
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("m1", messages[1].getBody());

  std::unique_ptr<PullResult> none(m_api->pullMessage(m_brokerA, pullHeader(0, 2), 3000, COMMUNICATION_MODE_SYNC,
                                                      nullptr, nullptr, m_credentials));
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(NO_NEW_MSG, none->pullStatus);
  EXPECT_EQ(0, dynamic_cast<PullResultExt*>(none.get())->rawBody.getSize());

  // Set before the pull so that the response can carry it. The value 1 must then come back even
  // though the pull finds no messages.
  m_cluster->broker("broker-a").setSuggestedBrokerId(1);
  std::unique_ptr<PullResult> illegal(m_api->pullMessage(m_brokerA, pullHeader(0, 100), 3000,
                                                         COMMUNICATION_MODE_SYNC, nullptr, nullptr, m_credentials));
  ASSERT_NE(nullptr, illegal);
  EXPECT_EQ(OFFSET_ILLEGAL, illegal->pullStatus);
  EXPECT_EQ(1, dynamic_cast<PullResultExt*>(illegal.get())->suggestWhichBrokerId);
}

// A synchronous pull answers failure with null where a synchronous send throws, so callers have to
// test the pointer.
TEST_F(MQClientAPIImplTest, SyncPullFailuresGiveNull) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"broker error code", Fault::errorCode(1, "pull refused")},
      // Found without messages, and without the header that holds the offsets.
      {"found, no body, no header", Fault::errorCode(0, "")},
      {"no response", Fault::dropResponse()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_cluster->broker("broker-a").faults().set(PULL_MESSAGE, c.fault.times(1));
    EXPECT_EQ(nullptr, m_api->pullMessage(m_brokerA, pullHeader(0, 0), 500, COMMUNICATION_MODE_SYNC, nullptr,
                                          nullptr, m_credentials));
  }
  // No fault is set for this call, so the null comes from the mode value 2 and not from the
  // broker.
  EXPECT_EQ(nullptr, m_api->pullMessage(m_brokerA, pullHeader(0, 0), 500, 2, nullptr, nullptr, m_credentials));
}

// The two failures are reported in different ways. Without a connection the call throws and the
// callback stays silent; once the request is sent, the call returns null and the time-out reaches
// the callback. An asynchronous send differs in the first case, where it uses the callback.
TEST_F(MQClientAPIImplTest, AsyncPullFailures) {
  {
    SCOPED_TRACE("no connection");
    m_cluster->stopBroker("broker-b");
    CallbackOutcomes outcome;
    RecordingPullCallback callback(outcome);
    AsyncPullContext context;
    context.mq = MQMessageQueue(TOPIC, "broker-b", 0);
    try {
      m_api->pullMessage(m_cluster->brokerAddress("broker-b"), pullHeader(0, 0), 3000, COMMUNICATION_MODE_ASYNC,
                         &callback, &context, m_credentials);
      ADD_FAILURE() << "no exception";
    } catch (const MQClientException& e) {
      EXPECT_EQ("pullMessageAsync failed", messageText(e));
      EXPECT_EQ(-1, e.GetError());
    }
    // The exception has already told the caller. A callback on top of it would make the caller
    // handle the same failure twice.
    EXPECT_EQ(0, outcome.outcomes());
  }
  {
    SCOPED_TRACE("time-out");
    m_cluster->broker("broker-a").faults().set(PULL_MESSAGE, Fault::dropResponse().times(1));
    CallbackOutcomes outcome;
    RecordingPullCallback callback(outcome);
    AsyncPullContext context;
    context.mq = MQMessageQueue(TOPIC, "broker-a", 0);
    // Null is the normal return of an asynchronous pull and says nothing about success. Callback
    // and context are locals, so the wait below also keeps them alive until the outcome has
    // arrived.
    EXPECT_EQ(nullptr, m_api->pullMessage(m_brokerA, pullHeader(0, 0), 300, COMMUNICATION_MODE_ASYNC, &callback,
                                          &context, m_credentials));
    ASSERT_TRUE(outcome.waitFor());
    EXPECT_EQ("wait response timeout", outcome.failure().text);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, outcome.failures());
    EXPECT_EQ(0, outcome.successes());
  }
}

// Three messages in queue 1 have offsets 0 to 2, so the minimum is 0 and the maximum, the next
// free offset, is 3. Searching for timestamp 0 gives the first message, as all were stored later.
TEST_F(MQClientAPIImplTest, QueueOffsetsAndConsumerOffsets) {
  sendSync(message("a"), 1);
  sendSync(message("b"), 1);
  sendSync(message("c"), 1);
  EXPECT_EQ(0, m_api->getMinOffset(m_brokerA, TOPIC, 1, 3000, m_credentials));
  EXPECT_EQ(3, m_api->getMaxOffset(m_brokerA, TOPIC, 1, 3000, m_credentials));
  EXPECT_EQ(0, m_api->searchOffset(m_brokerA, TOPIC, 1, 0, 3000, m_credentials));
  const auto stored = m_cluster->broker("broker-a").messages(TOPIC, 1);
  EXPECT_EQ(stored[0].storeTimestamp, m_api->getEarliestMsgStoretime(m_brokerA, TOPIC, 1, 3000, m_credentials));

  m_api->updateConsumerOffset(m_brokerA, updateOffsetHeader(1, 2), 3000, m_credentials);
  // Checked without polling because the update waits for the broker's answer. The fallback -1
  // makes a missing offset fail the comparison.
  EXPECT_EQ(2, m_cluster->broker("broker-a").consumerOffset(GROUP, TOPIC, 1).value_or(-1));

  EXPECT_EQ(2, m_api->queryConsumerOffset(m_brokerA, queryOffsetHeader(1), 3000, m_credentials));

  m_api->updateConsumerOffsetOneway(m_brokerA, updateOffsetHeader(1, 3), 3000, m_credentials);
  // The one-way update commits 3, unlike the earlier 2, so the old value cannot satisfy the poll.
  EXPECT_TRUE(eventually([&] { return m_cluster->broker("broker-a").consumerOffset(GROUP, TOPIC, 1) == 3; }));
}

// Runs the same two failures through each broker call in the table: an error code must arrive
// unchanged with its remark, and a lost response must become code -1.
TEST_F(MQClientAPIImplTest, BrokerCallFailuresRaiseMQBrokerException) {
  struct Call {
    const char* name;
    // The request code under which the fault is set. It has to match the request that run sends;
    // otherwise the fault is not met and the call ends without the expected exception.
    int code;
    // Invoked twice per entry, so headers, bodies and result vectors are created inside the
    // lambda. A header built outside would be handed over twice.
    std::function<void()> run;
  };
  const std::vector<Call> calls = {
      {"getMinOffset", GET_MIN_OFFSET, [&] { m_api->getMinOffset(m_brokerA, TOPIC, 0, 500, m_credentials); }},
      {"getMaxOffset", GET_MAX_OFFSET, [&] { m_api->getMaxOffset(m_brokerA, TOPIC, 0, 500, m_credentials); }},
      {"searchOffset", SEARCH_OFFSET, [&] { m_api->searchOffset(m_brokerA, TOPIC, 0, 0, 500, m_credentials); }},
      {"getEarliestMsgStoretime", GET_EARLIEST_MSG_STORETIME,
       [&] { m_api->getEarliestMsgStoretime(m_brokerA, TOPIC, 0, 500, m_credentials); }},
      {"queryConsumerOffset", QUERY_CONSUMER_OFFSET,
       [&] { m_api->queryConsumerOffset(m_brokerA, queryOffsetHeader(0), 500, m_credentials); }},
      {"updateConsumerOffset", UPDATE_CONSUMER_OFFSET,
       [&] { m_api->updateConsumerOffset(m_brokerA, updateOffsetHeader(0, 0), 500, m_credentials); }},
      {"getConsumerIdListByGroup", GET_CONSUMER_ID_LIST_BY_GROUP,
       [&] {
         std::vector<std::string> ids;
         m_api->getConsumerIdListByGroup(m_brokerA, GROUP, ids, 500, m_credentials);
       }},
      {"lockBatchMQ", LOCK_BATCH_MQ,
       [&] {
         LockBatchRequestBody body;
         body.setConsumerGroup(GROUP);
         body.setClientId("127.0.0.1@apitest");
         body.setMqSet({MQMessageQueue(TOPIC, "broker-a", 0)});
         std::vector<MQMessageQueue> locked;
         m_api->lockBatchMQ(m_brokerA, &body, locked, 500, m_credentials);
       }},
      {"unlockBatchMQ", UNLOCK_BATCH_MQ,
       [&] {
         UnlockBatchRequestBody body;
         body.setConsumerGroup(GROUP);
         body.setClientId("127.0.0.1@apitest");
         m_api->unlockBatchMQ(m_brokerA, &body, 500, m_credentials);
       }},
      {"consumerSendMessageBack", CONSUMER_SEND_MESSAGE_BACK,
       [&] {
         MQMessageExt msg;
         // This call gets no broker address as an argument. It takes the target from the message's
         // store host, which therefore has to be set for the fault on broker-a to be met.
         msg.setStoreHost(toSockaddr(m_brokerA));
         m_api->consumerSendMessageBack(msg, GROUP, 0, 500, m_credentials);
       }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    // The number 207 is only an unlikely code, chosen to show that the broker's value is passed on
    // and not replaced by one of the client's.
    m_cluster->broker("broker-a").faults().set(call.code, Fault::errorCode(207, "refused by test").times(1));
    try {
      call.run();
      ADD_FAILURE() << "no exception for the error code";
    } catch (const MQBrokerException& e) {
      EXPECT_EQ(207, e.GetError());
      EXPECT_EQ("refused by test", messageText(e));
      EXPECT_STREQ("src/MQClientAPIImpl", e.GetFile());
    }
    // The first fault is used up by the first run, so the second run meets only this one.
    m_cluster->broker("broker-a").faults().set(call.code, Fault::dropResponse().times(1));
    try {
      call.run();
      ADD_FAILURE() << "no exception for the missing response";
    } catch (const MQBrokerException& e) {
      EXPECT_EQ(-1, e.GetError());
      EXPECT_EQ("response is null", messageText(e));
    }
  }

  // A success without the header that carries the value is refused, not read.
  m_cluster->broker("broker-a").faults().set(GET_MAX_OFFSET, Fault::errorCode(0, "").times(1));
  EXPECT_THROW(m_api->getMaxOffset(m_brokerA, TOPIC, 0, 500, m_credentials), MQBrokerException);
}

// A heartbeat registers the client, the list call finds it, and unregistering removes it. Each
// effect is visible on the broker as soon as the call returns, so no polling is needed.
TEST_F(MQClientAPIImplTest, HeartbeatConsumerListAndUnregister) {
  HeartbeatData data;
  m_api->sendHearbeat(m_brokerA, heartbeat(data, "127.0.0.1@apitest"), m_credentials);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1@apitest"}, m_cluster->broker("broker-a").consumerIds(GROUP));

  std::vector<std::string> ids{"kept"};
  m_api->getConsumerIdListByGroup(m_brokerA, GROUP, ids, 3000, m_credentials);
  // The ids are appended to the vector and "kept" stays in front. A caller that wants only the
  // current list has to pass an empty vector.
  EXPECT_EQ((std::vector<std::string>{"kept", "127.0.0.1@apitest"}), ids);

  // Code 0 with an empty body is not a list.
  m_cluster->broker("broker-a").faults().set(GET_CONSUMER_ID_LIST_BY_GROUP, Fault::errorCode(0, "").times(1));
  try {
    m_api->getConsumerIdListByGroup(m_brokerA, GROUP, ids, 3000, m_credentials);
    ADD_FAILURE() << "no exception";
  } catch (const MQBrokerException& e) {
    // The code is that of the broker's answer, 0, although the call failed. The exception itself
    // and not its code marks the failure.
    EXPECT_EQ(0, e.GetError());
  }

  m_api->unregisterClient(m_brokerA, "127.0.0.1@apitest", "", GROUP, m_credentials);
  EXPECT_TRUE(m_cluster->broker("broker-a").consumerIds(GROUP).empty());
}

// A refused or unreachable heartbeat or unregistration is logged, never thrown: they run on
// the factory's timer and shutdown paths.
TEST_F(MQClientAPIImplTest, HeartbeatAndUnregisterNeverThrow) {
  localbroker::LocalBroker& brokerA = m_cluster->broker("broker-a");
  HeartbeatData data;
  brokerA.faults().set(HEARTBEAT, Fault::errorCode(1, "no").times(1));
  EXPECT_NO_THROW(m_api->sendHearbeat(m_brokerA, heartbeat(data, "127.0.0.1@apitest"), m_credentials));
  brokerA.faults().set(UNREGISTER_CLIENT, Fault::errorCode(1, "no").times(1));
  EXPECT_NO_THROW(m_api->unregisterClient(m_brokerA, "127.0.0.1@apitest", "", GROUP, m_credentials));
  // Both reached the broker and were refused there, not lost on the way.
  EXPECT_EQ(1u, brokerA.requestCount(HEARTBEAT));
  // The request count shows that the heartbeat arrived, the hit count that the fault answered it.
  // Together they rule out a request that was lost or quietly accepted.
  EXPECT_EQ(1u, brokerA.faults().hits(HEARTBEAT));
  EXPECT_EQ(1u, brokerA.requestCount(UNREGISTER_CLIENT));
  EXPECT_EQ(1u, brokerA.faults().hits(UNREGISTER_CLIENT));
  EXPECT_TRUE(brokerA.consumerIds(GROUP).empty());

  m_cluster->stopBroker("broker-b");
  const std::string gone = m_cluster->brokerAddress("broker-b");
  // Passes the data directly, as another call of heartbeat() would insert the consumer a second
  // time.
  EXPECT_NO_THROW(m_api->sendHearbeat(gone, &data, m_credentials));
  EXPECT_NO_THROW(m_api->unregisterClient(gone, "127.0.0.1@apitest", "", GROUP, m_credentials));

  // The refusals left the client able to register once the broker accepts again.
  EXPECT_NO_THROW(m_api->sendHearbeat(m_brokerA, &data, m_credentials));
  // One refused and one accepted heartbeat make two. The one sent to the stopped broker-b is not
  // counted on broker-a.
  EXPECT_EQ(2u, brokerA.requestCount(HEARTBEAT));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1@apitest"}, brokerA.consumerIds(GROUP));
}

// Locks belong to a client within a group. The same group with another client id gets nothing
// while they are held, and the call reports that by an empty list and not by an exception.
TEST_F(MQClientAPIImplTest, LockAndUnlockQueues) {
  const std::vector<MQMessageQueue> queues = {MQMessageQueue(TOPIC, "broker-a", 0),
                                              MQMessageQueue(TOPIC, "broker-a", 1)};
  LockBatchRequestBody lock;
  lock.setConsumerGroup(GROUP);
  lock.setClientId("127.0.0.1@apitest");
  lock.setMqSet(queues);
  std::vector<MQMessageQueue> locked;
  m_api->lockBatchMQ(m_brokerA, &lock, locked, 3000, m_credentials);
  EXPECT_EQ(queues, locked);
  // Asks the broker who holds the queue, so the test does not rest on the client's decoded list
  // alone.
  EXPECT_EQ("127.0.0.1@apitest", m_cluster->broker("broker-a").lockHolder(GROUP, TOPIC, 1).value_or(""));

  // Another client gets none of the held queues.
  LockBatchRequestBody other;
  other.setConsumerGroup(GROUP);
  other.setClientId("127.0.0.1@other");
  other.setMqSet(queues);
  std::vector<MQMessageQueue> none;
  m_api->lockBatchMQ(m_brokerA, &other, none, 3000, m_credentials);
  EXPECT_TRUE(none.empty());

  UnlockBatchRequestBody unlock;
  unlock.setConsumerGroup(GROUP);
  unlock.setClientId("127.0.0.1@apitest");
  unlock.setMqSet(queues);
  m_api->unlockBatchMQ(m_brokerA, &unlock, 3000, m_credentials);
  EXPECT_FALSE(m_cluster->broker("broker-a").lockHolder(GROUP, TOPIC, 0).has_value());
}

// The message is put into the broker directly, so its commit-log offset is known. Store host and
// offset are all that is set on the message to be sent back; the broker finds the body by itself.
TEST_F(MQClientAPIImplTest, SendBackGoesToTheBrokerThatStoredTheMessage) {
  const localbroker::StoredMessage stored = m_cluster->broker("broker-a").putMessage(TOPIC, 0, "failed once");
  MQMessageExt msg;
  msg.setStoreHost(toSockaddr(m_brokerA));
  msg.setCommitLogOffset(stored.commitLogOffset);
  m_api->consumerSendMessageBack(msg, GROUP, 1, 3000, m_credentials);
  // For this group the retry topic is "%RETRY%GroupApi". It can be read without waiting because
  // the cluster's delay scale is 0.
  const auto retried = m_cluster->broker("broker-a").messages("%RETRY%" + std::string(GROUP), 0);
  ASSERT_EQ(1u, retried.size());
  EXPECT_EQ("failed once", retried[0].body);
}

// Provides only the temporary home. The test builds its own cluster, since the keys have to be in
// the options before the start.
class SignedClusterTest : public ::testing::Test {
 protected:
  TempHome m_home;
};

TEST_F(SignedClusterTest, RequestsAreSignedBeforeEncoding) {
  LocalClusterOptions options;
  options.accessKey = "AK-test";
  options.secretKey = "SK-test";
  LocalCluster cluster(options);
  cluster.start();
  std::unique_ptr<MQClientAPIImpl> api(new MQClientAPIImpl("127.0.0.1@signed", nullptr, 2, 3000, 3, ""));
  api->updateNameServerAddr(cluster.nameServerAddress());
  const std::string broker = cluster.brokerAddress("broker-a");

  const SessionCredentials good("AK-test", "SK-test", "ZEPHYN");
  // Differs from the good credentials in the secret key alone. A refusal is thus due to the
  // signature and not to an unknown access key.
  const SessionCredentials bad("AK-test", "SK-wrong", "ZEPHYN");
  EXPECT_EQ(0, api->getMinOffset(broker, "TBW102", 0, 3000, good));
  try {
    api->getMinOffset(broker, "TBW102", 0, 3000, bad);
    ADD_FAILURE() << "no exception";
  } catch (const MQBrokerException& e) {
    EXPECT_NE(0, e.GetError());
  }

  // A body is signed too: a send with a body passes only with the right key.
  MQMessage msg("SignedTopic", "", "payload");
  // The header is filled by hand because sendHeader() belongs to the other fixture. The topic is
  // not among the cluster's configured ones, and the header names TBW102 as the default topic with
  // four queues.
  SendMessageRequestHeader* header = new SendMessageRequestHeader();
  header->producerGroup = "P";
  header->topic = "SignedTopic";
  header->defaultTopic = "TBW102";
  header->defaultTopicQueueNums = 4;
  EXPECT_EQ(SEND_OK, api->sendMessage(broker, "broker-a", msg, header, 3000, COMMUNICATION_MODE_SYNC, nullptr, good)
                         .getSendStatus());
  api->stopAllTcpTransportThread();
}

// Takes over cluster and client unchanged; the separate name only groups the tests about the saved
// name server list.
class NameServerSnapshotTest : public MQClientAPIImplTest {};

TEST_F(NameServerSnapshotTest, NewListIsWrittenThroughTheTemporaryFile) {
  const std::string file = snapshotDir() + "/nameserver_addr-apitest";
  const std::string url = m_cluster->addressServiceUrl();

  EXPECT_EQ(m_cluster->nameServerAddress(), m_api->fetchNameServerAddr(url));
  EXPECT_EQ(m_cluster->nameServerAddress(), readFile(file));
  // The temporary file must not remain once the list has reached its final name.
  EXPECT_FALSE(fileExists(snapshotDir() + "/nameserver_addr.bak"));

  // The same list again touches no file.
  ASSERT_EQ(0, std::remove(file.c_str()));
  EXPECT_EQ(m_cluster->nameServerAddress(), m_api->fetchNameServerAddr(url));
  EXPECT_FALSE(fileExists(file));

  // A changed list replaces the file and becomes the remoting client's list.
  const std::string changed = "127.0.0.1:1;" + m_cluster->nameServerAddress();
  // The reply ends in a line break while the expected list does not, so the trailing characters
  // have to be stripped before the list is returned and saved.
  m_cluster->setAddressServiceReply(200, changed + "\r\n");
  EXPECT_EQ(changed, m_api->fetchNameServerAddr(url));
  EXPECT_EQ(changed, readFile(file));

  // A failed lookup keeps the list in force.
  m_cluster->setAddressServiceReply(404, "");
  EXPECT_EQ(changed, m_api->fetchNameServerAddr(url));
  // A malformed answer is not taken.
  m_cluster->setAddressServiceReply(200, "<html>moved</html>");
  EXPECT_EQ(changed, m_api->fetchNameServerAddr(url));
  // After both bad replies the file still holds the last good list, so a restart would not pick up
  // the malformed text.
  EXPECT_EQ(changed, readFile(file));
}

TEST_F(NameServerSnapshotTest, WithoutLookupTheSnapshotBecomesTheList) {
  const std::string url = m_cluster->addressServiceUrl();
  ASSERT_EQ(m_cluster->nameServerAddress(), m_api->fetchNameServerAddr(url));

  // A new client of the same instance, while the address service fails.
  m_cluster->setAddressServiceReply(404, "");
  std::unique_ptr<MQClientAPIImpl> restarted = newApi("127.0.0.2@apitest");
  EXPECT_EQ(m_cluster->nameServerAddress(), restarted->fetchNameServerAddr(url));
  // The remoting client got it too: routes can be queried.
  std::unique_ptr<TopicRouteData> route(restarted->getTopicRouteInfoFromNameServer(TOPIC, 3000, m_credentials));
  EXPECT_NE(nullptr, route);
  restarted->stopAllTcpTransportThread();

  // No lookup, no snapshot: nothing is known.
  std::unique_ptr<MQClientAPIImpl> fresh = newApi("127.0.0.1@newinstance");
  EXPECT_EQ("", fresh->fetchNameServerAddr(url));
  // A failed lookup must not leave an empty snapshot behind for a later start to read.
  EXPECT_FALSE(fileExists(snapshotDir() + "/nameserver_addr-newinstance"));
  fresh->stopAllTcpTransportThread();
}

// The instance part of the client id becomes part of a file name, so it must not work as a path.
// An id without an '@', or with more than one, falls back to DEFAULT. In the third case both
// slashes become underscores and the dots stay: "../../escape" turns into ".._.._escape".
TEST_F(NameServerSnapshotTest, SnapshotFileNameStaysInTheSnapshotDirectory) {
  const std::string url = m_cluster->addressServiceUrl();
  struct Case {
    const char* clientId;
    const char* fileName;
  };
  const Case cases[] = {
      {"no-at-sign", "nameserver_addr-DEFAULT"},
      {"127.0.0.1@a@b", "nameserver_addr-DEFAULT"},
      {"127.0.0.1@../../escape", "nameserver_addr-.._.._escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientId);
    std::unique_ptr<MQClientAPIImpl> api = newApi(c.clientId);
    EXPECT_EQ(m_cluster->nameServerAddress(), api->fetchNameServerAddr(url));
    EXPECT_EQ(m_cluster->nameServerAddress(), readFile(snapshotDir() + "/" + c.fileName));
    api->stopAllTcpTransportThread();
  }
  // From logs/ostrevia-cpp/snapshot, the path "../../escape" would lead to logs/escape, so that is
  // where a file would appear if the id were followed as a path.
  EXPECT_FALSE(fileExists(m_home.file("logs/escape")));
  EXPECT_FALSE(fileExists(m_home.file("nameserver_addr-.._.._escape")));
}

TEST_F(NameServerSnapshotTest, UnusableHomeGivesNoList) {
  // A regular file takes the place of the home directory, so no snapshot directory can be created
  // below it. The variable changes after SetUp has built the client, so the test relies on the
  // home being looked up during the fetch.
  const std::string blocker = m_home.file("blocker");
  std::ofstream(blocker) << "a file, not a directory";
  ::setenv("HOME", blocker.c_str(), 1);
  // The address service still answers correctly here. The empty result therefore shows that a list
  // is not handed out when its snapshot cannot be kept.
  EXPECT_EQ("", m_api->fetchNameServerAddr(m_cluster->addressServiceUrl()));
}

}  // namespace
}  // namespace ostrevia
