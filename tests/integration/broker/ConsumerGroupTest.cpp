// Consumer groups on the local broker: membership by heartbeat, the code-40 notice, expiry,
// unregistering, queue locks, sending back to the retry and dead-letter topics, and the
// requests the broker sends to clients (running information, offset reset).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <future>
#include <thread>

#include "BlockingClient.h"
#include "Eventually.h"
#include "LocalCluster.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"

using namespace ostrevia;
using namespace ostrevia::localbroker;
using ostrevia::test::BlockingClient;
using ostrevia::test::bodyOf;
using ostrevia::test::eventually;
using ostrevia::test::extField;
using ostrevia::test::makeHeartbeat;
using ostrevia::test::makeSendRequest;
using ostrevia::test::propertiesString;

namespace {

// Builds a lock or an unlock request, told apart by the code alone: both carry the group
// "lockers", the client id and one mqSet entry per queue. The client id travels in the body, so
// one connection can speak for several clients.
std::unique_ptr<RemotingCommand> lockRequest(int code, const std::string& clientId, const std::vector<int>& queues) {
  Json::Value body(Json::objectValue);
  body["consumerGroup"] = "lockers";
  body["clientId"] = clientId;
  for (int q : queues) {
    Json::Value mq(Json::objectValue);
    mq["topic"] = "TopicA";
    mq["brokerName"] = "broker-a";
    mq["queueId"] = q;
    body["mqSet"].append(mq);
  }
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole document on one line.
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, body);
  auto request = std::make_unique<RemotingCommand>(code);
  request->SetBody(text.data(), static_cast<int>(text.size()));
  request->setMsgBody(text);
  return request;
}

// Queue numbers the broker granted, in the order it listed them, so the comparisons in the tests
// depend on that order too. A body without lockOKMQSet gives an empty vector, which reads as
// nothing granted.
std::vector<int> granted(const RemotingCommand& response) {
  Json::Value body;
  Json::Reader().parse(bodyOf(response), body);
  std::vector<int> out;
  for (const auto& mq : body["lockOKMQSet"]) out.push_back(mq["queueId"].asInt());
  return out;
}

// Asks over the wire, unlike broker().consumerIds(), which reads the broker directly. Without an
// answer the list is empty and *code keeps the value the caller gave it; an answer without a
// consumerIdList gives an empty list with the code set.
std::vector<std::string> consumerList(BlockingClient& client, const std::string& group, int* code = nullptr) {
  auto* header = new GetConsumerListByGroupRequestHeader();
  header->consumerGroup = group;
  RemotingCommand request(GET_CONSUMER_ID_LIST_BY_GROUP, header);
  auto response = client.call(request);
  std::vector<std::string> ids;
  if (!response) return ids;
  if (code) *code = response->getCode();
  Json::Value body;
  Json::Reader().parse(bodyOf(*response), body);
  for (const auto& id : body["consumerIdList"]) ids.push_back(id.asString());
  return ids;
}

// The next request of this code; the code-40 notices of a member's own joining are skipped.
std::unique_ptr<RemotingCommand> nextRequestOf(BlockingClient& client, int code) {
  // The deadline is checked between reads only. A read that starts just before it may still wait
  // its own 3 seconds, so a call can last close to 6.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    auto request = client.nextRequest(std::chrono::milliseconds(3000));
    // A null from the client means nothing came in time and ends the search at once; a request of
    // another code is dropped and the loop reads on.
    if (!request || request->getCode() == code) return request;
  }
  return nullptr;
}

// Each test starts its own cluster, after it has set the options it needs. Until start() has run
// the cluster pointer is null, so broker() and address() must not be called before it.
class ConsumerGroupTest : public ::testing::Test {
 protected:
  // Replaces the brokers of the given options and appends TopicA to the topics, while settings
  // such as expiry times pass through untouched. The tests count on TopicA having queues 0 to 3.
  void start(LocalClusterOptions options = LocalClusterOptions()) {
    options.brokers = {BrokerOptions{"broker-a", 0, false, 0}};
    options.topics.push_back(TopicOptions{"TopicA", 4, 4, PERM_READ | PERM_WRITE, {}});
    cluster = std::make_unique<LocalCluster>(options);
    cluster->start();
  }
  LocalBroker& broker() { return cluster->broker("broker-a"); }
  std::string address() { return cluster->brokerAddress("broker-a"); }

  // Joins the group with a subscription to all of TopicA. False covers both a missing answer and
  // an error code.
  bool heartbeat(BlockingClient& client, const std::string& clientId, const std::string& group = "g1") {
    auto request = makeHeartbeat(clientId, group, {{"TopicA", "*"}});
    auto response = client.call(*request);
    return response && response->getCode() == 0;
  }

  // Belongs to the fixture, so it outlives the clients, which are locals of the test bodies and
  // close first.
  std::unique_ptr<LocalCluster> cluster;
};

TEST_F(ConsumerGroupTest, HeartbeatsMakeTheGroupAndItsRetryTopic) {
  start();
  BlockingClient a(address()), b(address());
  int code = -1;
  EXPECT_TRUE(consumerList(a, "g1", &code).empty());
  EXPECT_NE(0, code);

  ASSERT_TRUE(heartbeat(a, "10.0.0.1@a"));
  ASSERT_TRUE(heartbeat(b, "10.0.0.2@b"));
  // The list is compared in order. The first client both joins first and sorts first, so the check
  // holds for either ordering.
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1@a", "10.0.0.2@b"}), consumerList(a, "g1", &code));
  EXPECT_EQ(0, code);
  EXPECT_TRUE(broker().hasTopic("%RETRY%g1"));

  // No consumer group and no subscriptions, just the producer group "pg". It goes out on a's
  // connection under another client id, and the broker files it by the id in the heartbeat.
  auto producerOnly = makeHeartbeat("10.0.0.3@p", "", {}, "pg");
  ASSERT_EQ(0, a.call(*producerOnly)->getCode());
  EXPECT_EQ(std::vector<std::string>{"10.0.0.3@p"}, broker().producerIds("pg"));
}

TEST_F(ConsumerGroupTest, MembershipChangesAreAnnouncedWithCode40) {
  start();
  BlockingClient a(address()), b(address());
  ASSERT_TRUE(heartbeat(a, "client-a"));
  ASSERT_TRUE(heartbeat(b, "client-b"));
  // This may be the notice of a's own joining or that of b's, as both carry the same code and
  // group. The loop further down takes whichever is left.
  auto notice = a.nextRequest(std::chrono::milliseconds(3000));
  ASSERT_TRUE(notice);
  EXPECT_EQ(NOTIFY_CONSUMER_IDS_CHANGED, notice->getCode());
  EXPECT_TRUE(notice->isOnewayRPC());
  EXPECT_EQ("g1", extField(*notice, "consumerGroup"));

  // A heartbeat of a known member changes nothing and announces nothing.
  ASSERT_TRUE(heartbeat(b, "client-b"));
  // Reads until 300 ms pass in silence. Without this an older notice still queued on a could be
  // taken below for the one about b leaving.
  while (auto extra = a.nextRequest(std::chrono::milliseconds(300))) {
    // b's own join may still be on its way to a; nothing else may follow it.
    EXPECT_EQ(NOTIFY_CONSUMER_IDS_CHANGED, extra->getCode());
  }

  auto* header = new UnregisterClientRequestHeader();
  header->clientID = "client-b";
  header->consumerGroup = "g1";
  RemotingCommand unregister(UNREGISTER_CLIENT, header);
  auto response = b.call(unregister);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
  // Read without polling: the member has to be gone by the time the unregister request is
  // answered.
  EXPECT_EQ(std::vector<std::string>{"client-a"}, broker().consumerIds("g1"));
  auto leaveNotice = a.nextRequest(std::chrono::milliseconds(3000));
  ASSERT_TRUE(leaveNotice);
  EXPECT_EQ(NOTIFY_CONSUMER_IDS_CHANGED, leaveNotice->getCode());
}

TEST_F(ConsumerGroupTest, SilentClientsExpire) {
  LocalClusterOptions options;
  // Short enough for a quick test, yet long enough for a client that beats on every poll to stay a
  // member.
  options.clientExpiry = std::chrono::milliseconds(300);
  start(options);
  BlockingClient a(address()), b(address());
  ASSERT_TRUE(heartbeat(a, "client-a"));
  ASSERT_TRUE(heartbeat(b, "client-b"));
  // a keeps beating, b falls silent with its connection open.
  EXPECT_TRUE(eventually([&] {
    // The beat belongs inside the polled condition. If a beat only once before the wait, it would
    // expire along with b and the list would never be exactly client-a.
    heartbeat(a, "client-a");
    return broker().consumerIds("g1") == std::vector<std::string>{"client-a"};
  }));
  bool announced = false;
  while (auto notice = a.nextRequest(std::chrono::milliseconds(200))) announced = true;
  EXPECT_TRUE(announced);
}

TEST_F(ConsumerGroupTest, ClosingTheConnectionRemovesTheClient) {
  start();
  BlockingClient a(address());
  {
    // Leaving this block destroys b and its connection without any unregister request. The broker
    // notices the close on its own side, some time later, hence the polling below.
    BlockingClient b(address());
    ASSERT_TRUE(heartbeat(a, "client-a"));
    ASSERT_TRUE(heartbeat(b, "client-b"));
  }
  EXPECT_TRUE(eventually([&] { return broker().consumerIds("g1") == std::vector<std::string>{"client-a"}; }));
}

// Follows the locks of "A" and "B" through taking, renewing, releasing and expiry, all on one
// connection, so the holder can be told only by the client id in the body. The steps before the
// sleep have to fit within the 400 ms a lock lasts after being taken or renewed.
TEST_F(ConsumerGroupTest, QueueLocksBelongToOneClientUntilTheyExpire) {
  LocalClusterOptions options;
  options.lockExpiry = std::chrono::milliseconds(400);
  start(options);
  BlockingClient client(address());
  auto lockA = lockRequest(LOCK_BATCH_MQ, "A", {0, 1});
  EXPECT_EQ((std::vector<int>{0, 1}), granted(*client.call(*lockA)));
  // Queue 1 is held by A, so B gets 2 alone: a conflict on one queue leaves it out of the answer
  // and does not fail the rest of the request.
  auto lockB = lockRequest(LOCK_BATCH_MQ, "B", {1, 2});
  EXPECT_EQ((std::vector<int>{2}), granted(*client.call(*lockB)));
  EXPECT_EQ("A", broker().lockHolder("lockers", "TopicA", 1).value_or(""));

  // Renewing keeps the lock; another client's unlock does not release it.
  auto renewA = lockRequest(LOCK_BATCH_MQ, "A", {0, 1});
  EXPECT_EQ((std::vector<int>{0, 1}), granted(*client.call(*renewA)));
  auto foreignUnlock = lockRequest(UNLOCK_BATCH_MQ, "B", {1});
  // The unlock is answered with 0 even though it releases nothing, so the code alone does not tell
  // whether a lock was given up.
  EXPECT_EQ(0, client.call(*foreignUnlock)->getCode());
  EXPECT_EQ("A", broker().lockHolder("lockers", "TopicA", 1).value_or(""));

  auto unlockA = lockRequest(UNLOCK_BATCH_MQ, "A", {1});
  EXPECT_EQ(0, client.call(*unlockA)->getCode());
  auto lockB2 = lockRequest(LOCK_BATCH_MQ, "B", {1});
  EXPECT_EQ((std::vector<int>{1}), granted(*client.call(*lockB2)));

  // A released queue 1 only, so queue 0 is still under its renewed lock here. 500 ms outlasts the
  // 400 ms expiry, and the lock lapses without any unlock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(broker().lockHolder("lockers", "TopicA", 0));
  auto lockB3 = lockRequest(LOCK_BATCH_MQ, "B", {0});
  EXPECT_EQ((std::vector<int>{0}), granted(*client.call(*lockB3)));
}

TEST_F(ConsumerGroupTest, SendBackGoesToTheRetryTopicThenTheDeadLetterTopic) {
  LocalClusterOptions options;
  options.delayTimeScale = 0.001;  // delay level 3 (10 s) lasts 10 ms
  // Lets the test reach the dead-letter topic on the second send-back: the count goes from 0 to 1,
  // which is allowed, then to 2, which is past the maximum.
  options.maxReconsumeTimes = 1;
  start(options);
  BlockingClient client(address());
  const std::string props = propertiesString({{"TAGS", "T"}, {"UNIQ_KEY", "ABCDEF"}});
  auto send = makeSendRequest("TopicA", 2, "redeliver me", props);
  ASSERT_EQ(0, client.call(*send)->getCode());
  // The send-back names its message by commit log offset alone, with no topic or queue, so the
  // offset has to be taken from the stored message.
  const int64_t original = broker().messages("TopicA", 2).at(0).commitLogOffset;

  auto sendBack = [&](int64_t offset, int delayLevel) {
    auto* header = new ConsumerSendMsgBackRequestHeader();
    header->group = "g1";
    header->delayLevel = delayLevel;
    header->offset = offset;
    RemotingCommand request(CONSUMER_SEND_MESSAGE_BACK, header);
    auto response = client.call(request);
    return response ? response->getCode() : -1;
  };
  ASSERT_EQ(0, sendBack(original, 0));
  // Polled because the retry message appears only after its delay. The dead-letter copy further
  // down has none and is checked directly.
  ASSERT_TRUE(eventually([&] { return broker().maxOffset("%RETRY%g1", 0) == 1; }));
  const StoredMessage retry = broker().messages("%RETRY%g1", 0).at(0);
  EXPECT_EQ("%RETRY%g1", retry.topic);
  EXPECT_EQ("redeliver me", retry.body);
  EXPECT_EQ(1, retry.reconsumeTimes);
  const std::string retryProps = retry.properties;
  // Stored properties read as name, \x01, value, \x02. RETRY_TOPIC keeps the topic the message
  // first came from, and the dead-letter copy must still say TopicA there, not the retry topic it
  // was sent back from.
  EXPECT_NE(std::string::npos, retryProps.find(std::string("RETRY_TOPIC\x01TopicA\x02")));
  // The literal is split after \x01 because A to F are hex digits: written in one piece, the
  // escape would swallow ABCDEF. The T after \x01 in the other literals is no hex digit and needs
  // no split.
  EXPECT_NE(std::string::npos, retryProps.find(std::string("UNIQ_KEY\x01" "ABCDEF\x02")));
  EXPECT_NE(std::string::npos, retryProps.find(std::string("TAGS\x01T\x02")));

  // The second failure passes the maximum of 1 and lands in the dead-letter topic at once.
  ASSERT_EQ(0, sendBack(retry.commitLogOffset, 0));
  ASSERT_EQ(1, broker().maxOffset("%DLQ%g1", 0));
  const StoredMessage dead = broker().messages("%DLQ%g1", 0).at(0);
  EXPECT_EQ(2, dead.reconsumeTimes);
  EXPECT_NE(std::string::npos, dead.properties.find(std::string("RETRY_TOPIC\x01TopicA\x02")));

  EXPECT_NE(0, sendBack(123456789, 0));  // no message there
}

// The record writes the topic length in a signed byte and the properties length in a signed
// 16-bit integer: a send-back past either is refused, stores nothing and makes no topic.
TEST_F(ConsumerGroupTest, SendBackPastTheRecordLengthLimitsIsRefused) {
  LocalClusterOptions options;
  options.delayTimeScale = 0.001;
  start(options);
  BlockingClient client(address());
  // Stores a message and returns its commit log offset. Nothing else writes to queue 1, so the
  // last message there is the one just sent. EXPECT is used since ASSERT cannot return from a
  // lambda that yields a value.
  auto store = [&](const std::string& properties) {
    auto send = makeSendRequest("TopicA", 1, "body", properties);
    auto response = client.call(*send);
    EXPECT_TRUE(response && response->getCode() == 0);
    return broker().messages("TopicA", 1).back().commitLogOffset;
  };
  const int64_t plain = store(propertiesString({{"TAGS", "T"}}));
  // Within the limit as sent; the properties the send-back adds push it past 32767 bytes.
  const int64_t nearlyFull = store(propertiesString({{"BIG", std::string(32740, 'v')}}));

  // The group lengths sit on both sides of the signed byte's 127. "%RETRY%" adds 7 bytes, so 120
  // gives 127 and 121 gives 128; "%DLQ%" adds 5, so 122 gives 127 and 123 gives 128. In the last
  // case the names are short and the properties alone are too long: BIG, its separator and the
  // value already take 32744 bytes.
  const struct {
    const char* name;
    std::string group;
    int64_t offset;
    // 0 leads to the retry topic, -1 straight to the dead-letter topic on the first failure.
    int delayLevel;
    std::string topic;  // where the message goes
    bool stored;
  } cases[] = {
      {"retry topic of 127 bytes", std::string(120, 'r'), plain, 0, "%RETRY%" + std::string(120, 'r'), true},
      {"retry topic of 128 bytes", std::string(121, 'r'), plain, 0, "%RETRY%" + std::string(121, 'r'), false},
      {"dead-letter topic of 127 bytes", std::string(122, 'd'), plain, -1, "%DLQ%" + std::string(122, 'd'), true},
      {"dead-letter topic of 128 bytes", std::string(123, 'd'), plain, -1, "%DLQ%" + std::string(123, 'd'), false},
      {"properties grown past 32767 bytes", "g1", nearlyFull, 0, "%RETRY%g1", false},
  };
  // Each case uses a group of its own, so a topic made by one cannot satisfy or spoil the checks
  // of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* header = new ConsumerSendMsgBackRequestHeader();
    header->group = c.group;
    header->delayLevel = c.delayLevel;
    header->offset = c.offset;
    RemotingCommand request(CONSUMER_SEND_MESSAGE_BACK, header);
    auto response = client.call(request);
    ASSERT_TRUE(response);
    if (c.stored) {
      EXPECT_EQ(0, response->getCode()) << response->getRemark();
      EXPECT_TRUE(eventually([&] { return broker().messages(c.topic, 0).size() == 1; }));
    } else {
      EXPECT_EQ(13, response->getCode());
      EXPECT_FALSE(response->getRemark().empty());
      // No heartbeat is sent in this test, since one would create the group's retry topic by
      // itself and this check would then say nothing about the send-back.
      EXPECT_FALSE(broker().hasTopic(c.topic));
    }
  }
}

// A heartbeat whose group would make a retry topic longer than 127 bytes is refused whole.
TEST_F(ConsumerGroupTest, HeartbeatOfAGroupTooLongForItsRetryTopicIsRefused) {
  start();
  BlockingClient client(address());
  // With the 7 bytes of "%RETRY%", 120 makes a topic of exactly 127 bytes and is accepted, while
  // 121 makes 128 and gets code 13.
  const struct {
    std::string group;
    int code;
  } cases[] = {{std::string(120, 'g'), 0}, {std::string(121, 'g'), 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE("group of " + std::to_string(c.group.size()) + " bytes");
    auto request = makeHeartbeat("10.0.0.1@a", c.group, {{"TopicA", "*"}}, "pg");
    auto response = client.call(*request);
    ASSERT_TRUE(response);
    EXPECT_EQ(c.code, response->getCode());
    // Topic and membership must both exist when the heartbeat is accepted and both be absent when
    // it is refused, so a refusal leaves no half-made group.
    EXPECT_EQ(c.code == 0, broker().hasTopic("%RETRY%" + c.group));
    EXPECT_EQ(c.code == 0, !broker().consumerIds(c.group).empty());
  }
}

TEST_F(ConsumerGroupTest, RunningInfoRequestReachesTheClientAndReadsItsAnswer) {
  start();
  BlockingClient client(address());
  ASSERT_TRUE(heartbeat(client, "client-a"));
  // The call blocks until the client answers, so it runs on another thread while this one plays
  // the client. If an assertion returns early, the future's destructor still waits for the call to
  // end.
  auto reply = std::async(std::launch::async, [&] { return broker().consumerRunningInfo("g1", "client-a"); });
  auto request = nextRequestOf(client, GET_CONSUMER_RUNNING_INFO);
  ASSERT_TRUE(request);
  EXPECT_EQ(GET_CONSUMER_RUNNING_INFO, request->getCode());
  EXPECT_FALSE(request->isOnewayRPC());
  EXPECT_EQ("g1", extField(*request, "consumerGroup"));
  EXPECT_EQ("client-a", extField(*request, "clientId"));
  EXPECT_EQ("0", extField(*request, "jstackEnable"));

  // The answer repeats the opaque of the request, which ties it to the waiting call, and has to be
  // marked as a response before it is written, or it would go out as a new request.
  RemotingCommand answer(0, "CPP", 63, request->getOpaque(), 0, "", nullptr);
  answer.markResponseType();
  const std::string info = "{\"properties\":{}}";
  answer.SetBody(info.data(), static_cast<int>(info.size()));
  ASSERT_TRUE(client.write(answer));
  auto got = reply.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(0, got->code);
  EXPECT_EQ(info, got->body);

  // No such member exists, so the result is empty; the 100 ms bound the wait.
  EXPECT_FALSE(broker().consumerRunningInfo("g1", "nobody", false, std::chrono::milliseconds(100)));
}

TEST_F(ConsumerGroupTest, ResetOffsetSendsTheTableToEveryMember) {
  start();
  BlockingClient client(address());
  ASSERT_TRUE(heartbeat(client, "client-a"));
  // Three messages put the end of queue 1 at offset 3, so the 0 expected below cannot be mistaken
  // for the end of the queue.
  for (int i = 0; i < 3; ++i) broker().putMessage("TopicA", 1, "m");
  // Returns how many members were told, here one. Unlike the running information call it runs on
  // this thread, before the client reads anything, so it cannot be waiting for an answer.
  EXPECT_EQ(1u, broker().resetOffset("g1", "TopicA", 0));
  auto request = nextRequestOf(client, RESET_OFFSET);
  ASSERT_TRUE(request);
  EXPECT_EQ(RESET_OFFSET, request->getCode());
  EXPECT_EQ("TopicA", extField(*request, "topic"));
  EXPECT_EQ("g1", extField(*request, "group"));
  EXPECT_EQ("1", extField(*request, "isForce"));
  Json::Value body;
  ASSERT_TRUE(Json::Reader().parse(bodyOf(*request), body));
  // One entry for each of TopicA's four queues, the empty ones included, in queue order: entry 1
  // is queue 1.
  ASSERT_EQ(4u, body["offsetTable"].size());
  EXPECT_EQ("broker-a", body["offsetTable"][1]["brokerName"].asString());
  EXPECT_EQ(1, body["offsetTable"][1]["queueId"].asInt());
  EXPECT_EQ(0, body["offsetTable"][1]["offset"].asInt64());
  // The broker moves its own stored offset as well, though the client never answered. The -1 tells
  // a missing offset from a real 0.
  EXPECT_EQ(0, broker().consumerOffset("g1", "TopicA", 1).value_or(-1));
}

}  // namespace
