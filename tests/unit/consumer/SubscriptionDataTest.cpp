/*
 * Checks how a subscription is stamped, compared, ordered and written as JSON. The constructor
 * keeps the expression as plain text, while FilterAPI::buildSubscriptionData() also fills the tag
 * and code sets, so tests choose between the two by whether they need parsed tags. The version is
 * a millisecond time stamp and takes part in equality, so two builds of the same expression differ
 * once the clock has moved on. Tests that need equal versions copy an object instead of building a
 * second one.
 */
#include "consumer/SubscriptionData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/FilterAPI.h"
#include "common/UtilAll.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace {

// Waits out the current millisecond so the next subscription gets another version.
void waitForNextMillisecond(int64_t after) {
  // The loop ends only when the clock is strictly past the given value; stopping at an equal value
  // could give two builds the same version.
  while (UtilAll::currentTimeMillis() <= after) {
  }
}

TEST(SubscriptionDataTest, ConstructorsStampTheCurrentTime) {
  int64_t before = UtilAll::currentTimeMillis();
  SubscriptionData empty;
  SubscriptionData sub("T", "A||B");
  int64_t after = UtilAll::currentTimeMillis();

  EXPECT_GE(empty.getSubVersion(), before);
  EXPECT_LE(sub.getSubVersion(), after);
  EXPECT_EQ("", empty.getTopic());
  EXPECT_EQ("T", sub.getTopic());
  // The constructor stores the text; only FilterAPI parses it.
  EXPECT_EQ("A||B", sub.getSubString());
  EXPECT_TRUE(sub.getTagsSet().empty());
  EXPECT_TRUE(sub.getCodeSet().empty());
}

TEST(SubscriptionDataTest, CopyIsEqualButALaterBuildIsNot) {
  std::unique_ptr<SubscriptionData> first(FilterAPI::buildSubscriptionData("T", "A||B"));
  SubscriptionData copy(*first);
  EXPECT_TRUE(copy == *first);
  EXPECT_EQ(first->getSubVersion(), copy.getSubVersion());
  EXPECT_EQ(first->getTagsSet(), copy.getTagsSet());
  EXPECT_EQ(first->getCodeSet(), copy.getCodeSet());

  waitForNextMillisecond(first->getSubVersion());
  std::unique_ptr<SubscriptionData> later(FilterAPI::buildSubscriptionData("T", "A||B"));
  EXPECT_FALSE(*later == *first);
  EXPECT_TRUE(*later != *first);
}

TEST(SubscriptionDataTest, EqualityLooksAtTagCountNotTagText) {
  SubscriptionData a("T", "X");
  // Copied, not constructed, so that both carry the same version and only the tags can make them
  // differ.
  SubscriptionData b(a);
  a.putTagsSet("A");
  b.putTagsSet("B");
  // One tag each, \"A\" against \"B\", still compares equal; the second tag in b makes the counts
  // 1 and 2.
  EXPECT_TRUE(a == b);
  b.putTagsSet("C");
  EXPECT_FALSE(a == b);

  SubscriptionData other(a);
  other.setSubString("Y");
  EXPECT_FALSE(a == other);
}

TEST(SubscriptionDataTest, OrdersByTopicThenExpression) {
  SubscriptionData a("T1", "B");
  SubscriptionData b("T1", "C");
  SubscriptionData c("T2", "A");
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(b < c);
  EXPECT_TRUE(a < c);
  EXPECT_FALSE(a < a);
}

TEST(SubscriptionDataTest, JsonOfStarHasOnlyTheThreeKeys) {
  // For \"*\" the tag and code sets do not appear in the JSON at all, not even as empty arrays.
  std::unique_ptr<SubscriptionData> sub(FilterAPI::buildSubscriptionData("T", "*"));
  Json::Value json = sub->toJson();
  EXPECT_EQ((Json::Value::Members{"subString", "subVersion", "topic"}), json.getMemberNames());
  ASSERT_TRUE(json["subVersion"].isString());
  EXPECT_EQ(std::to_string(sub->getSubVersion()), json["subVersion"].asString());
}

TEST(SubscriptionDataTest, JsonTextIsExact) {
  SubscriptionData sub("TopicTest", "A || 12");
  sub.putTagsSet("A");
  sub.putCodeSet("A");
  sub.putTagsSet("12");
  sub.putCodeSet("12");
  const std::string v = std::to_string(sub.getSubVersion());
  // The code of \"A\" is 0 because the text is not a number, while \"12\" becomes 12. The version
  // is a quoted string, and the text ends with a newline.
  EXPECT_EQ("{\"codeSet\":[0,12],\"subString\":\"A || 12\",\"subVersion\":\"" + v +
                "\",\"tagsSet\":[\"A\",\"12\"],\"topic\":\"TopicTest\"}\n",
            RemotingSerializable::toCompactString(sub.toJson()));
}

}  // namespace
}  // namespace ostrevia
