/*
 * Checks how a list of queues is divided among a list of consumers, by asking the strategy for the
 * share of one consumer at a time. Small builders make numbered queues and consumer ids, and
 * queueIds reduces a result to plain numbers that can be compared with a table. The other tests
 * pin the edges: an unknown consumer gets an empty share, and missing arguments raise an exception
 * in a fixed order of checks.
 */
#include "consumer/AllocateMQAveragely.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExceptionText.h"
#include "MQClientException.h"

namespace ostrevia {
namespace {

// Ids run from 0 to n - 1 on one broker; n = 0 gives the empty list that the refusal test needs.
std::vector<MQMessageQueue> queues(int n) {
  std::vector<MQMessageQueue> mqs;
  for (int i = 0; i < n; ++i) {
    mqs.emplace_back("T", "broker-a", i);
  }
  return mqs;
}

std::vector<std::string> consumers(int k) {
  std::vector<std::string> cids;
  for (int i = 0; i < k; ++i) {
    cids.push_back("cid-" + std::to_string(i));
  }
  return cids;
}

std::vector<int> queueIds(const std::vector<MQMessageQueue>& mqs) {
  std::vector<int> ids;
  for (const MQMessageQueue& mq : mqs) {
    ids.push_back(mq.getQueueId());
  }
  return ids;
}

TEST(AllocateMQAveragelyTest, SharesContiguousRunsFirstConsumersTakeTheRemainder) {
  struct Case {
    int queues;
    int consumers;
    std::vector<std::vector<int>> shares;  // by consumer index
  };
  // With 8 queues and 3 consumers, 8 / 3 is 2 with remainder 2, so the first two consumers take 3
  // queues and the last takes 2. With fewer queues than consumers, the consumers at the end get
  // none.
  const std::vector<Case> cases = {
      {8, 3, {{0, 1, 2}, {3, 4, 5}, {6, 7}}},
      {5, 2, {{0, 1, 2}, {3, 4}}},
      {2, 3, {{0}, {1}, {}}},
      {8, 10, {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}, {}, {}}},
      {6, 3, {{0, 1}, {2, 3}, {4, 5}}},
      {1, 1, {{0}}},
  };
  AllocateMQAveragely strategy;
  for (const Case& c : cases) {
    std::vector<MQMessageQueue> mqAll = queues(c.queues);
    std::vector<std::string> cidAll = consumers(c.consumers);
    // Filled in consumer order, so comparing it with 0 to n - 1 catches a gap, a duplicate and a
    // share out of order in one check.
    std::vector<int> taken;
    for (int index = 0; index < c.consumers; ++index) {
      SCOPED_TRACE(std::to_string(c.queues) + " queues, " + std::to_string(c.consumers) + " consumers, index " +
                   std::to_string(index));
      std::vector<MQMessageQueue> out;
      strategy.allocate(cidAll[index], mqAll, cidAll, out);
      EXPECT_EQ(c.shares[index], queueIds(out));
      for (int id : queueIds(out)) taken.push_back(id);
    }
    // Every queue goes to exactly one consumer.
    EXPECT_EQ(queueIds(mqAll), taken);
  }
}

TEST(AllocateMQAveragelyTest, ConsumerMissingFromTheListGetsNothing) {
  AllocateMQAveragely strategy;
  std::vector<MQMessageQueue> mqAll = queues(4);
  std::vector<std::string> cidAll = consumers(2);
  std::vector<MQMessageQueue> out = queues(1);  // cleared, not appended to
  strategy.allocate("cid-unknown", mqAll, cidAll, out);
  EXPECT_TRUE(out.empty());
}

TEST(AllocateMQAveragelyTest, MissingArgumentsAreRefusedInOrder) {
  struct Case {
    std::string currentCID;
    int queues;
    int consumers;
    std::string text;
  };
  // Each case supplies one more argument than the case before. The first lacks all three, so its
  // text shows that the consumer id is checked before the lists.
  const std::vector<Case> cases = {
      {"", 0, 0, "currentCID is empty"},
      {"cid-0", 0, 0, "mqAll is empty"},
      {"cid-0", 3, 0, "cidAll is empty"},
  };
  AllocateMQAveragely strategy;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<MQMessageQueue> mqAll = queues(c.queues);
    std::vector<std::string> cidAll = consumers(c.consumers);
    // Starts with two queues, so the check after the exception proves that the output is cleared
    // even when the call is refused.
    std::vector<MQMessageQueue> out = queues(2);
    try {
      strategy.allocate(c.currentCID, mqAll, cidAll, out);
      FAIL() << "no exception";
    } catch (const MQClientException& e) {
      EXPECT_EQ(c.text, messageText(e));
      EXPECT_EQ(-1, e.GetError());
      EXPECT_STREQ("src/consumer/AllocateMQStrategy", e.GetFile());
    }
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace ostrevia
