// A header's one member list serves the JSON writer and the signing-field collector, so
// what is signed is exactly what is sent; these tests hold every header this client sends
// to that, and pin the members of the headers that share a member list.
#include "protocol/CommandHeader.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/RemotingSerializable.h"

namespace ostrevia {
namespace {

// Parse errors are reported with the text, but the test goes on with whatever value was read.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::string errs;
  EXPECT_TRUE(RemotingSerializable::parseJson(text.data(), text.size(), value, errs)) << text;
  return value;
}

// Builds a header of the given type for the requests whose members are just topic and queueId. The
// caller owns the returned object.
template <class Header>
CommandHeader* topicQueue(const char* topic, int queueId) {
  Header* header = new Header();
  header->topic = topic;
  header->queueId = queueId;
  return header;
}

// The text the broker recomputes the signature from: strings as they are, numbers in
// decimal, booleans as 1 or 0.
std::map<std::string, std::string> asSignedText(const Json::Value& encoded) {
  // Turns encoded JSON into the map the signing collector should produce:
  // {"queueId":3,"topic":"T"} becomes queueId "3" and topic "T". What is neither boolean nor
  // string is read as an integer, so a fractional member would lose its fraction.
  std::map<std::string, std::string> text;
  for (auto it = encoded.begin(); it != encoded.end(); ++it) {
    if (it->isBool()) {
      text[it.name()] = it->asBool() ? "1" : "0";
    } else if (it->isString()) {
      text[it.name()] = it->asString();
    } else {
      text[it.name()] = std::to_string(it->asLargestInt());
    }
  }
  return text;
}

// One row of the table: a name for failure messages, a factory and the expected JSON. The factory
// returns a new object on each call, and the caller must take ownership.
struct SentHeader {
  const char* name;
  std::function<CommandHeader*()> make;
  const char* json;  // what Encode writes; "" where the header test file pins it already
};

// Just the headers listed here are held to the signing rule, so a new request header needs a row
// of its own. Fields are given values that differ from each other where possible, which makes
// swapped members visible.
std::vector<SentHeader> sentHeaders() {
  return {
      {"route", [] { return new GetRouteInfoRequestHeader("T1"); }, "{\"topic\":\"T1\"}"},
      {"unregister", [] { return new UnregisterClientRequestHeader("cid", "P", "C"); }, ""},
      {"consumer list",
       [] {
         auto* h = new GetConsumerListByGroupRequestHeader();
         h->consumerGroup = "CG";
         return h;
       },
       "{\"consumerGroup\":\"CG\"}"},
      {"create topic",
       [] {
         auto* h = new CreateTopicRequestHeader();
         h->topic = "T";
         h->defaultTopic = "D";
         h->readQueueNums = 8;
         h->writeQueueNums = 4;
         h->perm = 6;
         h->topicFilterType = "SINGLE_TAG";
         return h;
       },
       ""},
      {"min offset",
       [] { return topicQueue<GetMinOffsetRequestHeader>("T", 3); },
       "{\"queueId\":3,\"topic\":\"T\"}"},
      {"max offset",
       [] { return topicQueue<GetMaxOffsetRequestHeader>("T", -2); },
       "{\"queueId\":-2,\"topic\":\"T\"}"},
      {"earliest store time",
       [] { return topicQueue<GetEarliestMsgStoretimeRequestHeader>("T", 9); },
       "{\"queueId\":9,\"topic\":\"T\"}"},
      {"search offset",
       [] {
         auto* h = new SearchOffsetRequestHeader();
         h->topic = "T";
         h->queueId = 1;
         // The timestamp is encoded as a string while queueId stays a JSON number, and the sign
         // must survive the conversion.
         h->timestamp = -99;
         return h;
       },
       "{\"queueId\":1,\"timestamp\":\"-99\",\"topic\":\"T\"}"},
      {"view message",
       [] {
         auto* h = new ViewMessageRequestHeader();
         // 2 to the power 40 does not fit in 32 bits. The LL suffix is needed, as shifting a
         // 32-bit int that far is undefined.
         h->offset = 1LL << 40;
         return h;
       },
       "{\"offset\":\"1099511627776\"}"},
      {"query consumer offset",
       [] {
         auto* h = new QueryConsumerOffsetRequestHeader();
         h->consumerGroup = "CG";
         h->topic = "T";
         h->queueId = 5;
         return h;
       },
       "{\"consumerGroup\":\"CG\",\"queueId\":5,\"topic\":\"T\"}"},
      {"update consumer offset",
       [] {
         auto* h = new UpdateConsumerOffsetRequestHeader();
         h->consumerGroup = "CG";
         h->topic = "T";
         h->queueId = 5;
         // This is 2^53 + 1, the first positive integer a double cannot hold. Written as a string
         // it stays exact even for a JSON reader that keeps numbers as doubles.
         h->commitOffset = 9007199254740993LL;
         return h;
       },
       "{\"commitOffset\":\"9007199254740993\",\"consumerGroup\":\"CG\",\"queueId\":5,\"topic\":\"T\"}"},
      {"send back",
       [] {
         auto* h = new ConsumerSendMsgBackRequestHeader();
         h->group = "CG";
         h->delayLevel = 2;
         h->offset = 7;
         return h;
       },
       ""},
      {"send",
       [] {
         auto* h = new SendMessageRequestHeader();
         h->producerGroup = "P";
         h->topic = "T";
         h->defaultTopic = "TBW102";
         h->defaultTopicQueueNums = 4;
         h->queueId = 1;
         h->sysFlag = 1;
         h->bornTimestamp = 1700000000123LL;
         h->flag = 3;
         // The octal escapes put control characters 1 and 2 into the text, so the signed value
         // must carry unprintable bytes unchanged, without JSON escaping.
         h->properties = "KEYS\001k\002";
         h->setReconsumeTimes(2);
         return h;
       },
       ""},
      {"pull",
       [] {
         auto* h = new PullMessageRequestHeader();
         h->consumerGroup = "CG";
         h->topic = "T";
         h->queueId = 2;
         h->maxMsgNums = 32;
         h->sysFlag = 6;
         h->subscription = "a || b";
         h->queueOffset = 100;
         // A negative offset has to appear with its sign in both the encoded and the signed form.
         h->commitOffset = -1;
         h->suspendTimeoutMillis = 15000;
         h->subVersion = 5;
         return h;
       },
       ""},
      {"running info",
       [] {
         auto* h = new GetConsumerRunningInfoRequestHeader();
         h->setConsumerGroup("CG");
         h->setClientId("c");
         // The one boolean set explicitly in this table; it has to be signed as "1", not as
         // "true".
         h->setJstackEnable(true);
         return h;
       },
       ""},
  };
}

TEST(CommandHeaderFieldsTest, SignedFieldsAreExactlyTheEncodedMembersAsText) {
  for (const SentHeader& sent : sentHeaders()) {
    SCOPED_TRACE(sent.name);
    std::unique_ptr<CommandHeader> header(sent.make());
    Json::Value encoded(Json::objectValue);
    header->Encode(encoded);
    // An empty json column skips just the exact comparison; the signing check below still runs for
    // that header.
    if (*sent.json != '\0') {
      // Both sides are compared as JSON values, so the order of members in the expected text does
      // not matter.
      EXPECT_EQ(parse(sent.json), encoded) << encoded.toStyledString();
    }
    // If a header wrote nothing, two empty maps would compare equal and the signing check would
    // prove nothing.
    ASSERT_FALSE(encoded.empty());

    std::map<std::string, std::string> declared;
    header->SetDeclaredFieldOfCommandHeader(declared);
    // Whole maps are compared, so a member that is sent but not signed fails the test just as one
    // that is signed but not sent.
    EXPECT_EQ(asSignedText(encoded), declared);
  }
}

// Offsets and timestamps in the headers that share one "offset" member decode alike, and
// each still types as its own class.
TEST(CommandHeaderFieldsTest, SharedOffsetMemberDecodesForEachResponse) {
  // Decoding starts from string values, including a negative offset, and the collected field must
  // give the same text back.
  Json::Value ext(Json::objectValue);
  ext["offset"] = "-42";
  ext["queueId"] = "7";  // not a member of these headers: ignored
  // Each Decode is a static function returning a new header through the base type, so one table
  // can hold the four of them. The unique_ptr in the loop takes over the object.
  const struct {
    const char* name;
    CommandHeader* (*decode)(const Json::Value&);
  } cases[] = {
      {"query consumer offset", &QueryConsumerOffsetResponseHeader::Decode},
      {"search offset", &SearchOffsetResponseHeader::Decode},
      {"max offset", &GetMaxOffsetResponseHeader::Decode},
      {"min offset", &GetMinOffsetResponseHeader::Decode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CommandHeader> header(c.decode(ext));
    std::map<std::string, std::string> declared;
    header->SetDeclaredFieldOfCommandHeader(declared);
    // An exact match with a single entry shows that the offset was read and that queueId was left
    // out.
    EXPECT_EQ((std::map<std::string, std::string>{{"offset", "-42"}}), declared);
    // A response header writes nothing into a request.
    Json::Value written(Json::objectValue);
    // Unlike the request headers above, Encode and the signing collector differ here: the offset
    // is declared, but Encode adds no member.
    header->Encode(written);
    EXPECT_TRUE(written.empty());
  }
  // The base pointer hides the type, so dynamic_cast is used to ask for it. If the two names were
  // aliases of one class, the second cast would succeed and the test would fail.
  std::unique_ptr<CommandHeader> max(GetMaxOffsetResponseHeader::Decode(ext));
  EXPECT_NE(nullptr, dynamic_cast<GetMaxOffsetResponseHeader*>(max.get()));
  EXPECT_EQ(nullptr, dynamic_cast<GetMinOffsetResponseHeader*>(max.get()));
}

}  // namespace
}  // namespace ostrevia
