/*
 * Checks the JSON bodies used to lock and unlock queues in batches, and the reading of the lock
 * response. Lock and unlock requests must produce identical text for identical contents, so both
 * are compared with one expected string. Response decoding works on a list the caller already
 * holds: it appends the queues it can read and leaves the list as it was when the body cannot be
 * used. A queue's styled JSON form is pinned as well.
 */
#include "protocol/LockBatchBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace {

// A template because the lock and unlock bodies are separate types; all it needs is an Encode that
// takes a string by reference.
template <typename Body>
std::string encode(Body& body) {
  std::string out;
  body.Encode(out);
  return out;
}

// The two queues differ in broker and id, so a mixed-up field would show. Id 0 also proves that a
// zero is written and not left out.
std::vector<MQMessageQueue> twoQueues() {
  return {MQMessageQueue("T", "broker-a", 0), MQMessageQueue("T", "broker-b", 7)};
}

TEST(LockBatchBodyTest, LockAndUnlockRequestsShareTheLayout) {
  const std::string expected =
      "{\"clientId\":\"4711-10.1.2.3@DEFAULT\",\"consumerGroup\":\"CG\",\"mqSet\":["
      "{\"brokerName\":\"broker-a\",\"queueId\":0,\"topic\":\"T\"},"
      "{\"brokerName\":\"broker-b\",\"queueId\":7,\"topic\":\"T\"}]}\n";

  LockBatchRequestBody lock;
  lock.setConsumerGroup("CG");
  lock.setClientId("4711-10.1.2.3@DEFAULT");
  lock.setMqSet(twoQueues());
  EXPECT_EQ(expected, encode(lock));
  EXPECT_EQ(2u, lock.getMqSet().size());

  UnlockBatchRequestBody unlock;
  unlock.setConsumerGroup("CG");
  unlock.setClientId("4711-10.1.2.3@DEFAULT");
  unlock.setMqSet(twoQueues());
  EXPECT_EQ(expected, encode(unlock));
}

TEST(LockBatchBodyTest, EmptyQueueListLeavesOutMqSet) {
  LockBatchRequestBody lock;
  lock.setConsumerGroup("CG");
  lock.setClientId("cid");
  EXPECT_EQ("{\"clientId\":\"cid\",\"consumerGroup\":\"CG\"}\n", encode(lock));

  UnlockBatchRequestBody unlock;
  unlock.setConsumerGroup("CG");
  unlock.setClientId("cid");
  unlock.setMqSet(twoQueues());
  // The second call replaces the two queues set just before it. If setMqSet added to the list,
  // mqSet would still appear in the text.
  unlock.setMqSet({});
  EXPECT_EQ("{\"clientId\":\"cid\",\"consumerGroup\":\"CG\"}\n", encode(unlock));
}

// The local offsets file uses a queue's styled JSON text as its key, so this text must
// not drift.
TEST(LockBatchBodyTest, QueueJsonStyledTextIsTheOffsetsKeyForm) {
  LockBatchRequestBody body;
  Json::Value json = body.toJson(MQMessageQueue("TopicTest", "broker-a", 3));
  EXPECT_EQ("{\n   \"brokerName\" : \"broker-a\",\n   \"queueId\" : 3,\n   \"topic\" : \"TopicTest\"\n}\n",
            RemotingSerializable::toStyledString(json));
}

// Takes the list by value, so Decode changes a copy and the caller's list stays available for
// comparison.
std::vector<MQMessageQueue> decode(const std::string& text, std::vector<MQMessageQueue> out) {
  MemoryBlock body(text.data(), text.size());
  LockBatchResponseBody::Decode(&body, out);
  return out;
}

TEST(LockBatchBodyTest, ResponseAppendsQueuesInArrayOrder) {
  // An entry already in the list must stay at index 0, with the decoded queues after it. The
  // second element names its members in another order, since fields are found by name.
  const MQMessageQueue kept("K", "k", 9);
  auto out = decode(
      "{\"lockOKMQSet\":[{\"brokerName\":\"broker-b\",\"queueId\":2,\"topic\":\"T\"},"
      "{\"topic\":\"T\",\"queueId\":1,\"brokerName\":\"broker-a\"}]}",
      {kept});
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(kept, out[0]);
  EXPECT_EQ(MQMessageQueue("T", "broker-b", 2), out[1]);
  EXPECT_EQ(MQMessageQueue("T", "broker-a", 1), out[2]);
}

TEST(LockBatchBodyTest, ResponseToleratesOddElements) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<MQMessageQueue> expected;
  };
  // Elements that are not objects are dropped, but an object always yields a queue, with "" or 0
  // for fields that are missing or have the wrong type. The quoted "3" is not converted, so that
  // queueId reads as 0.
  const std::vector<Case> cases = {
      {"no member", "{}", {}},
      {"member not an array", "{\"lockOKMQSet\":{\"topic\":\"T\"}}", {}},
      {"empty array", "{\"lockOKMQSet\":[]}", {}},
      {"non-objects skipped", "{\"lockOKMQSet\":[1,\"x\",null,{\"topic\":\"T\",\"brokerName\":\"b\",\"queueId\":4}]}",
       {MQMessageQueue("T", "b", 4)}},
      {"missing fields read as empty", "{\"lockOKMQSet\":[{\"topic\":\"T\"}]}", {MQMessageQueue("T", "", 0)}},
      {"mistyped fields read as empty", "{\"lockOKMQSet\":[{\"topic\":1,\"brokerName\":[],\"queueId\":\"3\"}]}",
       {MQMessageQueue("", "", 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, decode(c.text, {}));
  }
}

TEST(LockBatchBodyTest, MalformedResponseLeavesTheListUnchanged) {
  const std::vector<MQMessageQueue> before = {MQMessageQueue("K", "k", 9)};
  // The brackets are balanced, so depth is the only unusual thing about this text. Decode must
  // return normally and add nothing.
  const std::string deep = "{\"lockOKMQSet\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
  // The fourth text breaks off after a complete queue object, and that queue must not reach the
  // list. The array and the 7 are valid JSON but not an object at the top.
  const std::string cases[] = {
      "", "garbage", "{", "{\"lockOKMQSet\":[{\"topic\":\"T\"}", "[{\"topic\":\"T\"}]", "7", deep,
  };
  for (const auto& text : cases) {
    // Cuts the text so that a failure on the 6000-bracket case stays readable.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(before, decode(text, before));
  }
  std::vector<MQMessageQueue> out = before;
  // A null body is accepted and treated like one that holds no queues.
  LockBatchResponseBody::Decode(nullptr, out);
  EXPECT_EQ(before, out);
}

}  // namespace
}  // namespace ostrevia
