// Send and pull against the local broker: the stored record layout byte for byte, the offset
// message id, broker-side tag filtering, pull statuses and offsets, long polling, offset
// commits, bounded queues and the sends a broker refuses.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include "BlockingClient.h"
#include "LocalCluster.h"
#include "MQMessageExt.h"
#include "common/FilterAPI.h"
#include "common/MemoryBlock.h"
#include "message/MQDecoder.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"

using namespace ostrevia;
using namespace ostrevia::localbroker;
using ostrevia::test::BlockingClient;
using ostrevia::test::bodyOf;
using ostrevia::test::extField;
using ostrevia::test::makePullRequest;
using ostrevia::test::makeSendRequest;
using ostrevia::test::propertiesString;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the highest byte first, with shifts of 24, 16, 8 and 0; 88 becomes the bytes 00 00 00 58.
// The cast to char keeps only the low eight bits of each shifted value.
void be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void be64(std::string& out, uint64_t v) {
  be32(out, static_cast<uint32_t>(v >> 32));
  be32(out, static_cast<uint32_t>(v));
}
// Each char goes through uint8_t first. Where char is signed, a byte such as 0xFF would otherwise
// widen to -1 and overwrite the higher bytes. The caller must make sure that four bytes exist from
// the given position.
uint32_t readBe32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint64_t readBe64(const std::string& s, size_t at) { return (uint64_t(readBe32(s, at)) << 32) | readBe32(s, at + 4); }

uint16_t portOf(const std::string& address) { return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))); }

// The stored record as the layout table gives it; the magic code is the broker's own constant.
std::string expectedRecord(uint32_t magic, int queueId, int flag, int64_t queueOffset, int64_t commitLogOffset,
                           int sysFlag, int64_t bornTimestamp, uint16_t bornPort, int64_t storeTimestamp,
                           uint16_t storePort, const std::string& body, const std::string& topic,
                           const std::string& properties) {
  std::string r;
  // The fixed fields up to and including the body length take 88 bytes. Then come the body, one
  // byte of topic length, the topic, two bytes of properties length and the properties. The total
  // includes these four bytes of its own.
  be32(r, static_cast<uint32_t>(88 + body.size() + 1 + topic.size() + 2 + properties.size()));
  be32(r, magic);
  // The checksum covers the body alone, so topic, properties and offsets do not affect it.
  be32(r, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  be32(r, static_cast<uint32_t>(queueId));
  be32(r, static_cast<uint32_t>(flag));
  be64(r, static_cast<uint64_t>(queueOffset));
  be64(r, static_cast<uint64_t>(commitLogOffset));
  be32(r, static_cast<uint32_t>(sysFlag));
  be64(r, static_cast<uint64_t>(bornTimestamp));
  be32(r, 0x7F000001u);
  be32(r, bornPort);
  be64(r, static_cast<uint64_t>(storeTimestamp));
  be32(r, 0x7F000001u);
  be32(r, storePort);
  be32(r, 0);  // reconsume times
  be64(r, 0);  // prepared transaction offset
  be32(r, static_cast<uint32_t>(body.size()));
  r += body;
  // The topic length has a single byte and the properties length two, high byte first. This is
  // where the limits in the refusal and length limit tests below come from.
  r.push_back(static_cast<char>(topic.size()));
  r += topic;
  r.push_back(static_cast<char>(properties.size() >> 8));
  r.push_back(static_cast<char>(properties.size()));
  r += properties;
  return r;
}

// Builds the offset message id: 8 hex digits of address, 8 of port and 16 of commit log offset, 32
// characters in all, so the buffer has room to spare. Port 8080 and offset 0 give 7F000001,
// 00001F90 and sixteen zeros.
std::string hexId(uint16_t port, int64_t offset) {
  char text[40];
  std::snprintf(text, sizeof(text), "7F000001%08X%016llX", port, static_cast<unsigned long long>(offset));
  return text;
}

class SendPullTest : public ::testing::Test {
 protected:
  // Each test calls this itself, and first, because some need their own limits. The broker list in
  // the given options is replaced and TopicA is added to the topics; other settings pass through.
  // A failed assertion here returns from this helper only, not from the test that called it.
  void start(LocalClusterOptions options = LocalClusterOptions()) {
    options.brokers = {BrokerOptions{"broker-a", 0, true, 0}};
    options.topics.push_back(TopicOptions{"TopicA", 4, 4, PERM_READ | PERM_WRITE, {}});
    cluster = std::make_unique<LocalCluster>(options);
    cluster->start();
    ASSERT_TRUE(client.connect(cluster->brokerAddress("broker-a")));
  }

  // The result is null when no answer came, which is why the tests assert it before reading the
  // code.
  std::unique_ptr<RemotingCommand> send(const std::string& topic, int queueId, const std::string& body,
                                        const std::string& properties = "") {
    auto request = makeSendRequest(topic, queueId, body, properties);
    return client.call(*request);
  }

  // Always pulls TopicA for group g1, by default from queue 1. The client waits five seconds
  // longer than the broker may hold the request, so a pull suspended for 10000 ms is given 15000
  // ms and the broker's own time limit is reached first.
  std::unique_ptr<RemotingCommand> pull(int64_t offset, int maxNums = 32, int sysFlag = 0, const std::string& sub = "*",
                                        int queueId = 1, int64_t suspend = 0, int64_t commitOffset = 0) {
    auto request = makePullRequest("g1", "TopicA", queueId, offset, maxNums, sysFlag, sub, commitOffset, suspend);
    return client.call(*request, std::chrono::milliseconds(suspend + 5000));
  }

  std::unique_ptr<LocalCluster> cluster;
  BlockingClient client;
};

TEST_F(SendPullTest, PullReturnsTheStoredRecordsByteForByte) {
  start();
  // The first message carries a UNIQ_KEY and the second does not, so that the decoding at the end
  // covers both ways a message gets its id.
  const std::string props1 = propertiesString({{"TAGS", "TagA"}, {"UNIQ_KEY", "0123456789ABCDEF0123456789ABCDEF"}, {"WAIT", "true"}});
  const std::string props2 = propertiesString({{"KEYS", "k1 k2"}});
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // The body contains a zero byte, so its length is given explicitly; built from the plain literal
  // it would stop after "body". It shows that bodies are handled by length and not as C strings.
  auto first = send("TopicA", 1, std::string("body\0one", 8), props1);
  auto second = send("TopicA", 1, "second body", props2);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(0, first->getCode()) << first->getRemark();
  ASSERT_EQ(0, second->getCode()) << second->getRemark();

  const uint16_t brokerPort = portOf(cluster->brokerAddress("broker-a"));
  // The length of the first record: 88 fixed bytes, 8 of body, 1 + 6 for the topic and 2 plus the
  // properties. The log starts at 0, so this is also the commit log offset of the second record,
  // which the second message id must contain.
  const int64_t firstSize = 88 + 8 + 1 + 6 + 2 + static_cast<int64_t>(props1.size());
  // Response members travel as JSON strings.
  EXPECT_EQ(hexId(brokerPort, 0), extField(*first, "msgId"));
  EXPECT_EQ("1", extField(*first, "queueId"));
  EXPECT_EQ("0", extField(*first, "queueOffset"));
  EXPECT_EQ(hexId(brokerPort, firstSize), extField(*second, "msgId"));
  EXPECT_EQ("1", extField(*second, "queueOffset"));

  auto response = pull(0);
  ASSERT_TRUE(response);
  ASSERT_EQ(0, response->getCode()) << response->getRemark();
  // The next offset is one past the last record returned: records 0 and 1 give 2. The maximum is
  // also 2, as it names the next free offset and not the last used one.
  EXPECT_EQ("2", extField(*response, "nextBeginOffset"));
  EXPECT_EQ("0", extField(*response, "minOffset"));
  EXPECT_EQ("2", extField(*response, "maxOffset"));
  EXPECT_EQ("0", extField(*response, "suggestWhichBrokerId"));

  const std::string body = bodyOf(*response);
  ASSERT_GT(body.size(), static_cast<size_t>(firstSize));
  // The magic code and the store times are not known beforehand, so they are read from the answer
  // and fed into the expected bytes. The store time is at byte 56 of a record, the sum of the
  // fields before it. The magic comes from the first record, so the second must repeat it.
  const uint32_t magic = readBe32(body, 4);
  const int64_t store1 = static_cast<int64_t>(readBe64(body, 56));
  const int64_t store2 = static_cast<int64_t>(readBe64(body, static_cast<size_t>(firstSize) + 56));
  EXPECT_GE(store1, before);
  EXPECT_LE(store2, after);
  EXPECT_LE(store1, store2);
  // The born port must be the local port of this client's connection, while the store port is the
  // broker's own. Queue offsets run 0 and 1, but the commit log offsets are 0 and the length of
  // the first record.
  const std::string expected =
      expectedRecord(magic, 1, 0, 0, 0, 0, 1700000000123LL, client.localPort(), store1, brokerPort,
                     std::string("body\0one", 8), "TopicA", props1) +
      expectedRecord(magic, 1, 0, 1, firstSize, 0, 1700000000123LL, client.localPort(), store2, brokerPort,
                     "second body", "TopicA", props2);
  EXPECT_EQ(expected, body);

  // The library decodes what the broker wrote into the same ids.
  MemoryBlock block(body.data(), body.size());
  std::vector<MQMessageExt> messages;
  MQDecoder::decodes(&block, messages);
  ASSERT_EQ(2u, messages.size());
  // When a UNIQ_KEY is present it becomes the message id, and the id from the broker's answer is
  // found as the offset message id. Without the key, as in the second message, the broker's id
  // serves as the message id.
  EXPECT_EQ("0123456789ABCDEF0123456789ABCDEF", messages[0].getMsgId());
  EXPECT_EQ(extField(*first, "msgId"), messages[0].getOffsetMsgId());
  EXPECT_EQ(extField(*second, "msgId"), messages[1].getMsgId());
  EXPECT_EQ("TagA", messages[0].getTags());
}

TEST_F(SendPullTest, PullStatusesAndOffsets) {
  LocalClusterOptions options;
  // Five sends against a bound of three leave offsets 2, 3 and 4, so the minimum is 2 and the
  // maximum 5. The cases below rest on these numbers.
  options.maxMessagesPerQueue = 3;
  start(options);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, send("TopicA", 1, "m" + std::to_string(i))->getCode());
  // An illegal offset is answered with the nearest usable one: 0 is below the minimum and leads to
  // 2, and 9 is past the end and leads to 5. Offset 5 itself is legal, as the next message will
  // get it. A successful pull continues after its last record, so one record from offset 3 gives
  // 4.
  struct Case {
    const char* name;
    int64_t offset;
    int maxNums;
    int queueId;
    int code;
    const char* next;
    int records;
  } cases[] = {
      {"dropped by the bound", 0, 32, 1, PULL_OFFSET_ILLEGAL, "2", 0},
      {"oldest kept", 2, 32, 1, SUCCESS, "5", 3},
      {"limited by maxMsgNums", 3, 1, 1, SUCCESS, "4", 1},
      {"at the end", 5, 32, 1, PULL_NO_NEW_MSG, "5", 0},
      {"past the end", 9, 32, 1, PULL_OFFSET_ILLEGAL, "5", 0},
      {"empty queue", 0, 32, 2, PULL_NO_NEW_MSG, "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = pull(c.offset, c.maxNums, 0, "*", c.queueId);
    ASSERT_TRUE(response);
    EXPECT_EQ(c.code, response->getCode());
    EXPECT_EQ(c.next, extField(*response, "nextBeginOffset"));
    MemoryBlock block(response->GetBody()->getData(), static_cast<size_t>(response->GetBody()->getSize()));
    std::vector<MQMessageExt> messages;
    // Answers without messages have an empty body, which is not passed to the decoder; the count
    // then stays 0 as expected.
    if (block.getSize() > 0) MQDecoder::decodes(&block, messages);
    EXPECT_EQ(static_cast<size_t>(c.records), messages.size());
  }
  EXPECT_EQ(2, cluster->broker("broker-a").minOffset("TopicA", 1));
  EXPECT_EQ(5, cluster->broker("broker-a").maxOffset("TopicA", 1));
}

TEST_F(SendPullTest, BrokerFiltersByTheSubscriptionTags) {
  start();
  const char* tags[] = {"A", "C", "", "B"};
  for (const char* tag : tags) {
    // The empty entry sends a message with no TAGS property at all, which a subscription to
    // particular tags must not match.
    const std::string props = *tag ? propertiesString({{"TAGS", tag}}) : "";
    ASSERT_EQ(0, send("TopicA", 1, std::string("tag ") + tag, props)->getCode());
  }
  auto response = pull(0, 32, 0x4, "A || B");
  ASSERT_TRUE(response);
  ASSERT_EQ(0, response->getCode());
  MemoryBlock block(response->GetBody()->getData(), static_cast<size_t>(response->GetBody()->getSize()));
  std::vector<MQMessageExt> messages;
  MQDecoder::decodes(&block, messages);
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ("tag A", messages[0].getBody());
  EXPECT_EQ("tag B", messages[1].getBody());
  // The next offset counts the messages looked at, not the two returned. All four were scanned, so
  // the consumer goes on at 4 and does not meet "C" or the untagged message again.
  EXPECT_EQ("4", extField(*response, "nextBeginOffset"));

  auto none = pull(0, 32, 0x4, "Z");
  ASSERT_TRUE(none);
  EXPECT_EQ(PULL_NO_MATCHED_MSG, none->getCode());
  // Progress is made even when nothing matches. If the answer stayed at 0, the consumer would ask
  // for the same four messages forever.
  EXPECT_EQ("4", extField(*none, "nextBeginOffset"));
}

// The broker must keep exactly what the client's own filter keeps: a message it withholds is
// lost to the consumer, one it lets through is filtered again on the client.
TEST_F(SendPullTest, BrokerParsesTheSubscriptionExpressionAsTheClientDoes) {
  start();
  // The tag "|A" begins with a bar, so the cases can show whether a bar in an expression was taken
  // as part of a separator or of the tag.
  const std::vector<std::string> tags = {"A", "B", "C", "", "|A"};
  for (const auto& tag : tags) {
    const std::string props = tag.empty() ? "" : propertiesString({{"TAGS", tag}});
    ASSERT_EQ(0, send("TopicA", 1, "tag " + tag, props)->getCode());
  }
  // Bars are the delicate part. "|A" and "||A" both select tag A and not the tag "|A", while "A ||
  // |A" selects both. "A|||B" selects A but not B. Spaces around a tag are ignored, and an empty
  // expression selects everything, just as "*" does.
  const struct {
    const char* expression;
    std::vector<std::string> bodies;
  } cases[] = {
      {"|A", {"tag A"}},
      {"||A", {"tag A"}},
      {"A||B", {"tag A", "tag B"}},
      {" A ", {"tag A"}},
      {"A || |A", {"tag A", "tag |A"}},
      {"A|||B", {"tag A"}},
      {"*", {"tag A", "tag B", "tag C", "tag ", "tag |A"}},
      {"", {"tag A", "tag B", "tag C", "tag ", "tag |A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("expression \"") + c.expression + "\"");
    // The client's own parser goes first and must agree with the table before the broker is asked,
    // so a wrong table entry is not mistaken for a broker error. This local variable hides the
    // fixture's connection of the same name, but pull() still uses the fixture's.
    std::unique_ptr<SubscriptionData> client(FilterAPI::buildSubscriptionData("TopicA", c.expression));
    std::vector<std::string> clientKeeps;
    for (const auto& tag : tags) {
      // A subscription to everything is recognised by its "*" and not through the tag set, so it
      // is tested separately. The untagged message is kept only that way.
      if (client->getSubString() == "*" || client->containTag(tag)) clientKeeps.push_back("tag " + tag);
    }
    ASSERT_EQ(c.bodies, clientKeeps) << "the table disagrees with the client's filter";

    auto response = pull(0, 32, 0x4, c.expression);
    ASSERT_TRUE(response);
    ASSERT_EQ(0, response->getCode()) << response->getRemark();
    MemoryBlock block(response->GetBody()->getData(), static_cast<size_t>(response->GetBody()->getSize()));
    std::vector<MQMessageExt> messages;
    MQDecoder::decodes(&block, messages);
    std::vector<std::string> bodies;
    for (const auto& m : messages) bodies.push_back(m.getBody());
    EXPECT_EQ(c.bodies, bodies);
  }
}

TEST_F(SendPullTest, LongPollAnswersWhenAMessageArrives) {
  start();
  // A second connection is needed because the fixture's client is busy on the other thread until
  // its pull is answered.
  BlockingClient producer(cluster->brokerAddress("broker-a"));
  const auto begin = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return pull(0, 32, 0x2, "*", 1, 10000); });
  // Gives the pull time to reach the broker and be suspended. If the message came first, the pull
  // would find it at once and the test would pass without exercising the wake-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto request = makeSendRequest("TopicA", 1, "wake up");
  auto sent = producer.call(*request);
  ASSERT_TRUE(sent);
  ASSERT_EQ(0, sent->getCode());
  auto response = waiting.get();
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
  // The limit lies below the 10000 ms suspend time, so an answer within it came because of the
  // message and not because the wait ran out.
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(9000));
  EXPECT_EQ("1", extField(*response, "nextBeginOffset"));
}

TEST_F(SendPullTest, LongPollWithoutMessagesEndsAfterTheSuspendTime) {
  start();
  const auto begin = Clock::now();
  auto response = pull(0, 32, 0x2, "*", 1, 300);
  const auto waited = Clock::now() - begin;
  ASSERT_TRUE(response);
  EXPECT_EQ(PULL_NO_NEW_MSG, response->getCode());
  // The broker was asked to hold the pull for 300 ms; the lower limit allows 50 ms for timer and
  // clock differences. The upper one only rules out a pull that is held far too long.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(5000));

  // Without the suspend flag the broker answers at once, whatever the suspend time says.
  auto immediate = pull(0, 32, 0x0, "*", 1, 60000);
  ASSERT_TRUE(immediate);
  EXPECT_EQ(PULL_NO_NEW_MSG, immediate->getCode());
}

TEST_F(SendPullTest, CommitFlagStoresTheOffsetOnTheMasterOnly) {
  start();
  ASSERT_EQ(0, send("TopicA", 1, "x")->getCode());
  // The commit offset 7 lies beyond the single stored message and is still kept as sent: the
  // broker does not limit it to the queue's range.
  auto response = pull(0, 32, 0x1, "*", 1, 0, 7);
  ASSERT_TRUE(response);
  EXPECT_EQ(7, cluster->broker("broker-a").consumerOffset("g1", "TopicA", 1).value_or(-1));

  BlockingClient slave(cluster->broker("broker-a").slaveAddress());
  // The same request with the commit flag set and 99 as offset goes to the slave. The pull
  // succeeds, but the stored offset must still be 7 afterwards, as only the master accepts
  // commits.
  auto request = makePullRequest("g1", "TopicA", 1, 0, 32, 0x1, "*", 99, 0);
  auto fromSlave = slave.call(*request);
  ASSERT_TRUE(fromSlave);
  EXPECT_EQ(0, fromSlave->getCode());  // the slave serves the same store
  EXPECT_EQ(7, cluster->broker("broker-a").consumerOffset("g1", "TopicA", 1).value_or(-1));

  auto refused = makeSendRequest("TopicA", 1, "to slave");
  auto answer = slave.call(*refused);
  ASSERT_TRUE(answer);
  // The slave serves pulls but must refuse sends, because messages are written through the master
  // only.
  EXPECT_NE(0, answer->getCode());
}

TEST_F(SendPullTest, SendCreatesTopicsFromTheDefaultTopic) {
  start();
  auto response = send("NewTopic", 3, "first");
  ASSERT_TRUE(response);
  ASSERT_EQ(0, response->getCode()) << response->getRemark();
  EXPECT_TRUE(cluster->broker("broker-a").hasTopic("NewTopic"));
  // The created topic has four queues, numbered 0 to 3. The send to queue 3 above used the last
  // one, so 4 is the first number out of range and is answered with code 1.
  auto beyond = send("NewTopic", 4, "fifth queue of four");
  ASSERT_TRUE(beyond);
  EXPECT_EQ(1, beyond->getCode());
}

TEST_F(SendPullTest, RefusedSendsAnswerAnErrorAndARemark) {
  LocalClusterOptions options;
  options.maxMessageSize = 16;
  start(options);
  // Each case breaks one rule by the smallest step where there is a limit: a body of 17 bytes
  // against 16, a topic of 128 against 127. The properties come to 3 + 1 + 32763 + 1 = 32768
  // bytes, name, value and two separators, one more than allowed. Code 17 stands for a topic that
  // cannot be created, 13 for a message that is not acceptable.
  struct Case {
    const char* name;
    std::string topic;
    std::string defaultTopic;
    std::string body;
    int code;
    std::string properties;
  } cases[] = {
      {"unknown topic without a default topic", "Unknown", "", "x", 17, ""},
      {"unknown default topic", "Unknown", "NoSuchDefault", "x", 17, ""},
      {"the default topic itself", "TBW102", "TBW102", "x", 13, ""},
      {"body over the maximum", "TopicA", "TBW102", std::string(17, 'x'), 13, ""},
      {"illegal topic name", "bad topic!", "TBW102", "x", 13, ""},
      {"topic longer than 127 bytes", std::string(128, 't'), "TBW102", "x", 13, ""},
      {"properties longer than 32767 bytes", "TopicA", "TBW102", "x", 13,
       propertiesString({{"BIG", std::string(32763, 'v')}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeSendRequest(c.topic, 0, c.body, c.properties, 0, 0, c.defaultTopic, 4);
    auto response = client.call(*request);
    ASSERT_TRUE(response);
    EXPECT_EQ(c.code, response->getCode());
    EXPECT_FALSE(response->getRemark().empty());
  }
  // The permission is changed only after the table has run, since it applies to the whole broker
  // and would otherwise affect those cases too.
  cluster->broker("broker-a").setPermission(PERM_READ);
  auto readOnly = send("TopicA", 0, "x");
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(16, readOnly->getCode());
  // The comparison is turned into 0 for a match. Queue 0 has to be empty, so "no new message"
  // shows two things: a read-only broker still serves pulls, and none of the refused sends was
  // stored.
  EXPECT_EQ(0, pull(0, 32, 0, "*", 0)->getCode() == PULL_NO_NEW_MSG ? 0 : 1);
  // The reverse setting: with write permission alone, the pull is refused with 16 and the send
  // goes through.
  cluster->broker("broker-a").setPermission(PERM_WRITE);
  EXPECT_EQ(16, pull(0)->getCode());
  EXPECT_EQ(0, send("TopicA", 0, "x")->getCode());
}

// At the largest lengths the record's length fields can hold, a message is stored and decodes.
TEST_F(SendPullTest, SendAtTheRecordLengthLimitsIsStoredAndDecodes) {
  start();
  const std::string topic(127, 't');
  // The property adds its name and two separators to the value: 3 + 1 + 32762 + 1 = 32767 bytes.
  // One more byte in the value gives the case refused in the test above.
  const std::string big(32762, 'v');
  const std::string props = propertiesString({{"BIG", big}});
  ASSERT_EQ(32767u, props.size());
  auto request = makeSendRequest(topic, 0, "at the limits", props, 0, 0, "TBW102", 1);
  auto sent = client.call(*request);
  ASSERT_TRUE(sent);
  ASSERT_EQ(0, sent->getCode()) << sent->getRemark();

  // The pull helper is tied to TopicA, so the request is built here. The temporary lives until the
  // end of the full statement, which is after the call has returned.
  auto pulled = client.call(*makePullRequest("g1", topic, 0, 0, 32, 0, "*", 0, 0));
  ASSERT_TRUE(pulled);
  ASSERT_EQ(0, pulled->getCode()) << pulled->getRemark();
  MemoryBlock block(pulled->GetBody()->getData(), static_cast<size_t>(pulled->GetBody()->getSize()));
  std::vector<MQMessageExt> messages;
  MQDecoder::decodes(&block, messages);
  ASSERT_EQ(1u, messages.size());
  EXPECT_EQ(topic, messages[0].getTopic());
  EXPECT_EQ(big, messages[0].getProperty("BIG"));
  EXPECT_EQ("at the limits", messages[0].getBody());
}

// The same 127 byte limit holds for configured topics, which do not pass through a send. The
// constructor accepts the options and start() is what throws, after which the cluster must not
// count as running.
TEST(LocalClusterTopics, TopicTooLongForARecordIsRefusedAtStart) {
  LocalClusterOptions options;
  options.topics.push_back(TopicOptions{std::string(128, 't'), 1, 1, PERM_READ | PERM_WRITE, {}});
  LocalCluster cluster(options);
  EXPECT_THROW(cluster.start(), std::invalid_argument);
  EXPECT_FALSE(cluster.running());
}

}  // namespace
