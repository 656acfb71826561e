// The running-information text a broker reads back: a compact object with a hand-built
// queue table whose keys are JSON objects. Expected texts are written out in full.
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>

#include "consumer/SubscriptionData.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/ProcessQueueInfo.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace {

// These six properties are written even when nobody set them, as empty strings and in name order.
// Note that the key for PROP_CONSUME_ORDERLY is spelled PROP_CONSUMEORDERLY in the text.
const char EMPTY_PROPERTIES[] =
    "\"properties\":{\"PROP_CLIENT_VERSION\":\"\",\"PROP_CONSUMEORDERLY\":\"\","
    "\"PROP_CONSUMER_START_TIMESTAMP\":\"\",\"PROP_CONSUME_TYPE\":\"\",\"PROP_NAMESERVER_ADDR\":\"\","
    "\"PROP_THREADPOOL_CORE_SIZE\":\"\"}";

// The members not assigned here keep their defaults, which styledQueueInfo expects as 0 or false.
// Changing a value in one helper means changing it in the other.
ProcessQueueInfo queueInfo(int64_t commitOffset) {
  ProcessQueueInfo info;
  info.commitOffset = static_cast<uint64_t>(commitOffset);
  info.cachedMsgMinOffset = 10;
  info.cachedMsgMaxOffset = 12;
  info.cachedMsgCount = 3;
  info.locked = true;
  info.lastPullTimestamp = 1700000000200ULL;
  info.lastConsumeTimestamp = 1700000000300ULL;
  return info;
}

// The styled form of queueInfo(commitOffset), with its final line break.
std::string styledQueueInfo(const std::string& commitOffset) {
  return "{\n"
         "   \"cachedMsgCount\" : 3,\n"
         "   \"cachedMsgMaxOffset\" : \"12\",\n"
         "   \"cachedMsgMinOffset\" : \"10\",\n"
         "   \"commitOffset\" : \"" +
         commitOffset +
         "\",\n"
         "   \"droped\" : false,\n"
         "   \"lastConsumeTimestamp\" : \"1700000000300\",\n"
         "   \"lastLockTimestamp\" : \"0\",\n"
         "   \"lastPullTimestamp\" : \"1700000000200\",\n"
         "   \"locked\" : true,\n"
         "   \"transactionMsgCount\" : 0,\n"
         "   \"transactionMsgMaxOffset\" : \"0\",\n"
         "   \"transactionMsgMinOffset\" : \"0\",\n"
         "   \"tryUnlockTimes\" : 0\n"
         "}\n";
}

// There is no final line break, because this text is a key and the colon follows the closing brace
// directly. The value after it does end with one.
std::string styledQueue(const std::string& topic, const std::string& broker, int queueId) {
  return "{\n   \"brokerName\" : \"" + broker + "\",\n   \"queueId\" : " + std::to_string(queueId) +
         ",\n   \"topic\" : \"" + topic + "\"\n}";
}

// Properties are set in mixed order but come out sorted by name, and their values are copied
// letter for letter.
TEST(ConsumerRunningInfoTest, OneQueueEncodesByteForByte) {
  ConsumerRunningInfo info;
  info.setProperty(ConsumerRunningInfo::PROP_NAMESERVER_ADDR, "127.0.0.1:9876");
  info.setProperty(ConsumerRunningInfo::PROP_THREADPOOL_CORE_SIZE, "20");
  info.setProperty(ConsumerRunningInfo::PROP_CONSUME_ORDERLY, "flase");
  info.setProperty(ConsumerRunningInfo::PROP_CONSUME_TYPE, "CONSUME_PASSIVELY");
  info.setProperty(ConsumerRunningInfo::PROP_CLIENT_VERSION, "V3_1_8");
  info.setProperty(ConsumerRunningInfo::PROP_CONSUMER_START_TIMESTAMP, "1700000000000");
  // A name outside the known set is dropped from the output, so the expected text does not contain
  // it.
  info.setProperty("PROP_SOMETHING_ELSE", "left out");
  // The subscription is kept in a variable because its version is not a fixed number here; the
  // expected text reads it from the same object.
  SubscriptionData subscription("TopicA", "*");
  info.setSubscriptionSet({subscription});
  info.setMqTable(MessageQueue("TopicA", "broker-a", 1), queueInfo(-1));

  const std::string expected =
      "{\"mqTable\":{" + styledQueue("TopicA", "broker-a", 1) + ":" + styledQueueInfo("18446744073709551615") +
      "},\"jstack\":\"\","
      "\"properties\":{\"PROP_CLIENT_VERSION\":\"V3_1_8\",\"PROP_CONSUMEORDERLY\":\"flase\","
      "\"PROP_CONSUMER_START_TIMESTAMP\":\"1700000000000\",\"PROP_CONSUME_TYPE\":\"CONSUME_PASSIVELY\","
      "\"PROP_NAMESERVER_ADDR\":\"127.0.0.1:9876\",\"PROP_THREADPOOL_CORE_SIZE\":\"20\"},"
      "\"subscriptionSet\":[{\"subString\":\"*\",\"subVersion\":\"" +
      std::to_string(subscription.getSubVersion()) + "\",\"topic\":\"TopicA\"}]}\n";
  EXPECT_EQ(expected, info.encode());
}

TEST(ConsumerRunningInfoTest, TwoQueuesFollowQueueOrderSeparatedByOneComma) {
  ConsumerRunningInfo info;
  // Inserted out of order: topic first, then broker name, then queue id decide.
  info.setMqTable(MessageQueue("TopicB", "broker-a", 0), queueInfo(7));
  info.setMqTable(MessageQueue("TopicA", "broker-b", 0), queueInfo(-2));
  // This queue equals the one before it, so the later info replaces the earlier: offset 5 is
  // written, -2 is not, and the table has two entries.
  info.setMqTable(MessageQueue("TopicA", "broker-b", 0), queueInfo(5));  // overwrites

  const std::string expected = "{\"mqTable\":{" + styledQueue("TopicA", "broker-b", 0) + ":" +
                               styledQueueInfo("5") + "," + styledQueue("TopicB", "broker-a", 0) + ":" +
                               styledQueueInfo("7") + "},\"jstack\":\"\"," + EMPTY_PROPERTIES + "}\n";
  EXPECT_EQ(expected, info.encode());
}

// Casting to uint64_t adds 2^64 to a negative offset, so -1 becomes 18446744073709551615 and -2
// becomes one less. INT64_MAX is unchanged by the cast.
TEST(ConsumerRunningInfoTest, NegativeOffsetsAreWrittenAsTheirUnsignedImages) {
  const struct Case {
    int64_t offset;
    const char* text;
  } cases[] = {{-1, "18446744073709551615"}, {-2, "18446744073709551614"}, {0, "0"},
               {INT64_MAX, "9223372036854775807"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value json = queueInfo(c.offset).toJson();
    // The offset has to be a string: a reader that keeps JSON numbers as doubles would lose digits
    // above 2^53.
    ASSERT_TRUE(json["commitOffset"].isString());
    EXPECT_EQ(c.text, json["commitOffset"].asString());
  }
}

// Without queues there are no object keys in the text, so an ordinary JSON parser can read it. The
// final line break is passed to the parser too.
TEST(ConsumerRunningInfoTest, EmptyTableStillParsesAsJson) {
  ConsumerRunningInfo info;
  info.setJstack("no stack");
  const std::string text = info.encode();
  EXPECT_EQ("{\"mqTable\":{},\"jstack\":\"no stack\"," + std::string(EMPTY_PROPERTIES) + "}\n", text);

  Json::Value root;
  std::string errs;
  ASSERT_TRUE(RemotingSerializable::parseJson(text.data(), text.size(), root, errs)) << errs;
  EXPECT_TRUE(root["mqTable"].isObject());
  EXPECT_TRUE(root["mqTable"].empty());
  // With no subscriptions the member is left out altogether, not written as an empty array.
  EXPECT_FALSE(root.isMember("subscriptionSet"));
  EXPECT_EQ(6u, root["properties"].size());
}

// Unlike the six fixed properties, this one is absent until it is set, so a consumer without
// blocked queues sends the same text as before.
TEST(ConsumerRunningInfoTest, BlockedQueuesPropertyIsWrittenOnlyWhileSet) {
  ConsumerRunningInfo info;
  const std::string plain = info.encode();
  EXPECT_EQ(std::string::npos, plain.find(ConsumerRunningInfo::PROP_BLOCKED_QUEUES));

  info.setProperty(ConsumerRunningInfo::PROP_BLOCKED_QUEUES, "[{\"queueId\":3}]");
  // The value is JSON itself but travels as a string, so its quotes are escaped and a reader has
  // to parse it a second time. It comes first because the properties are in name order.
  EXPECT_EQ(
      "{\"mqTable\":{},\"jstack\":\"\",\"properties\":{\"PROP_BLOCKED_QUEUES\":\"[{\\\"queueId\\\":3}]\","
      "\"PROP_CLIENT_VERSION\":\"\",\"PROP_CONSUMEORDERLY\":\"\",\"PROP_CONSUMER_START_TIMESTAMP\":\"\","
      "\"PROP_CONSUME_TYPE\":\"\",\"PROP_NAMESERVER_ADDR\":\"\",\"PROP_THREADPOOL_CORE_SIZE\":\"\"}}\n",
      info.encode());
}

}  // namespace
}  // namespace ostrevia
