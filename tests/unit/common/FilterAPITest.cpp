/*
 * Checks how a topic and a filter expression become a SubscriptionData, and how that object then
 * answers tag lookups. One test runs a table of accepted expressions through
 * FilterAPI::buildSubscriptionData and compares the stored text, tags and codes, another covers
 * expressions that must throw, and a third queries containTag on a parsed result. The builder
 * hands back a raw pointer, so the tests put it into a unique_ptr at once.
 */
#include "common/FilterAPI.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MQClientException.h"

namespace ostrevia {
namespace {

// tags and codes run in parallel: codes[i] is the number at the start of tags[i], or 0 if there is
// none.
struct ExpressionCase {
  const char* name;
  std::string expression;
  std::string subString;
  std::vector<std::string> tags;
  std::vector<int> codes;
};

TEST(FilterAPITest, ParsesExpressionsIntoTagsAndCodes) {
  // The truncated code keeps the low 32 bits: 99999999999 - 23 * 4294967296 = 1215752191. In the
  // tab case strtol-style parsing skips the tab and reads 7, while the tag itself keeps it.
  const std::vector<ExpressionCase> cases = {
      {"empty means all", "", "*", {}, {}},
      {"star", "*", "*", {}, {}},
      {"single tag", "TagA", "TagA", {"TagA"}, {0}},
      {"two tags in order", "B||A", "B||A", {"B", "A"}, {0, 0}},
      {"spaces trimmed, text kept", " A || B ", " A || B ", {"A", "B"}, {0, 0}},
      {"empty piece dropped", "A||||B", "A||||B", {"A", "B"}, {0, 0}},
      {"leading bar skipped", "|A", "|A", {"A"}, {0}},
      {"single bar is no separator", "A|B", "A|B", {"A|B"}, {0}},
      {"duplicates kept", "A||A", "A||A", {"A", "A"}, {0, 0}},
      {"codes read like strtol", "12||34x||-5", "12||34x||-5", {"12", "34x", "-5"}, {12, 34, -5}},
      {"code truncated to 32 bits", "99999999999", "99999999999", {"99999999999"}, {1215752191}},
      {"tab is not trimmed", "\t7||B", "\t7||B", {"\t7", "B"}, {7, 0}},
      {"blank pieces accepted, nothing parsed", "  ||  ", "  ||  ", {}, {}},
      {"case kept", "tagA||TAGA", "tagA||TAGA", {"tagA", "TAGA"}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SubscriptionData> sub(FilterAPI::buildSubscriptionData("TopicT", c.expression));
    ASSERT_NE(nullptr, sub);
    EXPECT_EQ("TopicT", sub->getTopic());
    EXPECT_EQ(c.subString, sub->getSubString());
    EXPECT_EQ(c.tags, sub->getTagsSet());
    EXPECT_EQ(c.codes, sub->getCodeSet());
  }
}

TEST(FilterAPITest, BarsOnlyIsASplitError) {
  for (const std::string expression : {"|", "||", "|||", "||||"}) {
    SCOPED_TRACE(expression);
    try {
      std::unique_ptr<SubscriptionData> sub(FilterAPI::buildSubscriptionData("TopicT", expression));
      FAIL() << "expected MQClientException";
    } catch (const MQClientException& e) {
      const std::string what = e.what();
      // Only the text before the line number is compared, so edits that shift the throwing line do
      // not break the test.
      const std::string prefix = "msg: FilterAPI subString split error,error:-1,in file <src/common/FilterAPI> line:";
      EXPECT_EQ(prefix, what.substr(0, prefix.size()));
      EXPECT_EQ(-1, e.GetError());
      EXPECT_STREQ("src/common/FilterAPI", e.GetFile());
    }
  }
}

TEST(FilterAPITest, ContainTagIsExactAndCaseSensitive) {
  std::unique_ptr<SubscriptionData> sub(FilterAPI::buildSubscriptionData("T", "TagA || TagB"));
  EXPECT_TRUE(sub->containTag("TagA"));
  EXPECT_TRUE(sub->containTag("TagB"));
  EXPECT_FALSE(sub->containTag("taga"));
  EXPECT_FALSE(sub->containTag("Tag"));
  EXPECT_FALSE(sub->containTag(" TagA"));
  EXPECT_FALSE(sub->containTag(""));

  // A match-all subscription stores no tags, so false here does not mean that the tag is filtered
  // out.
  std::unique_ptr<SubscriptionData> all(FilterAPI::buildSubscriptionData("T", "*"));
  EXPECT_FALSE(all->containTag("*"));
  EXPECT_FALSE(all->containTag("TagA"));
}

}  // namespace
}  // namespace ostrevia
