// Consumer offsets and offset queries of the local broker (codes 14, 15, 29, 30, 31, 32, 33),
// and a data directory that keeps messages, topics and offsets across a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "BlockingClient.h"
#include "LocalCluster.h"
#include "protocol/CommandHeader.h"
#include "protocol/MQProtos.h"

using namespace ostrevia;
using namespace ostrevia::localbroker;
using ostrevia::test::BlockingClient;
using ostrevia::test::bodyOf;
using ostrevia::test::extField;
using ostrevia::test::makePullRequest;
using ostrevia::test::makeSendRequest;

namespace {

// Each test builds its own one-broker cluster, starts it, and then checks it from two sides:
// requests sent over a blocking client, and direct reads of the broker object. The helpers supply
// the cluster options, the offset commands and a scratch directory, so that the tests differ only
// in what they store and ask. No stored state passes between tests, but inside one the order
// counts: start, connect, store, then query. The two restart tests run the same restart with and
// without a data directory and expect opposite results.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array; the path
    // is copied into m_path before the array goes out of scope.
    char pattern[] = "/tmp/ostrevia-broker-XXXXXX";
    m_path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Builds fresh options on every call, so a test may change its own, as the queue bound is changed
// below. A restart keeps data only when dataDir names a directory.
LocalClusterOptions oneBroker(const std::string& dataDir = "") {
  LocalClusterOptions options;
  options.brokers = {BrokerOptions{"broker-a", 0, false, 0}};
  options.topics.push_back(TopicOptions{"TopicA", 2, 2, PERM_READ | PERM_WRITE, {}});
  options.dataDir = dataDir;
  return options;
}

std::unique_ptr<RemotingCommand> queryOffset(const std::string& group, int queueId) {
  auto* header = new QueryConsumerOffsetRequestHeader();
  header->consumerGroup = group;
  header->topic = "TopicA";
  header->queueId = queueId;
  return std::make_unique<RemotingCommand>(QUERY_CONSUMER_OFFSET, header);
}

std::unique_ptr<RemotingCommand> updateOffset(const std::string& group, int queueId, int64_t offset) {
  auto* header = new UpdateConsumerOffsetRequestHeader();
  header->consumerGroup = group;
  header->topic = "TopicA";
  header->queueId = queueId;
  header->commitOffset = offset;
  return std::make_unique<RemotingCommand>(UPDATE_CONSUMER_OFFSET, header);
}

TEST(OffsetsTest, ConsumerOffsetsQueryAndUpdate) {
  LocalCluster cluster(oneBroker());
  cluster.start();
  BlockingClient client(cluster.brokerAddress("broker-a"));

  // A group that never committed gets code 22 and a remark, which keeps "no offset yet" distinct
  // from a committed offset of 0.
  auto none = queryOffset("g1", 0);
  auto response = client.call(*none);
  ASSERT_TRUE(response);
  EXPECT_EQ(22, response->getCode());
  EXPECT_FALSE(response->getRemark().empty());

  auto update = updateOffset("g1", 0, 42);
  response = client.call(*update);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
  // Queue 1 gets a different value, 7 against 42, so offsets mixed up between queues would show.
  auto oneway = updateOffset("g1", 1, 7);
  ASSERT_TRUE(client.sendOneway(*oneway));

  auto query = queryOffset("g1", 0);
  response = client.call(*query);
  ASSERT_TRUE(response);
  EXPECT_EQ(0, response->getCode());
  EXPECT_EQ("42", extField(*response, "offset"));
  // The one-way update was applied and got no answer: the next answer on the line is this one.
  auto query1 = queryOffset("g1", 1);
  response = client.call(*query1);
  ASSERT_TRUE(response);
  EXPECT_EQ("7", extField(*response, "offset"));
  // Offsets are kept per group: g1 has 42 on this very queue, yet g2 has none.
  EXPECT_FALSE(cluster.broker("broker-a").consumerOffset("g2", "TopicA", 0));
}

TEST(OffsetsTest, QueueOffsetAndStoreTimeQueries) {
  LocalClusterOptions options = oneBroker();
  // Six messages go into a queue bounded to four: offsets 0 and 1 are dropped, 2 to 5 stay, so the
  // minimum is 2 and the maximum, one past the last, is 6.
  options.maxMessagesPerQueue = 4;
  LocalCluster cluster(options);
  cluster.start();
  LocalBroker& broker = cluster.broker("broker-a");
  BlockingClient client(cluster.brokerAddress("broker-a"));

  auto* emptyHeader = new GetEarliestMsgStoretimeRequestHeader();
  emptyHeader->topic = "TopicA";
  RemotingCommand earliestEmpty(GET_EARLIEST_MSG_STORETIME, emptyHeader);
  EXPECT_NE(0, client.call(earliestEmpty)->getCode());

  for (int i = 0; i < 3; ++i) broker.putMessage("TopicA", 0, "early");
  // The pauses on both sides of the reading keep it strictly between the store times of the two
  // batches; at millisecond resolution they could otherwise be equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t between = nowMillis();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) broker.putMessage("TopicA", 0, "late");
  const int64_t oldestKept = broker.messages("TopicA", 0).front().storeTimestamp;
  const int64_t firstLate = broker.messages("TopicA", 0)[1].storeTimestamp;  // offset 3

  // A search yields the first kept message stored at or after the timestamp, or the maximum offset
  // if there is none. Late messages may share one millisecond, and then the first of them, offset
  // 3, must win.
  struct Case {
    const char* name;
    int code;
    int64_t timestamp;
    const char* member;
    std::string expected;
  } cases[] = {
      {"max offset", GET_MAX_OFFSET, 0, "offset", "6"},
      {"min offset after the bound dropped two", GET_MIN_OFFSET, 0, "offset", "2"},
      {"search before everything", SEARCH_OFFSET, 0, "offset", "2"},
      {"search between the batches", SEARCH_OFFSET, between, "offset", "3"},
      {"search at a message's own store time finds that message", SEARCH_OFFSET, firstLate, "offset", "3"},
      {"search just after the last message's store time gives the max offset", SEARCH_OFFSET,
       broker.messages("TopicA", 0).back().storeTimestamp + 1, "offset", "6"},
      {"search after everything", SEARCH_OFFSET, nowMillis() + 100000, "offset", "6"},
      {"earliest store time", GET_EARLIEST_MSG_STORETIME, 0, "timestamp", std::to_string(oldestKept)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHeader* header = nullptr;
    if (c.code == GET_MAX_OFFSET) {
      // None of these headers sets queueId, so they rely on its default meaning queue 0, the only
      // queue holding messages.
      auto* h = new GetMaxOffsetRequestHeader();
      h->topic = "TopicA";
      header = h;
    } else if (c.code == GET_MIN_OFFSET) {
      auto* h = new GetMinOffsetRequestHeader();
      h->topic = "TopicA";
      header = h;
    } else if (c.code == SEARCH_OFFSET) {
      auto* h = new SearchOffsetRequestHeader();
      h->topic = "TopicA";
      h->timestamp = c.timestamp;
      header = h;
    } else {
      // This branch takes every remaining code, so a case with a new code needs its own branch
      // above.
      auto* h = new GetEarliestMsgStoretimeRequestHeader();
      h->topic = "TopicA";
      header = h;
    }
    RemotingCommand request(c.code, header);
    auto response = client.call(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(0, response->getCode()) << response->getRemark();
    EXPECT_EQ(c.expected, extField(*response, c.member));
  }

  const StoredMessage kept = broker.messages("TopicA", 0).back();
  auto* viewHeader = new ViewMessageRequestHeader();
  // Viewing goes by position in the commit log, not by queue offset, and returns the whole stored
  // record.
  viewHeader->offset = kept.commitLogOffset;
  RemotingCommand view(VIEW_MESSAGE, viewHeader);
  auto viewed = client.call(view);
  ASSERT_TRUE(viewed);
  EXPECT_EQ(kept.record, bodyOf(*viewed));
}

TEST(OffsetsTest, DataDirectoryKeepsMessagesTopicsAndOffsetsAcrossARestart) {
  // Declared before the cluster, so it is destroyed after it and the directory outlives the broker
  // using it.
  TempDir dir;
  LocalCluster cluster(oneBroker(dir.path()));
  cluster.start();
  // This reference is used again after the restart, so restartBroker has to keep the same broker
  // object.
  LocalBroker& broker = cluster.broker("broker-a");
  {
    BlockingClient client(cluster.brokerAddress("broker-a"));
    for (int i = 0; i < 3; ++i) {
      // "Created" is not among the configured topics: the first send creates it, so finding it
      // after the restart shows that the topic itself was kept.
      auto send = makeSendRequest("Created", 1, "kept " + std::to_string(i));
      ASSERT_EQ(0, client.call(*send)->getCode());
    }
    auto update = updateOffset("g1", 1, 2);
    ASSERT_EQ(0, client.call(*update)->getCode());
  }
  const auto before = broker.messages("Created", 1);
  ASSERT_EQ(3u, before.size());

  cluster.restartBroker("broker-a");
  const auto after = broker.messages("Created", 1);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(before[i].record, after[i].record);
  }
  EXPECT_TRUE(broker.hasTopic("Created"));
  // A lost offset reads as -1 and fails the comparison.
  EXPECT_EQ(2, broker.consumerOffset("g1", "TopicA", 1).value_or(-1));

  BlockingClient client(cluster.brokerAddress("broker-a"));
  auto send = makeSendRequest("Created", 1, "after restart");
  auto sent = client.call(*send);
  ASSERT_TRUE(sent);
  ASSERT_EQ(0, sent->getCode());
  // Offsets 0 to 2 were kept, so numbering goes on at 3 instead of starting over.
  EXPECT_EQ("3", extField(*sent, "queueOffset"));
  const auto all = broker.messages("Created", 1);
  // The commit log continues without gap or overlap: the new record starts where the last kept one
  // ends.
  EXPECT_EQ(after.back().commitLogOffset + static_cast<int64_t>(after.back().record.size()), all.back().commitLogOffset);

  auto pull = makePullRequest("g1", "Created", 1, 0, 32);
  auto pulled = client.call(*pull);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(0, pulled->getCode());
  // The pull starts at offset 0 with room for 32 messages, so one answer carries all four records,
  // joined in queue order.
  EXPECT_EQ(before[0].record + before[1].record + before[2].record + all.back().record, bodyOf(*pulled));
}

TEST(OffsetsTest, WithoutADataDirectoryARestartStartsEmpty) {
  LocalCluster cluster(oneBroker());
  cluster.start();
  LocalBroker& broker = cluster.broker("broker-a");
  broker.putMessage("TopicA", 0, "lost");
  broker.setConsumerOffset("g1", "TopicA", 0, 1);
  cluster.restartBroker("broker-a");
  // Numbering starts over too, not just the messages: the maximum was 1 before the restart.
  EXPECT_EQ(0, broker.maxOffset("TopicA", 0));
  EXPECT_FALSE(broker.consumerOffset("g1", "TopicA", 0));
  EXPECT_TRUE(broker.hasTopic("TopicA"));  // configured topics come back
}

}  // namespace
