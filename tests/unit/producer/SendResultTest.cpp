/*
 * Pins down the SendResult value type and the rule that sorts send failures into retriable and
 * final. The result tests cover the default state, the numeric status values and copying. The
 * failure test is a table run through isRetriableSendFailure, which looks at both the failure kind
 * and the broker's response code.
 */
#include "SendResult.h"

#include "SendCompletion.h"

#include <gtest/gtest.h>

namespace ostrevia {
namespace {

TEST(SendResultTest, DefaultIsOkWithEmptyIdsAndUnsetQueue) {
  SendResult result;
  EXPECT_EQ(SEND_OK, result.getSendStatus());
  EXPECT_EQ("", result.getMsgId());
  EXPECT_EQ("", result.getOffsetMsgId());
  EXPECT_EQ(0, result.getQueueOffset());
  EXPECT_EQ(-1, result.getMessageQueue().getQueueId());
  EXPECT_EQ("", result.getMessageQueue().getTopic());
  EXPECT_EQ("", result.getMessageQueue().getBrokerName());
}

// The numbers are compared as literals so that reordering the enumerators, or inserting one in the
// middle, fails here.
TEST(SendResultTest, StatusValuesAreTheWireNumbers) {
  EXPECT_EQ(0, SEND_OK);
  EXPECT_EQ(1, SEND_FLUSH_DISK_TIMEOUT);
  EXPECT_EQ(2, SEND_FLUSH_SLAVE_TIMEOUT);
  EXPECT_EQ(3, SEND_SLAVE_NOT_AVAILABLE);
}

TEST(SendResultTest, KeepsEveryFieldAndCopiesIndependently) {
  SendResult result(SEND_SLAVE_NOT_AVAILABLE, "uniq-1", "offset-1", MQMessageQueue("T", "broker-a", 3),
                    9000000000LL);
  SendResult copy(result);
  // Overwriting the source after the copy shows that the two share no state. The offset 9000000000
  // does not fit in 32 bits, so a narrowed field would show as well.
  result = SendResult();

  EXPECT_EQ(SEND_SLAVE_NOT_AVAILABLE, copy.getSendStatus());
  EXPECT_EQ("uniq-1", copy.getMsgId());
  EXPECT_EQ("offset-1", copy.getOffsetMsgId());
  EXPECT_EQ(MQMessageQueue("T", "broker-a", 3), copy.getMessageQueue());
  EXPECT_EQ(9000000000LL, copy.getQueueOffset());
  EXPECT_EQ(SEND_OK, result.getSendStatus());
  EXPECT_EQ("", result.getMsgId());
}

TEST(SendResultTest, RetriableFailuresAreTheOnesThatMaySucceedLater) {
  struct Case {
    SendFailureKind kind;
    int code;
    bool retriable;
  };
  // The code matters for a broker refusal: 1, 2 and 14 may be retried, while 13, 16 and -1 may
  // not. The other failures carry -1 here and are decided by their kind.
  const Case cases[] = {
      {SEND_FAILURE_TIMEOUT, -1, true},          {SEND_FAILURE_CONNECT_FAILED, -1, true},
      {SEND_FAILURE_CONNECTION_LOST, -1, true},  {SEND_FAILURE_NO_ROUTE, -1, true},
      {SEND_FAILURE_BROKER_REFUSED, 2, true},    {SEND_FAILURE_BROKER_REFUSED, 14, true},
      {SEND_FAILURE_BROKER_REFUSED, 1, true},    {SEND_FAILURE_BROKER_REFUSED, 16, false},
      {SEND_FAILURE_BROKER_REFUSED, 13, false},  {SEND_FAILURE_BROKER_REFUSED, -1, false},
      {SEND_FAILURE_SHUT_DOWN, -1, false},       {SEND_FAILURE_INVALID, -1, false},
      {SEND_FAILURE_NONE, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.retriable, isRetriableSendFailure(c.kind, c.code)) << c.kind << " " << c.code;
  }
}

}  // namespace
}  // namespace ostrevia
