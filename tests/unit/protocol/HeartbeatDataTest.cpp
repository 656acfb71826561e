/*
 * Pins the exact JSON text of a heartbeat that carries producers only, consumers only, both, or
 * neither. The tests fill a HeartbeatData through its setters and inserts, then compare the whole
 * string returned by encode, so member order, left-out empty lists and the closing line feed are
 * part of the contract. Object members come out in byte order of their names, while list elements
 * keep the order in which they were inserted.
 */
#include "protocol/HeartbeatData.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrevia {
namespace {

// Starts from a fresh string, so encoding the same heartbeat twice gives two independent texts to
// compare.
std::string encode(HeartbeatData& heartbeat) {
  std::string out;
  heartbeat.Encode(out);
  return out;
}

// Leaves subscriptionDataSet empty; a test that needs subscriptions assigns them afterwards.
ConsumerData consumer(const std::string& group, int model, int from) {
  ConsumerData data;
  data.groupName = group;
  data.consumeType = CONSUME_PASSIVELY;
  data.messageModel = model;
  data.consumeFromWhere = from;
  return data;
}

TEST(HeartbeatDataTest, OnlyProducersHasNoConsumerDataSet) {
  HeartbeatData heartbeat;
  heartbeat.setClientID("4711-10.1.2.3@DEFAULT");
  // PG1 goes in before PG0 so that the expected text shows insertion order and not a sort by group
  // name.
  heartbeat.insertDataToProducerDataSet(ProducerData{"PG1"});
  heartbeat.insertDataToProducerDataSet(ProducerData{"PG0"});
  EXPECT_FALSE(heartbeat.isProducerDataSetEmpty());
  EXPECT_TRUE(heartbeat.isConsumerDataSetEmpty());
  EXPECT_EQ("{\"clientID\":\"4711-10.1.2.3@DEFAULT\",\"producerDataSet\":[{\"groupName\":\"PG1\"},"
            "{\"groupName\":\"PG0\"}]}\n",
            encode(heartbeat));
}

TEST(HeartbeatDataTest, OnlyConsumersHasNoProducerDataSet) {
  HeartbeatData heartbeat;
  heartbeat.setClientID("c1");
  heartbeat.insertDataToConsumerDataSet(consumer("CG", BROADCASTING, CONSUME_FROM_FIRST_OFFSET));
  EXPECT_TRUE(heartbeat.isProducerDataSetEmpty());
  EXPECT_FALSE(heartbeat.isConsumerDataSetEmpty());
  // No subscriptions: no "subscriptionDataSet" member either.
  EXPECT_EQ("{\"clientID\":\"c1\",\"consumerDataSet\":[{\"consumeFromWhere\":4,\"consumeType\":1,"
            "\"groupName\":\"CG\",\"messageModel\":0}]}\n",
            encode(heartbeat));
}

TEST(HeartbeatDataTest, ConsumerSubscriptionsAndProducersTogether) {
  SubscriptionData all("%RETRY%CG", "*");
  SubscriptionData tags("TopicA", "A||B");
  tags.putTagsSet("A");
  // "A" and "B" are not numbers, and the expected codeSet is [0,0]: such text is written as 0, and
  // two equal codes are not merged.
  tags.putCodeSet("A");
  tags.putTagsSet("B");
  tags.putCodeSet("B");
  ConsumerData data = consumer("CG", CLUSTERING, CONSUME_FROM_TIMESTAMP);
  // '%' sorts before 'T', so putting tags first shows that the subscriptions are written in the
  // given order.
  data.subscriptionDataSet = {tags, all};

  HeartbeatData heartbeat;
  heartbeat.setClientID("c1");
  heartbeat.insertDataToConsumerDataSet(data);
  heartbeat.insertDataToProducerDataSet(ProducerData{"PG"});

  // The versions are read back from the objects because the test does not fix them. They appear in
  // the JSON as quoted strings, unlike the bare messageModel number.
  const std::string vt = std::to_string(tags.getSubVersion());
  const std::string va = std::to_string(all.getSubVersion());
  EXPECT_EQ("{\"clientID\":\"c1\",\"consumerDataSet\":[{\"consumeFromWhere\":5,\"consumeType\":1,"
            "\"groupName\":\"CG\",\"messageModel\":1,\"subscriptionDataSet\":["
            "{\"codeSet\":[0,0],\"subString\":\"A||B\",\"subVersion\":\"" + vt +
                "\",\"tagsSet\":[\"A\",\"B\"],\"topic\":\"TopicA\"},"
                "{\"subString\":\"*\",\"subVersion\":\"" + va +
                "\",\"topic\":\"%RETRY%CG\"}]}],"
                "\"producerDataSet\":[{\"groupName\":\"PG\"}]}\n",
            encode(heartbeat));
}

TEST(HeartbeatDataTest, NoClientsGivesOnlyTheClientId) {
  HeartbeatData heartbeat;
  // An unset client id is still written as an empty string, whereas empty client lists disappear.
  // Encoding again after setClientID shows that the text is built from the current state.
  EXPECT_EQ("{\"clientID\":\"\"}\n", encode(heartbeat));
  heartbeat.setClientID("c1");
  EXPECT_EQ("{\"clientID\":\"c1\"}\n", encode(heartbeat));
}

TEST(HeartbeatDataTest, TextIsEscaped) {
  HeartbeatData heartbeat;
  // The quote, backslash and line feed each gain a backslash, while the two bytes of the UTF-8
  // character pass through as they are.
  heartbeat.setClientID("a\"b\\c\n\xc3\xa9");
  EXPECT_EQ("{\"clientID\":\"a\\\"b\\\\c\\n\xc3\xa9\"}\n", encode(heartbeat));
}

}  // namespace
}  // namespace ostrevia
