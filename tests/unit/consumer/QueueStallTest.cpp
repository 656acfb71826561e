// The record of queues a push consumer holds back: counting consecutive failures, ending a
// stall only for its own reason, forgetting queues no longer owned, and the JSON text of the
// running information's property.
#include "consumer/QueueStall.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <set>
#include <string>

#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace {

// Q0 and Q1 share a topic and differ in queue id, while OTHER has the same broker and id as Q0
// under another topic. The ownership test needs both kinds: a sibling to forget and a foreign
// queue to leave alone.
const MQMessageQueue Q0("T", "broker-a", 0);
const MQMessageQueue Q1("T", "broker-a", 1);
const MQMessageQueue OTHER("U", "broker-a", 0);

TEST(QueueStallTest, FailuresCountUntilTheStallOfThatReasonEnds) {
  QueueStalls stalls;
  EXPECT_EQ(1, stalls.record(Q0, QueueStallReason::CONSUME_OFFSET_UNREADABLE, -1, 1, "busy"));
  EXPECT_EQ(2, stalls.record(Q0, QueueStallReason::CONSUME_OFFSET_UNREADABLE, -1, 2, "still busy"));
  QueueStall stall = stalls.snapshot().at(Q0);
  EXPECT_EQ(2, stall.failures);
  EXPECT_EQ(2, stall.code) << "the last failure's code";
  EXPECT_EQ("still busy", stall.detail);
  EXPECT_LE(stall.firstFailureMillis, stall.lastFailureMillis);

  // Another reason's end leaves it; its own ends it and tells how long it lasted.
  EXPECT_EQ(0, stalls.clear(Q0, QueueStallReason::UNDECODABLE_RECORD));
  EXPECT_EQ(1u, stalls.snapshot().size());
  // The result is the number of failures the ended stall had reached, here 2. Zero therefore means
  // nothing ended, whether the reason did not match or the queue had no stall.
  EXPECT_EQ(2, stalls.clear(Q0, QueueStallReason::CONSUME_OFFSET_UNREADABLE));
  EXPECT_TRUE(stalls.empty());
  EXPECT_EQ(0, stalls.clear(Q0, QueueStallReason::CONSUME_OFFSET_UNREADABLE));

  // A new reason starts its count afresh.
  stalls.record(Q1, QueueStallReason::CONSUME_OFFSET_UNREADABLE, -1, 1, "a");
  // A queue holds one stall at a time, so the new reason replaces the old entry: the count is 1,
  // not 2, and the offset goes from -1 to 57.
  EXPECT_EQ(1, stalls.record(Q1, QueueStallReason::UNDECODABLE_RECORD, 57, -1, "b"));
  EXPECT_EQ(57, stalls.snapshot().at(Q1).offset);
}

TEST(QueueStallTest, QueuesNoLongerOwnedAreForgottenPerTopic) {
  QueueStalls stalls;
  stalls.record(Q0, QueueStallReason::CONSUME_OFFSET_UNREADABLE, -1, 1, "");
  stalls.record(Q1, QueueStallReason::CONSUME_OFFSET_UNREADABLE, -1, 1, "");
  stalls.record(OTHER, QueueStallReason::CONSUME_OFFSET_UNREADABLE, -1, 1, "");
  // The set lists what is owned of topic T alone. Q0 is missing from it and goes; OTHER is missing
  // too but survives because its topic is not the one named.
  stalls.retainOwned("T", std::set<MQMessageQueue>{Q1});
  std::map<MQMessageQueue, QueueStall> left = stalls.snapshot();
  EXPECT_EQ(2u, left.size());
  EXPECT_EQ(1u, left.count(Q1));
  EXPECT_EQ(1u, left.count(OTHER)) << "another topic's queues are not touched";
}

TEST(QueueStallTest, JsonListsEveryQueueInQueueOrder) {
  std::map<MQMessageQueue, QueueStall> stalls;
  QueueStall offset;
  offset.reason = QueueStallReason::CONSUME_OFFSET_UNREADABLE;
  offset.code = 1;
  offset.failures = 3;
  offset.firstFailureMillis = 1700000000000;
  offset.detail = "a \"quoted\"; text";
  // Q1 goes in before Q0, yet the expected text starts with queue 0: the order comes from the
  // map's keys.
  stalls[Q1] = offset;
  QueueStall record;
  record.reason = QueueStallReason::UNDECODABLE_RECORD;
  record.offset = 42;
  record.failures = 1;
  record.firstFailureMillis = 1700000000001;
  stalls[Q0] = record;

  // The 64-bit values offset and since are written as strings, the smaller ones as numbers. Fields
  // left unset show their defaults: code -1 for the first entry, offset -1 for the second.
  EXPECT_EQ(
      "[{\"brokerName\":\"broker-a\",\"code\":-1,\"detail\":\"\",\"failures\":1,\"offset\":\"42\",\"queueId\":0,"
      "\"reason\":\"UNDECODABLE_RECORD\",\"since\":\"1700000000001\",\"topic\":\"T\"},"
      "{\"brokerName\":\"broker-a\",\"code\":1,\"detail\":\"a \\\"quoted\\\"; text\",\"failures\":3,"
      "\"offset\":\"-1\",\"queueId\":1,\"reason\":\"CONSUME_OFFSET_UNREADABLE\",\"since\":\"1700000000000\","
      "\"topic\":\"T\"}]",
      QueueStalls::toJson(stalls));
  EXPECT_EQ("[]", QueueStalls::toJson({}));
}

}  // namespace
}  // namespace ostrevia
