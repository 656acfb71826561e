/*
 * Checks Validators with tables of inputs, each paired with the exact message expected or with an
 * empty text when the input must pass. failureOf() turns a thrown MQClientException into its bare
 * message, so a single EXPECT_EQ covers both outcomes. The limits are tested on both sides, and
 * some rows are wrong in two ways to pin down which check comes first. The last test fixes the
 * behaviour of the regular expression helpers, which don't apply the pattern they are given.
 */
#include "common/Validators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MQClientException.h"

namespace ostrevia {
namespace {

// The empty text when the call passes, else the message part of what().
template <typename F>
std::string failureOf(F call) {
  // Only MQClientException is caught; an exception of another type leaves the helper and fails the
  // test.
  try {
    call();
  } catch (const MQClientException& e) {
    EXPECT_EQ(-1, e.GetError());
    const std::string what = e.what();
    // The line number that follows is left out of the comparison, so moving code within the source
    // file doesn't break the tests.
    const std::string tail = ",error:-1,in file <src/common/Validators> line:";
    const std::string::size_type at = what.find(tail);
    EXPECT_EQ(0u, what.find("msg: "));
    EXPECT_NE(std::string::npos, at) << what;
    // Skips the five characters of "msg: " and stops at the tail. For "the specified group is
    // blank", 28 characters long, the tail is at 33 and substr(5, 28) returns just the message.
    // Without a tail the whole text is returned, so the failed comparison shows it.
    return at == std::string::npos ? what : what.substr(5, at - 5);
  }
  return std::string();
}

TEST(ValidatorsTest, CheckTopic) {
  struct Case {
    std::string topic;
    std::string failure;
  };
  // Text made only of whitespace counts as blank, and the length limit is inclusive: 255
  // characters pass and 256 don't.
  const std::vector<Case> cases = {
      {"", "the specified topic is blank"},
      {" \t\r\n", "the specified topic is blank"},
      {std::string(255, 't'), ""},
      {std::string(256, 't'), "the specified topic is longer than topic max length 255."},
      {"TBW102", "the topic[TBW102] is conflict with default topic."},
      {"orders.eu", ""},  // characters outside the pattern are not refused
      {"%RETRY%group", ""},
      {"T", ""},
  };
  for (const Case& c : cases) {
    // Shortened so that the 256-character topic doesn't flood the output; substr() accepts shorter
    // topics as they are.
    SCOPED_TRACE(c.topic.substr(0, 20));
    EXPECT_EQ(c.failure, failureOf([&] { Validators::checkTopic(c.topic); }));
  }
}

TEST(ValidatorsTest, CheckGroup) {
  struct Case {
    std::string group;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"", "the specified group is blank"},
      {"\n", "the specified group is blank"},
      {std::string(255, 'g'), ""},
      {std::string(256, 'g'), "the specified group is longer than group max length 255."},
      {"group.with:odd chars", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group.substr(0, 20));
    EXPECT_EQ(c.failure, failureOf([&] { Validators::checkGroup(c.group); }));
  }
}

TEST(ValidatorsTest, CheckMessage) {
  struct Case {
    const char* name;
    std::string topic;
    std::string body;
    int maxSize;
    std::string failure;
  };
  // The size limit is inclusive: 4 bytes pass with a maximum of 4 and fail with 3. The binary body
  // is given its length because a plain literal would end at the first zero byte and count as
  // empty.
  const std::vector<Case> cases = {
      {"fits exactly", "T", "abcd", 4, ""},
      {"one byte over", "T", "abcd", 3, "the message body size over max value, MAX: 3"},
      {"empty body", "T", "", 4, "the message body is empty"},
      {"topic checked first", "TBW102", "", 4, "the topic[TBW102] is conflict with default topic."},
      {"binary body", "T", std::string("\0\0", 2), 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MQMessage msg(c.topic, c.body);
    EXPECT_EQ(c.failure, failureOf([&] { Validators::checkMessage(msg, c.maxSize); }));
  }
}

TEST(ValidatorsTest, CheckMessageRefusesSeparatorBytesInProperties) {
  // Kept as separate strings because a hex escape takes in every hex digit after it: "\x02color"
  // would read the c as part of the escape.
  const std::string SOH("\x01", 1);
  const std::string STX("\x02", 1);
  struct Case {
    const char* name;
    std::string tags;
    std::string keys;
    std::string propertyName;  // a user property when not empty
    std::string propertyValue;
    std::string failure;
  };
  // Where a value holds both separators, the expected message names 0x02, the one that comes first
  // in the text. A refused name is shown with its byte escaped, as in col\x01or. Tags and keys are
  // reported under their property names, TAGS and KEYS.
  const std::vector<Case> cases = {
      {"plain tags, keys and property", "tagA", "k1 k2", "color", "blue", ""},
      {"other control bytes pass", "tab\there", std::string("nul\0", 4), "line", "a\nb", ""},
      {"0x01 in the tags", "tag" + SOH + "B", "", "", "",
       "the value of message property[TAGS] contains the byte 0x01, a separator of the message properties"},
      {"0x02 in the tags", STX, "", "", "",
       "the value of message property[TAGS] contains the byte 0x02, a separator of the message properties"},
      {"0x02 in the keys", "", "k1" + STX + "k2", "", "",
       "the value of message property[KEYS] contains the byte 0x02, a separator of the message properties"},
      {"0x01 in the keys", "", "k1" + SOH, "", "",
       "the value of message property[KEYS] contains the byte 0x01, a separator of the message properties"},
      {"0x01 in a property value", "", "", "color", "bl" + SOH + "ue",
       "the value of message property[color] contains the byte 0x01, a separator of the message properties"},
      {"0x02 in a property value", "", "", "color", "blue" + STX + "size" + SOH + "XL",
       "the value of message property[color] contains the byte 0x02, a separator of the message properties"},
      {"0x01 in a property name", "", "", "col" + SOH + "or", "blue",
       "the name of message property[col\\x01or] contains the byte 0x01, a separator of the message properties"},
      {"0x02 in a property name", "", "", STX + "color", "blue",
       "the name of message property[\\x02color] contains the byte 0x02, a separator of the message properties"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MQMessage msg("T", c.tags, c.keys, "body");
    if (!c.propertyName.empty()) msg.setProperty(c.propertyName, c.propertyValue);
    // The limit of 100 is far above the 4-byte body, so only the properties can cause a refusal.
    EXPECT_EQ(c.failure, failureOf([&] { Validators::checkMessage(msg, 100); }));
  }
}

TEST(ValidatorsTest, PatternIsNotApplied) {
  EXPECT_EQ("^[a-zA-Z0-9_-]+$", Validators::validPatternStr);
  EXPECT_EQ(255, Validators::CHARACTER_MAX_LENGTH);
  // The dot and the space are outside the pattern, yet the result is true; the blank text below is
  // what gives false.
  EXPECT_TRUE(Validators::regularExpressionMatcher("a.b c", Validators::validPatternStr));
  EXPECT_FALSE(Validators::regularExpressionMatcher(" ", Validators::validPatternStr));
  // The result is empty even though "a" occurs in "abc".
  EXPECT_EQ("", Validators::getGroupWithRegularExpression("abc", "a"));
}

}  // namespace
}  // namespace ostrevia
