/*
 * Pins how a queue's identity, made of topic, broker name and queue id, compares, sorts and
 * prints, for both MQMessageQueue and MessageQueue. Ordering is observed by letting a std::set
 * sort the values and reading them back as text, so that test also leans on toString. The last
 * test covers the JSON form of MessageQueue.
 */
#include "MQMessageQueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

#include "message/MessageQueue.h"

namespace ostrevia {
namespace {

TEST(MQMessageQueueTest, DefaultsAndEquality) {
  MQMessageQueue a;
  MQMessageQueue b;
  EXPECT_EQ(-1, a.getQueueId());
  EXPECT_EQ("", a.getTopic());
  EXPECT_EQ("", a.getBrokerName());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(MQMessageQueue("T", "b", 1) == MQMessageQueue("T", "b", 2));
  EXPECT_FALSE(MQMessageQueue("T", "b", 1) == MQMessageQueue("T", "c", 1));
  EXPECT_FALSE(MQMessageQueue("T", "b", 1) == MQMessageQueue("U", "b", 1));
}

TEST(MQMessageQueueTest, OrdersByTopicThenBrokerThenQueueId) {
  // The set sorts the values itself, so the order written here has no effect. Ids must compare as
  // numbers, since as text 10 would come before 2, and INT_MIN against INT_MAX would overflow a
  // comparison done by subtraction.
  std::set<MQMessageQueue> queues = {
      MQMessageQueue("T", "b", 10), MQMessageQueue("T", "b", 2), MQMessageQueue("T", "a", 10),
      MQMessageQueue("S", "z", 99), MQMessageQueue("Ta", "a", 0),
      MQMessageQueue("T", "b", INT_MIN), MQMessageQueue("T", "b", INT_MAX),
  };
  std::vector<std::string> order;
  for (const auto& mq : queues) {
    order.push_back(mq.toString());
  }
  const std::vector<std::string> expected = {
      "MessageQueue [topic=S, brokerName=z, queueId=99]",
      "MessageQueue [topic=T, brokerName=a, queueId=10]",
      "MessageQueue [topic=T, brokerName=b, queueId=-2147483648]",
      "MessageQueue [topic=T, brokerName=b, queueId=2]",
      "MessageQueue [topic=T, brokerName=b, queueId=10]",
      "MessageQueue [topic=T, brokerName=b, queueId=2147483647]",
      "MessageQueue [topic=Ta, brokerName=a, queueId=0]",
  };
  EXPECT_EQ(expected, order);
  EXPECT_EQ(0, MQMessageQueue("T", "b", 2).compareTo(MQMessageQueue("T", "b", 2)));
}

TEST(MQMessageQueueTest, TextForm) {
  EXPECT_EQ("MessageQueue [topic=T, brokerName=broker-a, queueId=3]",
            MQMessageQueue("T", "broker-a", 3).toString());
}

TEST(MessageQueueTest, OrderingAndJson) {
  // The broker name decides before the id, so a with id 10 sorts below b with id 2.
  EXPECT_LT(MessageQueue("T", "a", 10), MessageQueue("T", "b", 2));
  EXPECT_LT(MessageQueue("T", "b", 2), MessageQueue("T", "b", 10));
  EXPECT_TRUE(MessageQueue() == MessageQueue("", "", -1));

  Json::Value json = MessageQueue("T", "broker-a", 3).toJson();
  EXPECT_EQ("T", json["topic"].asString());
  EXPECT_EQ("broker-a", json["brokerName"].asString());
  // The id has to be a JSON number, not its decimal text; the ASSERT ends the test before asInt is
  // tried on another type.
  ASSERT_TRUE(json["queueId"].isInt());
  EXPECT_EQ(3, json["queueId"].asInt());
  EXPECT_EQ(3u, json.size());
}

}  // namespace
}  // namespace ostrevia
