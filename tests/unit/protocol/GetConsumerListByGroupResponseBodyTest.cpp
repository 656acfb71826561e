/*
 * Decodes a consumer list body and checks which entries reach the caller's vector. Each case
 * starts with "old" in the list, so the result shows both that decoding appends and that unusable
 * input leaves existing entries alone.
 */
#include "protocol/GetConsumerListByGroupResponseBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrevia {
namespace {

// Takes the list by value, so every call works on its own copy.
std::vector<std::string> decode(const std::string& text, std::vector<std::string> out) {
  MemoryBlock body(text.data(), text.size());
  GetConsumerListByGroupResponseBody::Decode(&body, out);
  return out;
}

TEST(GetConsumerListByGroupResponseBodyTest, AppendsOnlyTheStringElements) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"strings in order", "{\"consumerIdList\":[\"c2\",\"c1\"]}", {"old", "c2", "c1"}},
      {"others skipped", "{\"consumerIdList\":[\"c1\",42,null,{\"id\":\"x\"},[\"y\"],true,\"c2\"]}",
       {"old", "c1", "c2"}},
      {"empty list", "{\"consumerIdList\":[]}", {"old"}},
      {"no member", "{\"other\":[\"c1\"]}", {"old"}},
      {"member not an array", "{\"consumerIdList\":\"c1\"}", {"old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, decode(c.text, {"old"}));
  }
}

TEST(GetConsumerListByGroupResponseBodyTest, MalformedBodyLeavesTheListUnchanged) {
  // The brackets balance, so nesting depth alone makes this body unreadable.
  const std::string deep = "{\"consumerIdList\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
  const std::string cases[] = {
      "", "nope", "{\"consumerIdList\":[\"c1\"", "[\"c1\"]", "\"c1\"", deep,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ((std::vector<std::string>{"old"}), decode(text, {"old"}));
  }
  std::vector<std::string> out{"old"};
  // A null body is accepted and treated like a malformed one: nothing is appended.
  GetConsumerListByGroupResponseBody::Decode(nullptr, out);
  EXPECT_EQ((std::vector<std::string>{"old"}), out);
}

}  // namespace
}  // namespace ostrevia
