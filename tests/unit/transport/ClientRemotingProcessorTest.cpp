// The broker-request processor against recording consumer operations: which requests reach
// which operation, what is answered (and signed) and what is dropped without an answer.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/MemoryBlock.h"
#include "common/Signature.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/RemotingCommand.h"
#include "protocol/ResetOffsetBody.h"
#include "transport/ClientRemotingProcessor.h"
#include "transport/ConsumerGroupOperations.h"

namespace ostrevia {
namespace {

// The one group RecordingOperations claims to run. Its running-info and credential lookups refuse
// any other name, while rebalance and reset record whatever group they are given.
const std::string GROUP = "GroupRunHere";

// Takes the place of the consumer side: the processor calls in, and the tests read what was
// recorded. Nothing here is locked, so it suits only calls made on the test's own thread, as the
// fixture does.
class RecordingOperations : public ConsumerGroupOperations {
 public:
  struct Reset {
    std::string group;
    std::string topic;
    std::map<MQMessageQueue, int64_t> offsets;
  };

  void requestRebalance(const std::string& group) override {
    // The throw comes before the recording, so a failing call leaves no entry behind. The reset
    // and running-info operations follow the same order.
    if (throwFromEveryCall) throw std::runtime_error("consumer gone");
    rebalanced.push_back(group);
  }
  void requestResetOffset(const std::string& group, const std::string& topic,
                          const std::map<MQMessageQueue, int64_t>& offsets) override {
    if (throwFromEveryCall) throw std::runtime_error("consumer gone");
    resets.push_back(Reset{group, topic, offsets});
  }
  ConsumerRunningInfo* consumerRunningInfo(const std::string& group) override {
    if (throwFromEveryCall) throw std::runtime_error("consumer gone");
    // A null result is how a group that is not run here is reported; the refusal test depends on
    // it with "OtherGroup".
    if (group != GROUP) return nullptr;
    // Each call allocates a new object and keeps no pointer to it, so deleting it is up to the
    // caller.
    ConsumerRunningInfo* info = new ConsumerRunningInfo();
    info->setProperty(ConsumerRunningInfo::PROP_CONSUME_TYPE, "CONSUME_PASSIVELY");
    return info;
  }
  bool getSessionCredentialFromConsumer(const std::string& group, SessionCredentials& out) override {
    // On false the out parameter stays as the caller passed it, so the caller goes on with its own
    // credentials.
    if (group != GROUP) return false;
    out = SessionCredentials("groupAccessKey", "groupSecretKey", "groupChannel");
    return true;
  }

  // Makes the rebalance, reset and running-info operations throw. The credential lookup does not
  // consult it.
  bool throwFromEveryCall = false;
  std::vector<std::string> rebalanced;
  std::vector<Reset> resets;
};

// A request as a broker's frame decodes: header length, JSON header, body.
std::unique_ptr<RemotingCommand> brokerRequest(int code, const std::string& extFields, const std::string& body = "",
                                               int flag = 0) {
  // The extFields text is pasted in as it stands, so it must be a complete JSON object. An empty
  // string leaves the member out altogether, which is how the "without header" cases are built.
  // Version 317 and opaque 4711 are the same in every request, and the answer tests look for them
  // again.
  std::string header = "{\"code\":" + std::to_string(code) +
                       ",\"language\":\"JAVA\",\"version\":317,\"opaque\":4711,\"flag\":" + std::to_string(flag) +
                       ",\"remark\":\"from broker\"" + (extFields.empty() ? "" : ",\"extFields\":" + extFields) +
                       "}";
  std::string bytes;
  const uint32_t length = static_cast<uint32_t>(header.size());
  // Writes the length with the highest byte first: a header of 300 characters (0x12C) gives the
  // bytes 00 00 01 2C. It counts the JSON header only, neither these four bytes nor the body, so
  // the decoder can tell where the body begins.
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(length >> shift));
  bytes += header + body;
  return std::unique_ptr<RemotingCommand>(RemotingCommand::Decode(MemoryBlock(bytes.data(), bytes.size())));
}

// What the broker reads of an answer, after the remoting client marked it as a response.
std::unique_ptr<RemotingCommand> asReceived(RemotingCommand& answer) {
  // The mark has to be set before Encode, because the flag travels inside the encoded header and
  // would otherwise be missing from what is decoded below.
  answer.markResponseType();
  answer.Encode();
  // Skips the first four bytes of the encoded head, so that the rest starts with the header
  // length, the same layout brokerRequest hands to Decode.
  std::string bytes(answer.GetHead()->getData() + 4, answer.GetHead()->getSize() - 4);
  if (answer.GetBody()->getSize() > 0) bytes.append(answer.GetBody()->getData(), answer.GetBody()->getSize());
  return std::unique_ptr<RemotingCommand>(RemotingCommand::Decode(MemoryBlock(bytes.data(), bytes.size())));
}

// Passes the size explicitly, so a body with zero bytes in it is not cut short. An empty body
// gives an empty string without its data pointer being read.
std::string bodyOf(const RemotingCommand& command) {
  const MemoryBlock* body = command.GetBody();
  return body->getSize() > 0 ? std::string(body->getData(), body->getSize()) : std::string();
}

// The signature is copied into a string before the buffer goes back through kavo_mem_free, so the
// result stays valid after the release. A null signature becomes an empty string.
std::string expectedSignature(const std::string& content, const std::string& secretKey) {
  char* signature = kavo_sign(content.data(), content.size(), secretKey.c_str());
  std::string out = signature == nullptr ? "" : signature;
  kavo_mem_free(signature);
  return out;
}

// Each test gets a new fixture, so recorded calls never carry over from one test to the next. The
// operations are declared before the processor, which holds their address, and are therefore
// destroyed after it.
class ClientRemotingProcessorTest : public ::testing::Test {
 protected:
  // Takes ownership of the answer but not of the request, which stays with the test's own pointer.
  std::unique_ptr<RemotingCommand> process(RemotingCommand* request) {
    return std::unique_ptr<RemotingCommand>(processor.processRequest("127.0.0.1:10911", request));
  }

  RecordingOperations operations;
  ClientRemotingProcessor processor{&operations};
};

TEST_F(ClientRemotingProcessorTest, MemberChangeRebalancesTheNamedGroupWithoutAnswer) {
  auto request = brokerRequest(40, "{\"consumerGroup\":\"" + GROUP + "\"}");
  EXPECT_EQ(nullptr, process(request.get()));
  EXPECT_EQ(std::vector<std::string>{GROUP}, operations.rebalanced);
}

TEST_F(ClientRemotingProcessorTest, ResetHandsTheDecodedTableOverAndAnswersNothing) {
  const std::string header = "{\"topic\":\"TopicR\",\"group\":\"" + GROUP + "\",\"timestamp\":\"0\",\"isForce\":\"1\"}";
  // Offset 6000000000 does not fit in 32 bits, so it would come back changed if the decoding
  // narrowed it anywhere. Queue 0 is listed twice, first with 5 and then with 9, to settle which
  // element counts.
  const std::string body =
      "{\"offsetTable\":[{\"brokerName\":\"broker-a\",\"queueId\":0,\"topic\":\"TopicR\",\"offset\":5},"
      "{\"brokerName\":\"broker-a\",\"queueId\":1,\"topic\":\"TopicR\",\"offset\":6000000000},"
      "{\"brokerName\":\"broker-a\",\"queueId\":0,\"topic\":\"TopicR\",\"offset\":9}]}";
  auto request = brokerRequest(220, header, body);
  EXPECT_EQ(nullptr, process(request.get()));

  ASSERT_EQ(1u, operations.resets.size());
  EXPECT_EQ(GROUP, operations.resets[0].group);
  EXPECT_EQ("TopicR", operations.resets[0].topic);
  const std::map<MQMessageQueue, int64_t> expected = {
      {MQMessageQueue("TopicR", "broker-a", 0), 9},  // the later element for queue 0 wins
      {MQMessageQueue("TopicR", "broker-a", 1), 6000000000LL}};
  EXPECT_EQ(expected, operations.resets[0].offsets);
}

TEST_F(ClientRemotingProcessorTest, MalformedRequestsReachNoOperationAndGetNoAnswer) {
  const std::string resetHeader = "{\"topic\":\"TopicR\",\"group\":\"" + GROUP + "\",\"timestamp\":\"0\"}";
  // The fields of one table entry without braces and without an offset, so that each case can add
  // a missing, textual, fractional or valid offset of its own.
  const std::string entry = "\"brokerName\":\"broker-a\",\"queueId\":0,\"topic\":\"TopicR\"";
  // Each row breaks one thing. In the entry that is no object, a valid element comes before the
  // stray 7; since no reset may be recorded, one bad element has to void the whole table and not
  // just itself.
  const struct Case {
    const char* name;
    int code;
    std::string extFields;
    std::string body;
  } cases[] = {
      {"member change without header", 40, "", ""},
      {"reset without header", 220, "", "{\"offsetTable\":[{" + entry + ",\"offset\":1}]}"},
      {"reset with a timestamp that is no number", 220,
       "{\"topic\":\"TopicR\",\"group\":\"" + GROUP + "\",\"timestamp\":\"soon\"}",
       "{\"offsetTable\":[{" + entry + ",\"offset\":1}]}"},
      {"reset with an empty body", 220, resetHeader, ""},
      {"reset body that is no JSON", 220, resetHeader, "{\"offsetTable\":[{"},
      {"reset body that is an array", 220, resetHeader, "[1,2]"},
      {"reset body without offsetTable", 220, resetHeader, "{\"offsets\":[]}"},
      {"reset body whose offsetTable is no array", 220, resetHeader, "{\"offsetTable\":{}}"},
      {"reset entry without offset", 220, resetHeader, "{\"offsetTable\":[{" + entry + "}]}"},
      {"reset entry with a text offset", 220, resetHeader, "{\"offsetTable\":[{" + entry + ",\"offset\":\"1\"}]}"},
      {"reset entry with a fractional offset", 220, resetHeader,
       "{\"offsetTable\":[{" + entry + ",\"offset\":1.5}]}"},
      {"reset entry that is no object", 220, resetHeader, "{\"offsetTable\":[{" + entry + ",\"offset\":1},7]}"},
      {"running info without header", 307, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = brokerRequest(c.code, c.extFields, c.body);
    // Shows that the frame itself decoded, so the missing answer below is the processor's decision
    // and not the result of a null request.
    ASSERT_NE(nullptr, request);
    EXPECT_EQ(nullptr, process(request.get()));
  }
  EXPECT_TRUE(operations.rebalanced.empty());
  EXPECT_TRUE(operations.resets.empty());
}

TEST_F(ClientRemotingProcessorTest, RunningInfoIsAnsweredSignedWithTheGroupsCredentials) {
  auto request = brokerRequest(307, "{\"consumerGroup\":\"" + GROUP + "\",\"clientId\":\"c1\",\"jstackEnable\":\"1\"}");
  std::unique_ptr<RemotingCommand> answer = process(request.get());
  ASSERT_NE(nullptr, answer);
  EXPECT_EQ(4711, answer->getOpaque());

  std::unique_ptr<RemotingCommand> received = asReceived(*answer);
  ASSERT_NE(nullptr, received);
  EXPECT_EQ(0, received->getCode());
  EXPECT_EQ("CPP", received->getLanguage());
  EXPECT_EQ(317, received->getVersion());
  EXPECT_EQ(4711, received->getOpaque());
  EXPECT_TRUE(received->isResponseType());
  // The expected body is built by encoding an equal object, with the same single property the
  // recording operation sets, so the comparison does not depend on the layout of the encoded text.
  ConsumerRunningInfo info;
  info.setProperty(ConsumerRunningInfo::PROP_CONSUME_TYPE, "CONSUME_PASSIVELY");
  EXPECT_EQ(info.encode(), bodyOf(*received));

  const Json::Value& ext = received->getParsedJson()["extFields"];
  EXPECT_EQ("groupAccessKey", ext["AccessKey"].asString());
  EXPECT_EQ("groupChannel", ext["KelChannel"].asString());
  // The signed content is the access key, the channel and then the body, joined without
  // separators. The secret key only serves as the signing key and is not part of the content.
  EXPECT_EQ(expectedSignature("groupAccessKey" + std::string("groupChannel") + info.encode(), "groupSecretKey"),
            ext["Signature"].asString());
}

TEST_F(ClientRemotingProcessorTest, RunningInfoOfAGroupNotRunHereIsRefusedWithTheRequestsOpaque) {
  auto request = brokerRequest(307, "{\"consumerGroup\":\"OtherGroup\",\"clientId\":\"c1\",\"jstackEnable\":\"0\"}");
  std::unique_ptr<RemotingCommand> answer = process(request.get());
  ASSERT_NE(nullptr, answer);
  std::unique_ptr<RemotingCommand> received = asReceived(*answer);
  ASSERT_NE(nullptr, received);
  // Unlike a malformed request, a well-formed one for an unknown group does get an answer: a
  // non-zero code, a remark and no body.
  EXPECT_EQ(1, received->getCode());
  EXPECT_EQ("The Consumer Group not exist in this consumer", received->getRemark());
  EXPECT_EQ(4711, received->getOpaque());
  EXPECT_EQ("", bodyOf(*received));
  // Without the group's credentials the answer is still signed, under the empty key.
  const Json::Value& ext = received->getParsedJson()["extFields"];
  EXPECT_EQ("", ext["AccessKey"].asString());
  EXPECT_EQ("ZEPHYN", ext["KelChannel"].asString());
  EXPECT_EQ(expectedSignature("ZEPHYN", ""), ext["Signature"].asString());
}

TEST_F(ClientRemotingProcessorTest, CodesWithoutHandlerGetNoAnswerEvenWhenNotOneWay) {
  // 39 and 221 lie right next to the handled codes 40 and 220, so a handler chosen by a range
  // instead of an exact code would show up here.
  for (int code : {39, 221, 309}) {
    SCOPED_TRACE(code);
    auto request = brokerRequest(code, "{\"consumerGroup\":\"" + GROUP + "\"}", "{}");
    // The flag is 0 by default in brokerRequest, so the broker would be waiting for a reply; the
    // processor still returns null.
    EXPECT_FALSE(request->isOnewayRPC());
    EXPECT_EQ(nullptr, process(request.get()));
  }
  EXPECT_TRUE(operations.rebalanced.empty());
  EXPECT_TRUE(operations.resets.empty());
}

TEST_F(ClientRemotingProcessorTest, AnOperationThatThrowsIsLoggedNotPassedToTheNetworkThread) {
  operations.throwFromEveryCall = true;
  const std::string body = "{\"offsetTable\":[{\"brokerName\":\"b\",\"queueId\":0,\"topic\":\"T\",\"offset\":1}]}";
  // One request for each of the three operations that can throw, so each handler has to contain
  // the exception by itself.
  std::unique_ptr<RemotingCommand> requests[] = {
      brokerRequest(40, "{\"consumerGroup\":\"" + GROUP + "\"}"),
      brokerRequest(220, "{\"topic\":\"T\",\"group\":\"" + GROUP + "\"}", body),
      brokerRequest(307, "{\"consumerGroup\":\"" + GROUP + "\"}"),
  };
  for (auto& request : requests) {
    SCOPED_TRACE(request->getCode());
    // Declared outside the macro so that the result can still be checked after the call.
    std::unique_ptr<RemotingCommand> answer;
    EXPECT_NO_THROW(answer = process(request.get()));
    EXPECT_EQ(nullptr, answer);
  }
}

}  // namespace
}  // namespace ostrevia
