// The broker's frame-header decode: the fast flat parse must read every header exactly as the
// full JSON tree does (same fields, same extension texts, same refusals), including the odd
// inputs where the two parsers differ on their own and the tree's reading has to win.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/Command.h"

namespace {

using ostrevia::localbroker::Command;
using ostrevia::localbroker::FrameError;

// Frame without its total-length prefix: header length, header, body.
std::string frameOf(const std::string& header, const std::string& body = "payload") {
  std::string frame;
  ostrevia::localbroker::putInt32(frame, static_cast<std::int32_t>(header.size()));
  return frame + header + body;
}

// Decodes with one of the two readers; nullopt when it refuses the frame.
template <typename Decode>
std::optional<Command> attempt(Decode decode, const std::string& frame) {
  try {
    return decode(frame.data(), frame.size());
  } catch (const FrameError&) {
    return std::nullopt;
  }
}

void expectSame(const std::optional<Command>& expected, const std::optional<Command>& actual) {
  ASSERT_EQ(expected.has_value(), actual.has_value());
  if (!expected) return;
  EXPECT_EQ(expected->code, actual->code);
  EXPECT_EQ(expected->language, actual->language);
  EXPECT_EQ(expected->version, actual->version);
  EXPECT_EQ(expected->opaque, actual->opaque);
  EXPECT_EQ(expected->flag, actual->flag);
  EXPECT_EQ(expected->remark, actual->remark);
  EXPECT_EQ(expected->ext, actual->ext);
  EXPECT_EQ(expected->body, actual->body);
}

TEST(CommandCodecTest, FastDecodeReadsEveryHeaderAsTheTreeDoes) {
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::string cases[] = {
      // What clients send.
      R"({"code":10,"extFields":{"AccessKey":"","KelChannel":"ZEPHYN","Signature":"","a":"TopicA","b":"TBW102",)"
      R"("e":"0","j":"0"},"flag":0,"language":"CPP","opaque":7,"remark":"","version":63})" "\n",
      R"({"code":"30","opaque":"13","flag":0,"remark":"r","extFields":{"queueId":"1","topic":"TopicA","extra":null}})",
      R"({"code":34,"flag":0,"language":"JAVA","opaque":1,"version":63})",
      // Repeated members: the last one counts, whole extFields objects included.
      R"({"code":1,"code":2,"opaque":3,"extFields":{"k":"a","k":"b"},"extFields":{"x":"1"}})",
      R"({"code":1,"extFields":{"k":"a","k":"b"}})",
      R"({"code":1,"extFields":{"k":"a"},"extFields":"not an object"})",
      // Numbers at and past each width.
      R"({"code":-5,"opaque":2147483647,"version":-2147483648,"flag":2147483648})",
      R"({"code":4294967295,"opaque":4294967296,"version":-2147483649,"flag":9223372036854775807})",
      R"({"code":18446744073709551615,"opaque":18446744073709551616,"extFields":{"n":-9223372036854775808,)"
      R"("m":18446744073709551615,"o":-0,"p":123}})",
      // Reals, which the tree reads its own way.
      R"({"code":10.0,"opaque":3.5,"extFields":{"z":1.5,"y":1e2,"x":-0.0,"w":1e-400}})",
      R"({"code":1,"extFields":{"w":1e400}})",
      R"({"code":2.5e9,"opaque":-1e300})",
      // Other types where numbers or strings are expected.
      R"({"code":true,"opaque":null,"language":5,"remark":false,"extFields":{"t":true,"f":false,"n":null}})",
      R"({"code":"12abc","opaque":" 7","version":"","extFields":{}})",
      R"({"code":30,"flag":0,"opaque":14,"extFields":{"a":true,"b":[1,2],"c":{"d":1},"queueId":1,"topic":"T"}})",
      R"({"code":1,"other":[1,{"a":2}],"extFields":{"k":"v"}})",
      R"({"code":1,"other":{"a":{"b":"c"}}})",
      R"({"code":1,"extFields":[1,2]})",
      // Escapes and text.
      R"({"code":1,"remark":"tab\there \"q\" \\ \/ \b\f\n\r","extFields":{"nul\u0000key":"a\u0000b"}})",
      R"({"code":1,"extFields":{"pair":"\ud83d\ude00","low":"\udc00","bmp":"\u00e9\u4e2d","raw":"é中"}})",
      R"({"code":1,"extFields":{"high":"\ud83d"}})",
      R"({"code":1,"extFields":{"high":"\ud83dx"}})",
      R"({"code":1,"extFields":{"high":"\ud83d\u0041"}})",
      std::string("{\"code\":1,\"remark\":\"raw\x01" "control\"}"),
      std::string("{\"code\":1,\"remark\":\"bad byte \xff\"}"),
      R"({"code":1,"remark":"bad escape \x"})",
      // Syntax at the edges.
      R"(  {"code":1}  trailing text)",
      R"({"code":1}{"code":2})",
      R"({"code":1,})",
      R"({"code":1,"extFields":{"a":"b",}})",
      "\xEF\xBB\xBF{\"code\":1}",
      R"({"code":1 /* comment */})",
      R"({"code":01})",
      R"({"code":-})",
      R"({"code":1.})",
      R"({"code":.5})",
      R"({'code':1})",
      R"({code:1})",
      R"({"code":NaN})",
      R"({"code":1)",
      R"({"code":"unterminated)",
      R"([{"code":1}])",
      R"("text")",
      "null",
      "",
      "   ",
      "{}",
      "{\"code\":1,\"other\":" + deep + "}",
  };
  for (const std::string& header : cases) {
    SCOPED_TRACE(header.substr(0, 120));
    const std::string frame = frameOf(header);
    expectSame(attempt(&Command::decodeTree, frame), attempt(&Command::decode, frame));
  }
}

TEST(CommandCodecTest, FastDecodeReadsTheFieldsAndRefusesWhatIsNoHeader) {
  const std::string frame = frameOf(
      R"({"code":"30","opaque":-9,"flag":1,"language":"CPP","remark":"r","version":4294967295,)"
      R"("extFields":{"queueId":1,"topic":"TopicA","on":true,"none":null,"big":18446744073709551615}})",
      std::string("b\0dy", 4));
  const Command c = Command::decode(frame.data(), frame.size());
  EXPECT_EQ(30, c.code);
  EXPECT_EQ(-9, c.opaque);
  EXPECT_EQ(1, c.flag);
  EXPECT_EQ(-1, c.version);  // an unsigned that fits 32 bits, wrapped as the tree's reader does
  EXPECT_EQ("CPP", c.language);
  EXPECT_EQ("r", c.remark);
  const std::map<std::string, std::string> ext{
      {"big", "18446744073709551615"}, {"none", ""}, {"on", "1"}, {"queueId", "1"}, {"topic", "TopicA"}};
  EXPECT_EQ(ext, c.ext);
  EXPECT_EQ(std::string("b\0dy", 4), c.body);

  const struct {
    const char* name;
    std::string frame;
  } refused[] = {
      {"shorter than its length field", std::string("\0\0", 2)},
      {"header length beyond the frame", frameOf("{}", "").substr(0, 5)},
      {"not an object", frameOf("[1]")},
      {"not JSON", frameOf("{\"code\":")},
      {"nested past the depth limit", frameOf("{\"a\":" + std::string(1500, '[') + std::string(1500, ']') + "}")},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_THROW(Command::decode(r.frame.data(), r.frame.size()), FrameError);
  }
}

}  // namespace
