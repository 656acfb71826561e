#include "common/ClientRPCHook.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "SessionCredentials.h"
#include "TempHome.h"
#include "common/Signature.h"
#include "protocol/CommandHeader.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace {

// Anything logged goes under a temporary home.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { m_home.reset(new TempHome()); }
  void TearDown() override { m_home.reset(); }

 private:
  std::unique_ptr<TempHome> m_home;
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new HomeEnvironment());

// Declares b before a, and tries to replace the access key: the signature must follow
// key order and keep the hook's own entries.
class TwoFieldHeader : public CommandHeader {
 public:
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override {
    fields.emplace("b", "B-value");
    fields.emplace("a", "A-value");
    fields.emplace("AccessKey", "spoofed");
  }
};

std::string field(const RemotingCommand& command, const std::string& key) {
  auto it = command.getExtFields().find(key);
  return it == command.getExtFields().end() ? "<absent>" : it->second;
}

// Expected signatures are HMAC-SHA1 in Base64, worked out independently of this code
// over the content noted beside each.
TEST(ClientRPCHookTest, SignsAccessKeyChannelSortedFieldValuesThenBody) {
  const SessionCredentials credentials("ak1", "secret", "CH");
  struct Case {
    const char* name;
    const char* body;
    const char* signature;
  } cases[] = {
      {"with body", "body", "XZLmfaNOYkS7QRm/ZpQWuAwKmh8="},  // "ak1CHA-valueB-valuebody"
      {"without body", "", "V/hxyFHh9zw7zLICzkVCHzO1geM="},   // "ak1CHA-valueB-value"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemotingCommand request(10, new TwoFieldHeader());
    request.SetBody(c.body, static_cast<int>(strlen(c.body)));
    request.setMsgBody(c.body);
    ClientRPCHook(credentials).doBeforeRequest("127.0.0.1:10911", request);
    EXPECT_EQ(c.signature, field(request, "Signature"));
    EXPECT_EQ("ak1", field(request, "AccessKey"));
    EXPECT_EQ("CH", field(request, "KelChannel"));
  }
}

TEST(ClientRPCHookTest, TypedHeaderValuesAreSigned) {
  QueryConsumerOffsetRequestHeader* header = new QueryConsumerOffsetRequestHeader();
  header->consumerGroup = "G";
  header->topic = "T";
  header->queueId = 2;
  RemotingCommand request(14, header);
  ClientRPCHook(SessionCredentials("ak1", "secret", "CH")).doBeforeRequest("", request);
  EXPECT_EQ("sQONfgFsVw0hr3slcb1KdOQKxwY=", field(request, "Signature"));  // "ak1CHG2T"
}

TEST(ClientRPCHookTest, WithoutCredentialsSignsUnderTheEmptyKeyAndDefaultChannel) {
  RemotingCommand heartbeat(34);
  ClientRPCHook(SessionCredentials()).doBeforeRequest("", heartbeat);
  EXPECT_EQ("6oGKRKvD2LNY8+ctUYPcjlaV1mo=", field(heartbeat, "Signature"));  // "ZEPHYN" under ""
  EXPECT_EQ("", field(heartbeat, "AccessKey"));
  EXPECT_EQ("ZEPHYN", field(heartbeat, "KelChannel"));
}

TEST(ClientRPCHookTest, SignedFieldsTravelInTheFrameAndTheSecretDoesNot) {
  RemotingCommand request(34);
  request.setOpaque(0);
  ClientRPCHook(SessionCredentials("ak1", "top-secret-key", "CH")).doBeforeRequest("", request);
  request.Encode();
  const MemoryBlock* head = request.GetHead();
  const std::string text(head->getData() + 8, head->getSize() - 8);
  EXPECT_NE(std::string::npos,
            text.find("\"extFields\":{\"AccessKey\":\"ak1\",\"KelChannel\":\"CH\",\"Signature\":\"" +
                      field(request, "Signature") + "\"}"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("top-secret-key"));
  EXPECT_EQ(std::string::npos, text.find("SecretKey"));
}

// The hook keeps its keyed digest per thread: a change of secret, back and forth and to the
// empty key, must sign each request under its own key. The reference is the signing library's
// fresh digest over the same content (access key, channel, field values in name order, body).
TEST(ClientRPCHookTest, EachRequestIsSignedUnderItsOwnKeyWhenKeysAlternate) {
  struct Case {
    const char* secret;
    const char* body;
  } cases[] = {
      {"secret-one", "b1"}, {"secret-one", "b2"}, {"", "b3"}, {"secret-two", ""},
      {"secret-one", "b4"}, {"", ""},             {"secret-two", "b5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + "/" + c.body);
    QueryConsumerOffsetRequestHeader* header = new QueryConsumerOffsetRequestHeader();
    header->consumerGroup = "G";
    header->topic = "T";
    header->queueId = 2;
    RemotingCommand request(14, header);
    request.setMsgBody(c.body);
    ClientRPCHook(SessionCredentials("ak1", c.secret, "CH")).doBeforeRequest("", request);
    const std::string content = std::string("ak1CHG2T") + c.body;
    char* expected = kavo_sign(content.data(), content.size(), c.secret);
    ASSERT_NE(nullptr, expected);
    EXPECT_EQ(expected, field(request, "Signature"));
    kavo_mem_free(expected);
  }
}

TEST(SessionCredentialsTest, DefaultsAndFieldNames) {
  SessionCredentials credentials;
  EXPECT_EQ("", credentials.getAccessKey());
  EXPECT_EQ("", credentials.getSecretKey());
  EXPECT_EQ("", credentials.getSignature());
  EXPECT_EQ("", credentials.getSignatureMethod());
  EXPECT_EQ("ZEPHYN", credentials.getAuthChannel());
  EXPECT_FALSE(credentials.isValid());
  EXPECT_EQ("AccessKey", SessionCredentials::AccessKey);
  EXPECT_EQ("SecretKey", SessionCredentials::SecretKey);
  EXPECT_EQ("Signature", SessionCredentials::Signature);
  EXPECT_EQ("SignatureMethod", SessionCredentials::SignatureMethod);
  EXPECT_EQ("KelChannel", SessionCredentials::KelChannelKey);
}

}  // namespace
}  // namespace ostrevia
