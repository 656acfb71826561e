// Frame headers and bodies are written with one JSON writer configuration: a name must
// reach the broker as the same bytes whether it travels in a request header (pull,
// offsets) or in a body (heartbeat, lock), or the broker sees two different groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/CommandHeader.h"
#include "protocol/HeartbeatData.h"
#include "protocol/LockBatchBody.h"
#include "protocol/RemotingCommand.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace {

// The JSON string token that follows "name": in text, quotes included.
std::string tokenAfter(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t at = text.find(key);
  if (at == std::string::npos) {
    return "<missing " + name + ">";
  }
  size_t end = at + key.size();
  while (end < text.size() && text[end] != '"') {
    end += text[end] == '\\' ? 2 : 1;
  }
  return text.substr(at + key.size() - 1, end - (at + key.size()) + 2);
}

std::string frameHeaderText(const std::string& group) {
  PullMessageRequestHeader* header = new PullMessageRequestHeader();
  header->consumerGroup = group;
  RemotingCommand request(11, header);
  request.Encode();
  const MemoryBlock* head = request.GetHead();
  return std::string(head->getData() + 8, head->getSize() - 8);
}

std::string heartbeatText(const std::string& group) {
  HeartbeatData heartbeat;
  ConsumerData consumer;
  consumer.groupName = group;
  heartbeat.insertDataToConsumerDataSet(consumer);
  std::string out;
  heartbeat.Encode(out);
  return out;
}

std::string lockText(const std::string& group) {
  LockBatchRequestBody lock;
  lock.setConsumerGroup(group);
  std::string out;
  lock.Encode(out);
  return out;
}

std::string parsedMember(const std::string& text, const std::vector<std::string>& path) {
  Json::Value root;
  std::string errs;
  EXPECT_TRUE(RemotingSerializable::parseJson(text.data(), text.size(), root, errs)) << errs;
  const Json::Value* value = &root;
  for (const std::string& step : path) {
    value = value->isArray() ? &(*value)[0] : &(*value)[step];
  }
  return value->isString() ? value->asString() : "<not a string>";
}

TEST(JsonWriterTest, HeaderAndBodiesWriteAGroupNameAsTheSameBytes) {
  const struct Case {
    const char* name;
    std::string group;
  } cases[] = {
      {"ASCII", "CG_1"},
      {"non-ASCII UTF-8", "gr\xc3\xbcppe-\xe4\xb8\xad"},
      {"invalid UTF-8: stray bytes, broken lead byte, cut sequence", "g\xff\xfe-\xc3(-\xe4\xb8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string header = frameHeaderText(c.group);
    const std::string heartbeat = heartbeatText(c.group);
    const std::string lock = lockText(c.group);

    // The bytes themselves, between quotes, nothing rewritten as \u escapes.
    const std::string token = "\"" + c.group + "\"";
    EXPECT_EQ(token, tokenAfter(header, "consumerGroup"));
    EXPECT_EQ(token, tokenAfter(heartbeat, "groupName"));
    EXPECT_EQ(token, tokenAfter(lock, "consumerGroup"));

    // And a reader gets the name back unchanged from each of them.
    EXPECT_EQ(c.group, parsedMember(header, {"extFields", "consumerGroup"}));
    EXPECT_EQ(c.group, parsedMember(heartbeat, {"consumerDataSet", "0", "groupName"}));
    EXPECT_EQ(c.group, parsedMember(lock, {"consumerGroup"}));
  }
}

TEST(JsonWriterTest, StyledTextKeepsTheBytesToo) {
  Json::Value queue(Json::objectValue);
  queue["brokerName"] = "b\xc3\xa9\xff";
  EXPECT_EQ("{\n   \"brokerName\" : \"b\xc3\xa9\xff\"\n}\n", RemotingSerializable::toStyledString(queue));
}

}  // namespace
}  // namespace ostrevia
