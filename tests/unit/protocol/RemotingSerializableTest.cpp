/*
 * Pins the shared JSON helpers: compact and styled writing, parsing with or without bare numeric
 * keys, and member readers with fallbacks. Compact text is compared byte for byte, closing line
 * feed included, because other bodies are built on it. Parsing reports problems through its return
 * value and an error string, and the readers return "" or 0 where a value does not fit.
 */
#include "protocol/RemotingSerializable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrevia {
namespace {

// The expectation is not fatal: a bad text is reported with the parser's message, and the caller
// then goes on with whatever root holds.
Json::Value parse(const std::string& text, bool numericKeys = false) {
  Json::Value root;
  std::string errs;
  EXPECT_TRUE(RemotingSerializable::parseJson(text.data(), text.size(), root, errs, numericKeys)) << errs;
  return root;
}

TEST(RemotingSerializableTest, CompactTextIsByteExact) {
  // Forty numbers are wide enough for jsoncpp's indented writer to break an array over several
  // lines; compact text must not do that.
  Json::Value longArray(Json::arrayValue);
  for (int i = 0; i < 40; ++i) {
    longArray.append(i * 1000);
  }
  std::string longText = "[";
  for (int i = 0; i < 40; ++i) {
    longText += (i ? "," : "") + std::to_string(i * 1000);
  }
  longText += "]\n";

  struct Case {
    const char* name;
    Json::Value value;
    std::string expected;
  };
  // Byte order puts upper case first, hence B, a, aa, b. The largest 64-bit integer keeps its
  // digits, and a slash is not escaped.
  const std::vector<Case> cases = {
      {"empty object", Json::Value(Json::objectValue), "{}\n"},
      {"empty array", Json::Value(Json::arrayValue), "[]\n"},
      {"members in byte order", parse("{\"b\":1,\"a\":2,\"B\":3,\"aa\":4}"), "{\"B\":3,\"a\":2,\"aa\":4,\"b\":1}\n"},
      {"scalars", parse("[true,false,null,-5,9223372036854775807,\"\"]"),
       "[true,false,null,-5,9223372036854775807,\"\"]\n"},
      {"nested, no blanks", parse("{ \"x\" : [ { \"y\" : [ ] , \"z\" : { } } ] }"), "{\"x\":[{\"y\":[],\"z\":{}}]}\n"},
      {"long array stays on one line", longArray, longText},
      {"escapes", Json::Value("q\"b\\s/t\tn\n\x01\xc3\xa9"), "\"q\\\"b\\\\s/t\\tn\\n\\u0001\xc3\xa9\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, RemotingSerializable::toCompactString(c.value));
  }
}

TEST(RemotingSerializableTest, StyledTextUsesThreeSpaces) {
  EXPECT_EQ("{\n   \"a\" : 1,\n   \"b\" : \"x\"\n}\n", RemotingSerializable::toStyledString(parse("{\"b\":\"x\",\"a\":1}")));
}

TEST(RemotingSerializableTest, NumericKeysOnlyWhenAsked) {
  const std::string text = "{0:\"m\",1:\"s\"}";
  Json::Value root;
  std::string errs;
  // Bare numeric keys are not standard JSON, so the default call must refuse the text that the
  // later call accepts.
  EXPECT_FALSE(RemotingSerializable::parseJson(text.data(), text.size(), root, errs));
  EXPECT_FALSE(errs.empty());

  Json::Value numeric = parse(text, true);
  // A bare key 0 ends up as the member name "0", so lookups use strings in both forms.
  EXPECT_EQ("m", numeric["0"].asString());
  EXPECT_EQ("s", numeric["1"].asString());
}

TEST(RemotingSerializableTest, ParseReportsInsteadOfThrowing) {
  // jsoncpp throws when nesting passes its depth limit, so this text checks that parseJson turns
  // the exception into false and a message.
  const std::string deep(100000, '[');
  const std::string cases[] = {"", "{", "{\"a\":}", "{\"a\":1 \"b\":2}", "\x01", deep};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    Json::Value root;
    std::string errs;
    EXPECT_FALSE(RemotingSerializable::parseJson(text.data(), text.size(), root, errs));
    EXPECT_FALSE(errs.empty());
  }
  Json::Value root;
  std::string errs;
  // A null pointer is refused before the claimed five bytes are read.
  EXPECT_FALSE(RemotingSerializable::parseJson(nullptr, 5, root, errs));
}

TEST(RemotingSerializableTest, MemberReadersTolerateWrongTypes) {
  Json::Value v = parse("{\"s\":\"x\",\"n\":7,\"d\":2.0,\"big\":99999999999,\"f\":1.5,\"a\":[1]}");
  EXPECT_EQ("x", RemotingSerializable::getString(v, "s"));
  EXPECT_EQ("", RemotingSerializable::getString(v, "n"));
  EXPECT_EQ("", RemotingSerializable::getString(v, "missing"));
  EXPECT_EQ(7, RemotingSerializable::getInt(v, "n"));
  // 2.0 has an integral value and reads as 2. 1.5 is not rounded, and 99999999999 does not fit an
  // int, so both give 0.
  EXPECT_EQ(2, RemotingSerializable::getInt(v, "d"));
  EXPECT_EQ(0, RemotingSerializable::getInt(v, "big"));
  EXPECT_EQ(0, RemotingSerializable::getInt(v, "f"));
  EXPECT_EQ(0, RemotingSerializable::getInt(v, "a"));
  EXPECT_EQ(0, RemotingSerializable::getInt(v, "s"));
  // jsoncpp does not allow lookup by name on an array or a number, so the readers have to check
  // for an object first.
  EXPECT_EQ(0, RemotingSerializable::getInt(Json::Value(Json::arrayValue), "n"));
  EXPECT_EQ("", RemotingSerializable::getString(Json::Value(5), "s"));
}

}  // namespace
}  // namespace ostrevia
