/*
 * Builds broker records byte by byte and feeds them through the pull wrapper, to check what is
 * decoded, filtered, cut off or refused, and which broker is remembered for each queue's next
 * pull. Batches grow from single records to a batch body to a raw pull result, which
 * processPullResult turns into the result a consumer sees. Two tests call pullKernelImpl against
 * local socket servers, to look at the request frame or to show that none was sent. The last one
 * hands a finished response straight to the callback wrapper, so the asynchronous path runs
 * without a network. Each test has its own client factory and wrapper, so no remembered broker
 * carries over.
 */
#include "consumer/PullAPIWrapper.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExceptionText.h"
#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "TempHome.h"
#include "TestSocketServer.h"
#include "common/MemoryBlock.h"
#include "consumer/PullResultExt.h"
#include "consumer/PullSysFlag.h"
#include "message/MessageSysFlag.h"
#include "protocol/CommandHeader.h"
#include "protocol/RemotingCommand.h"
#include "transport/ResponseFuture.h"

namespace ostrevia {
namespace {

// In a properties string, SOH ends a property's name and STX ends its value.
const char SOH = 0x01;
const char STX = 0x02;

// Writes the number with its highest byte first, as the record layout needs: be(5, 4) gives 00 00
// 00 05. Bits that do not fit into the given number of bytes are dropped without notice.
std::string be(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// The defaults name the same topic and queue id as the fixture's queue, so a record passes the
// wrapper's ownership checks unless a test changes one of them.
struct Record {
  std::string topic = "T";
  int queueId = 2;
  int64_t queueOffset = 0;
  std::string body = "body";
  std::string properties;  // the properties string as stored
  int sysFlag = 0;
};

// One stored record, field by field from the broker's record layout.
std::string storedRecord(const Record& r) {
  // The variable parts each follow their own length: four bytes for the body, one for the topic,
  // two for the properties. A topic over 255 bytes or properties over 65535 would therefore make
  // the record unreadable.
  std::string rest = be(0xDAA320A7, 4)                   // magic code
                     + be(0, 4)                          // body checksum
                     + be(r.queueId, 4) + be(0, 4)       // queue id, flag
                     + be(r.queueOffset, 8)              // queue offset
                     + be(1000 + r.queueOffset, 8)       // commit-log offset
                     + be(r.sysFlag, 4)                  // system flag
                     + be(1600000000000ULL, 8)           // born timestamp
                     + be(0x7F000001, 4) + be(4000, 4)   // born host
                     + be(1600000000001ULL, 8)           // store timestamp
                     + be(0x7F000001, 4) + be(10911, 4)  // store host
                     + be(0, 4) + be(0, 8)               // reconsume times, prepared offset
                     + be(r.body.size(), 4) + r.body + be(r.topic.size(), 1) + r.topic +
                     be(r.properties.size(), 2) + r.properties;
  // The leading size counts its own four bytes as well, hence the 4 added to the length of the
  // rest.
  return be(rest.size() + 4, 4) + rest;
}

std::string tagged(const std::string& tag) { return "TAGS" + std::string(1, SOH) + tag + STX; }

// The offset is repeated in the body, so at(5, "A") carries "body5" and a test can tell which
// record it got back. An empty tag leaves the record without any property, not with an empty TAGS
// value.
Record at(int64_t offset, const std::string& tag) {
  Record r;
  r.queueOffset = offset;
  r.body = "body" + std::to_string(offset);
  if (!tag.empty()) r.properties = tagged(tag);
  return r;
}

std::string batch(const std::vector<Record>& records) {
  std::string bytes;
  for (const Record& r : records) bytes += storedRecord(r);
  return bytes;
}

// The minimum offset is fixed at 0 and the maximum equals the next offset; tests that need other
// bounds set them on the result afterwards.
PullResultExt found(const std::string& body, int64_t next, int suggested = 0) {
  return PullResultExt(FOUND, next, 0, next, suggested, MemoryBlock(body.data(), body.size()));
}

std::vector<int64_t> offsetsOf(const PullResult& result) {
  std::vector<int64_t> offsets;
  for (const MQMessageExt& msg : result.foundMessages) offsets.push_back(msg.getQueueOffset());
  return offsets;
}

class PullAPIWrapperTest : public ::testing::Test {
 protected:
  // The home directory is set up once, before the first fixture is constructed, so it is there
  // when each factory starts and outlives them all.
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  // The factory's first argument starts with the running test's name, so it differs from test to
  // test.
  PullAPIWrapperTest()
      : factory(::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string("@pull-test"), 1, 1000,
                3, ""),
        wrapper(&factory, "G"),
        mq("T", "broker-a", 2) {}

  static std::unique_ptr<TempHome> s_home;
  // The wrapper holds on to this factory's address, so the factory is declared first: it is
  // constructed before the wrapper and destroyed after it.
  MQClientFactory factory;
  PullAPIWrapper wrapper;
  MQMessageQueue mq;
  SessionCredentials credentials;
};

std::unique_ptr<TempHome> PullAPIWrapperTest::s_home;

TEST_F(PullAPIWrapperTest, SuggestedBrokerIsKeptPerQueue) {
  MQMessageQueue other("T", "broker-a", 3);
  EXPECT_EQ(0, wrapper.recalculatePullFromWhichNode(mq)) << "a queue never seen is pulled from the master";
  wrapper.updatePullFromWhichNode(mq, 1);
  EXPECT_EQ(1, wrapper.recalculatePullFromWhichNode(mq));
  // A suggestion for queue 2 must not leak to queue 3 of the same topic and broker: the whole
  // queue is the key, not just the broker.
  EXPECT_EQ(0, wrapper.recalculatePullFromWhichNode(other));
  wrapper.updatePullFromWhichNode(mq, 0);
  EXPECT_EQ(0, wrapper.recalculatePullFromWhichNode(mq));
}

TEST_F(PullAPIWrapperTest, NullResultIsRefusedWithTheQueue) {
  try {
    wrapper.processPullResult(mq, nullptr, nullptr);
    // Reached only if nothing was thrown; without it the test would pass silently when a null
    // result is accepted.
    FAIL() << "a null result must raise";
  } catch (const MQClientException& e) {
    EXPECT_EQ("The pullResult NULL of" + mq.toString(), messageText(e));
  }
}

TEST_F(PullAPIWrapperTest, FoundBatchIsDecodedInStoredOrder) {
  Record plain = at(5, "A");
  // A second property is appended behind the tag. The other record has no UNIQ_KEY, so its message
  // id falls back to the one built from its offset, as the last id check shows.
  plain.properties += "UNIQ_KEY" + std::string(1, SOH) + "C0A800010000000000000001" + STX;
  // The byte strings below are given explicit lengths because the stream's header contains a zero
  // byte, at which a plain C string would end.
  Record compressed = at(6, "");
  // "hello" as a zlib stream of one stored block, with its Adler-32.
  compressed.body = std::string("\x78\x01\x01\x05\x00\xFA\xFF", 7) + "hello" + std::string("\x06\x2C\x02\x15", 4);
  // The system flag alone marks the body as compressed; the decoder is not expected to guess it
  // from the bytes.
  compressed.sysFlag = MessageSysFlag::CompressedFlag;
  PullResultExt raw = found(batch({plain, compressed}), 7, 1);
  // The helper set these to 0 and 7. Values of their own show that the result copies the broker's
  // bounds rather than deriving them from the messages.
  raw.minOffset = 3;
  raw.maxOffset = 9;

  PullResult result = wrapper.processPullResult(mq, &raw, nullptr);
  EXPECT_EQ(FOUND, result.pullStatus);
  EXPECT_EQ(7, result.nextBeginOffset);
  EXPECT_EQ(3, result.minOffset);
  EXPECT_EQ(9, result.maxOffset);
  ASSERT_EQ(2u, result.foundMessages.size());
  EXPECT_EQ("body5", result.foundMessages[0].getBody());
  EXPECT_EQ("A", result.foundMessages[0].getTags());
  EXPECT_EQ("C0A800010000000000000001", result.foundMessages[0].getMsgId()) << "the producer's unique id";
  EXPECT_EQ("hello", result.foundMessages[1].getBody()) << "compressed bodies arrive inflated";
  EXPECT_EQ(result.foundMessages[1].getOffsetMsgId(), result.foundMessages[1].getMsgId());
  EXPECT_EQ(1, wrapper.recalculatePullFromWhichNode(mq)) << "the broker's suggestion is kept";
}

TEST_F(PullAPIWrapperTest, TagFilterKeepsExactlyTheSubscribedTagsInOrder) {
  // Every tag here has code 0, so the broker's code filter lets them all through.
  const std::string body = batch({at(0, "A"), at(1, "C"), at(2, ""), at(3, "B"), at(4, "a")});
  // A null subscription and a "*" subscription without tags are separate inputs, and both must let
  // everything through, including the message that has no tag.
  struct Case {
    const char* name;
    std::vector<std::string> tags;  // empty: "*"
    bool nullSubscription;
    std::vector<int64_t> kept;
  };
  const Case cases[] = {
      {"A||B", {"A", "B"}, false, {0, 3}},
      {"no tag matches", {"Z"}, false, {}},
      {"match is case-sensitive", {"a"}, false, {4}},
      {"*", {}, false, {0, 1, 2, 3, 4}},
      {"no subscription", {}, true, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the subscription expression, which works because matching goes by
    // the tag set filled in the next line: the row named "match is case-sensitive" holds the tag
    // "a" and keeps only offset 4.
    SubscriptionData subscription("T", c.tags.empty() ? "*" : c.name);
    for (const std::string& tag : c.tags) subscription.putTagsSet(tag);
    PullResultExt raw = found(body, 5);
    // For A||B, offsets 0 and 3 stay. Offset 1 has tag C, offset 2 has no tag and offset 4 has a
    // lower-case "a", so these three are dropped.
    PullResult result = wrapper.processPullResult(mq, &raw, c.nullSubscription ? nullptr : &subscription);
    EXPECT_EQ(FOUND, result.pullStatus) << "a batch filtered down to nothing is still FOUND";
    EXPECT_EQ(5, result.nextBeginOffset) << "the offsets pass on, so the filtered messages are skipped";
    EXPECT_EQ(c.kept, offsetsOf(result));
  }
}

TEST_F(PullAPIWrapperTest, OtherStatusesCarryNoMessagesButStillSteerTheNextPull) {
  // The record is perfectly decodable, so an empty message list can only come from the status and
  // not from a body with nothing in it.
  const std::string body = batch({at(0, "A")});
  for (PullStatus status : {NO_NEW_MSG, NO_MATCHED_MSG, OFFSET_ILLEGAL, BROKER_TIMEOUT}) {
    SCOPED_TRACE(status);
    // Back to the master before each status; otherwise the 1 left by the previous round would
    // satisfy the last check.
    wrapper.updatePullFromWhichNode(mq, 0);
    PullResultExt raw(status, 120, 4, 130, 1, MemoryBlock(body.data(), body.size()));
    PullResult result = wrapper.processPullResult(mq, &raw, nullptr);
    EXPECT_EQ(status, result.pullStatus);
    EXPECT_EQ(120, result.nextBeginOffset);
    EXPECT_EQ(4, result.minOffset);
    EXPECT_EQ(130, result.maxOffset);
    EXPECT_TRUE(result.foundMessages.empty()) << "the body is not looked at";
    EXPECT_EQ(1, wrapper.recalculatePullFromWhichNode(mq));
  }
}

// A record that cannot be decoded ends the batch: the records before it are handed on (tag
// filtered as usual) and the result says why and where the next pull reaches the bad record.
TEST_F(PullAPIWrapperTest, UndecodableRecordEndsTheBatchAfterTheRecordsBeforeIt) {
  const std::string good = batch({at(0, "A"), at(1, "A")});
  // The flag promises compression while the body is plain text, so the record's layout can be read
  // and only inflating it fails.
  Record badZlib = at(1, "A");
  badZlib.body = "not a zlib stream";
  badZlib.sysFlag = MessageSysFlag::CompressedFlag;
  Record badZlibFirst = badZlib;
  // This copy opens its batch, so there is no good record before it from which a next offset could
  // be taken.
  badZlibFirst.queueOffset = 0;
  std::string sizeLies = storedRecord(at(1, "A"));
  // Byte 3 is the lowest byte of the big-endian size. The record is 104 bytes long and now claims
  // 105, one more than the batch has left.
  sizeLies[3] = static_cast<char>(sizeLies[3] + 1);
  // Offset 2 places the bad record behind offset 0, which the filter keeps, and offset 1, which it
  // drops. The dropped one must still count as read, or the next pull would fetch it again.
  Record badAfterUnwanted = badZlib;
  badAfterUnwanted.queueOffset = 2;
  SubscriptionData onlyA("T", "A");
  onlyA.putTagsSet("A");
  struct Case {
    const char* name;
    std::string body;
    SubscriptionData* subscription;
    std::vector<int64_t> kept;
    int64_t next;     // one past the last record read; -1: the bad record came first
    std::string why;  // part of the reason
  };
  // A record at offset 0 with tag A takes 104 bytes, so the second record of the batch starts at
  // byte 104, and the reason is expected to name that position.
  const std::string firstRecordEnds = std::to_string(storedRecord(at(0, "A")).size());
  const Case cases[] = {
      {"record cut short", good.substr(0, good.size() - 1), nullptr, {0}, 1, "cut short"},
      {"store size longer than the batch", storedRecord(at(0, "A")) + sizeLies, nullptr, {0}, 1, "cut short"},
      {"garbage after a good record", storedRecord(at(0, "A")) + std::string("\x00\x00\x00\x05xyz", 7), nullptr,
       {0}, 1, "store size 5"},
      {"body that does not inflate", storedRecord(at(0, "A")) + storedRecord(badZlib), nullptr, {0}, 1,
       "stored message at byte " + firstRecordEnds + ": compressed body does not inflate"},
      {"bad record first", storedRecord(badZlibFirst) + storedRecord(at(1, "A")), nullptr, {}, -1, "does not inflate"},
      {"after a record the filter drops", batch({at(0, "A"), at(1, "B")}) + storedRecord(badAfterUnwanted), &onlyA,
       {0}, 2, "does not inflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The broker says to go on at 3, which would skip the bad record. Every row expects the result
    // to replace that value with 1, 2 or -1.
    PullResultExt raw(FOUND, 3, 0, 10, 0, MemoryBlock(c.body.data(), c.body.size()));
    PullResult result = wrapper.processPullResult(mq, &raw, c.subscription);
    EXPECT_EQ(FOUND, result.pullStatus);
    EXPECT_EQ(c.kept, offsetsOf(result));
    EXPECT_EQ(c.next, result.nextBeginOffset);
    // Only a fragment is compared, so the wording around it may change; the full reason is printed
    // when the fragment is not found.
    EXPECT_NE(std::string::npos, result.undecodableReason.find(c.why)) << result.undecodableReason;
  }
  // An empty reason is how a caller tells a complete batch from one that was cut short, since both
  // have the status FOUND.
  PullResultExt sound = found(good, 2);
  EXPECT_TRUE(wrapper.processPullResult(mq, &sound, nullptr).undecodableReason.empty());
}

// Whatever a broker sends, the consumer gets either a trustworthy result or an MQException
// that makes it pull the same offset again: never a foreign batch or offsets it cannot trust.
TEST_F(PullAPIWrapperTest, UntrustworthyResultsAreRefusedWhole) {
  const std::string good = batch({at(0, "A"), at(1, "A")});
  // This record and the next one differ from a good one in a single field, so a refusal can only
  // be due to the queue id or the topic.
  Record otherQueue = at(1, "A");
  otherQueue.queueId = 3;
  Record otherTopic = at(1, "A");
  otherTopic.topic = "U";
  struct Case {
    const char* name;
    std::string body;
    PullStatus status;
    // The good batch ends at offset 1, so 2 is the lowest next offset that moves past it. With 1,
    // the message at offset 1 would be pulled and delivered a second time.
    int64_t next;
  };
  const Case cases[] = {
      {"message of another queue", storedRecord(at(0, "A")) + storedRecord(otherQueue), FOUND, 2},
      {"message of another topic", storedRecord(at(0, "A")) + storedRecord(otherTopic), FOUND, 2},
      {"offsets running backwards", batch({at(1, "A"), at(0, "A")}), FOUND, 2},
      {"the same offset twice", batch({at(1, "A"), at(1, "A")}), FOUND, 2},
      {"nextBeginOffset not past the messages", good, FOUND, 1},
      {"FOUND without a body", "", FOUND, 2},
      {"negative nextBeginOffset", good, FOUND, -1},
      {"negative nextBeginOffset without messages", "", NO_NEW_MSG, -5},
      {"illegal offset pointing nowhere", "", OFFSET_ILLEGAL, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullResultExt raw(c.status, c.next, 0, 10, 0, MemoryBlock(c.body.data(), c.body.size()));
    // Unlike an undecodable record, these faults discard the good records in front of them too:
    // the records can be read but contradict the queue or the offsets, so no part of the batch is
    // handed on.
    EXPECT_THROW(wrapper.processPullResult(mq, &raw, nullptr), MQClientException);
  }
  // The control: the same records with a next offset of 2 pass, so the refusals above come from
  // the altered parts.
  PullResultExt sound = found(good, 2);
  EXPECT_EQ((std::vector<int64_t>{0, 1}), offsetsOf(wrapper.processPullResult(mq, &sound, nullptr)))
      << "the same checks pass a sound batch";
}

TEST_F(PullAPIWrapperTest, NegativeSuggestionMeansTheMaster) {
  // Starting from 1 makes the final 0 meaningful, because a queue never seen would answer 0
  // anyway.
  wrapper.updatePullFromWhichNode(mq, 1);
  PullResultExt raw(NO_NEW_MSG, 3, 0, 3, -7);
  wrapper.processPullResult(mq, &raw, nullptr);
  EXPECT_EQ(0, wrapper.recalculatePullFromWhichNode(mq));
}

// Completions of different queues run on several network threads at once.
TEST_F(PullAPIWrapperTest, CompletionsOfManyQueuesAtOnceKeepEachQueuesSuggestion) {
  std::vector<std::thread> threads;
  for (int q = 0; q < 4; ++q) {
    // The queue number is captured by value because the loop goes on changing its variable while
    // the thread runs.
    threads.emplace_back([&, q] {
      MQMessageQueue queue("T", "broker-a", q);
      Record r = at(0, "A");
      // Each thread's record has to name the thread's own queue; with the default id of 2 the
      // other three queues would refuse it as foreign.
      r.queueId = q;
      const std::string own = storedRecord(r);
      for (int i = 0; i < 200; ++i) {
        // The suggestion cycles through 0, 1 and 2, shifted by the queue number, so the threads
        // keep writing different values to the shared table.
        PullResultExt raw = found(own, 1, (i + q) % 3);
        EXPECT_EQ(1u, wrapper.processPullResult(queue, &raw, nullptr).foundMessages.size());
        wrapper.recalculatePullFromWhichNode(queue);
      }
      // The closing values 10 to 13 lie outside that cycle and differ per queue, so a lost or
      // misplaced update shows up after the joins.
      wrapper.updatePullFromWhichNode(queue, 10 + q);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int q = 0; q < 4; ++q) {
    // The lookup uses a newly built queue object, so entries have to be found by the queue's
    // contents and not by the object's identity.
    EXPECT_EQ(10 + q, wrapper.recalculatePullFromWhichNode(MQMessageQueue("T", "broker-a", q)));
  }
}

// The header of one pull request as a broker receives it.
Json::Value pullHeaderOf(const std::string& frame) {
  MemoryBlock block(frame.data(), frame.size());
  // The decoded command belongs to the caller, so it is held here until the header has been
  // returned by value.
  std::unique_ptr<RemotingCommand> request(RemotingCommand::Decode(block));
  EXPECT_EQ(11, request->getCode());
  // Header fields are read as strings by the test, numbers included, so queue id 2 is compared
  // with "2".
  return request->getParsedJson()["extFields"];
}

TEST_F(PullAPIWrapperTest, RequestGoesToTheSuggestedBrokerAndOnlyAMasterCommits) {
  struct Case {
    const char* name;
    bool withSlave;
    int suggested;
    bool expectSlave;
  };
  const Case cases[] = {
      {"queue never seen: master", true, 0, false},
      {"slave suggested: slave, without the commit bit", true, 1, true},
      {"slave suggested but unknown: master, commit bit kept", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each row, so that frames received in an earlier round cannot be counted in
    // this one.
    test::TestSocketServer master;
    test::TestSocketServer slave;
    MQClientFactory::BrokerAddrMap addrs = {{0, master.address()}};
    // In the last row the suggestion is 1 but no address is registered under that id, which forces
    // the fallback to the master.
    if (c.withSlave) addrs[1] = slave.address();
    factory.addBrokerToAddrMap("broker-a", addrs);
    wrapper.updatePullFromWhichNode(mq, c.suggested);

    const int sysFlag = PullSysFlag::buildSysFlag(true, false, true, false);
    // Nobody answers: the synchronous pull gives up after its time-out with no result.
    std::unique_ptr<PullResult> result(wrapper.pullKernelImpl(mq, "A||B", 42, 57, 32, sysFlag, 56, 15000, 300,
                                                              COMMUNICATION_MODE_SYNC, nullptr, credentials));
    EXPECT_TRUE(result == nullptr);

    test::TestSocketServer& chosen = c.expectSlave ? slave : master;
    test::TestSocketServer& idle = c.expectSlave ? master : slave;
    // The frame arrives on another thread, so the test waits for it before looking at the idle
    // server. The assertion ends the test on failure because the first frame is read right after.
    ASSERT_TRUE(chosen.waitForFrames(1, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(idle.frames().empty());
    Json::Value header = pullHeaderOf(chosen.frames()[0]);
    EXPECT_EQ("G", header["consumerGroup"].asString());
    EXPECT_EQ("T", header["topic"].asString());
    EXPECT_EQ("2", header["queueId"].asString());
    EXPECT_EQ("57", header["queueOffset"].asString());
    EXPECT_EQ("32", header["maxMsgNums"].asString());
    // A slave must not record consumer progress, so its request has the commit bit cleared; the
    // master gets the flags exactly as passed in.
    EXPECT_EQ(std::to_string(c.expectSlave ? PullSysFlag::clearCommitOffsetFlag(sysFlag) : sysFlag),
              header["sysFlag"].asString());
    // The offset itself is sent to a slave as well; only the flag tells the broker whether to
    // commit it.
    EXPECT_EQ("56", header["commitOffset"].asString());
    EXPECT_EQ("15000", header["suspendTimeoutMillis"].asString());
    EXPECT_EQ("A||B", header["subscription"].asString());
    EXPECT_EQ("42", header["subVersion"].asString());
    // Removes the slave's address, which the second row registered, so that the third row really
    // runs without one.
    factory.clearBrokerAddrMap();
  }
}

TEST_F(PullAPIWrapperTest, UnknownBrokerAndMissingAsyncContextSendNothing) {
  try {
    // No address has been registered yet, so the call has to fail on the broker lookup, before
    // there is anywhere to send to.
    wrapper.pullKernelImpl(mq, "*", 1, 0, 32, 0, 0, 15000, 300, COMMUNICATION_MODE_SYNC, nullptr, credentials);
    FAIL() << "no address for broker-a";
  } catch (const MQClientException& e) {
    EXPECT_EQ("The broker not exist", messageText(e));
  }

  test::TestSocketServer master;
  // With the broker now known, the missing context is the only thing left that can stop the
  // asynchronous pull.
  factory.addBrokerToAddrMap("broker-a", {{0, master.address()}});
  struct NoCallback : PullCallback {
    void onSuccess(MQMessageQueue&, PullResult&, bool) override {}
    void onException(MQException&) override {}
  } callback;
  // Without its context the completion could not filter, and the queue's pulls would stop.
  EXPECT_THROW(wrapper.pullKernelImpl(mq, "*", 1, 0, 32, 0, 0, 15000, 300, COMMUNICATION_MODE_ASYNC, &callback,
                                      credentials, nullptr),
               MQClientException);
  // Proving that nothing was sent means waiting out the full 200 milliseconds; a frame sent by
  // mistake might arrive late.
  EXPECT_FALSE(master.waitForFrames(1, std::chrono::milliseconds(200)));
}

// What a pull callback saw of one asynchronous completion.
struct PullOutcome : PullCallback {
  // Outcomes are appended rather than overwritten, so a callback that fires twice for one
  // completion shows up in the size.
  void onSuccess(MQMessageQueue&, PullResult& result, bool) override { results.push_back(result); }
  void onException(MQException& e) override { errors.push_back(messageText(e)); }
  std::vector<PullResult> results;
  std::vector<std::string> errors;
};

// Builds the command a broker's answer would become. The 9 is the same request number the test
// gives its future, and an empty body is left unset rather than attached with length zero.
RemotingCommand* pullResponse(int code, const std::string& body, int64_t next) {
  PullMessageResponseHeader* header = new PullMessageResponseHeader();
  header->nextBeginOffset = next;
  header->maxOffset = next;
  RemotingCommand* response = new RemotingCommand(code, "JAVA", 63, 9, RemotingCommand::RPC_TYPE_RESPONSE, "", header);
  if (!body.empty()) response->SetBody(body.data(), static_cast<int>(body.size()));
  return response;
}

// Stands for a processor that fails with something other than an MQException.
struct ThrowingProcessor : PullResultProcessor {
  PullResult processPullResult(const MQMessageQueue&, PullResult*, SubscriptionData*) override {
    throw std::runtime_error("out of luck");
  }
};

TEST_F(PullAPIWrapperTest, AsyncCompletionFiltersThroughThePullWrapperOrReportsAnError) {
  ThrowingProcessor throwing;
  struct Case {
    const char* name;
    // The context takes the processor through its interface, so the real wrapper and the throwing
    // stub can go through the same completion code.
    PullResultProcessor* processor;
    std::string body;
    std::vector<int64_t> kept;  // of a success
    // Null means the row expects exactly one success and no error; a text means exactly one error
    // and no success.
    const char* error;          // or the one error
  };
  const Case cases[] = {
      {"filtered batch", &wrapper, batch({at(0, "A"), at(1, "B"), at(2, "A")}), {0, 2}, nullptr},
      {"malformed batch", &wrapper, storedRecord(at(0, "A")).substr(0, 50), {}, nullptr},
      // Not only MQExceptions: anything else would end the queue's pulls without a word.
      {"processor failing otherwise", &throwing, batch({at(0, "A")}), {}, "pullResult error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionData onlyA("T", "A");
    onlyA.putTagsSet("A");
    AsyncPullContext context;
    context.mq = mq;
    context.subscription = onlyA;
    context.pullWrapper = c.processor;
    PullOutcome outcome;
    // The callback wrapper receives pointers to the outcome and the context, so both are locals
    // that stay alive until the completion below has returned.
    PullCallbackWarp wrap(&outcome, factory.getMQClientAPIImpl(), &context);
    ResponseFuture future(11, 9, nullptr, 60000, true, nullptr);
    // The future must be marked as sent and hold its response before the completion runs, since
    // that is what the callback wrapper works from.
    future.setSendRequestOK(true);
    future.setResponse(pullResponse(0, c.body, 3));
    wrap.operationComplete(&future, true);

    if (c.error == nullptr) {
      ASSERT_EQ(1u, outcome.results.size());
      EXPECT_TRUE(outcome.errors.empty());
      EXPECT_EQ(c.kept, offsetsOf(outcome.results[0]));
      // A batch that ends at an undecodable record reaches the callback saying so.
      const bool undecodable = !outcome.results[0].undecodableReason.empty();
      // Only the batch cut to 50 bytes, less than half of its first record, may carry a reason.
      EXPECT_EQ(std::string(c.name) == "malformed batch", undecodable);
      // With its first record unreadable the batch offers no next offset, so -1 is reported;
      // otherwise the 3 from the response header passes through.
      EXPECT_EQ(undecodable ? -1 : 3, outcome.results[0].nextBeginOffset);
    } else {
      EXPECT_TRUE(outcome.results.empty());
      EXPECT_EQ(std::vector<std::string>{c.error}, outcome.errors);
    }
  }
}

}  // namespace
}  // namespace ostrevia
