/*
 * Exercises command headers in both directions: typed request headers are encoded to JSON or
 * declared as text fields, and received extFields are turned into typed response headers. The
 * decoding tests build a framed command with received(), call SetExtHeader with a numeric code,
 * then inspect the header through typed() or its declared fields. JSON members are compared by
 * type as well as value, since some numbers travel as quoted text and others as bare numbers.
 * Failed decodes are also observed through log files, which go to a temporary home shared by the
 * whole process and must exist before loggedText() runs.
 */
#include "protocol/CommandHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>

#include "MQClientException.h"
#include "TempHome.h"
#include "common/MemoryBlock.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace {

// Decoders log; keep their lines out of the real home and readable by the tests.
TempHome* g_home = nullptr;

// Ties the temporary home to the whole test run rather than to one test, so log files gather
// across tests. Tests that look at the log therefore have to compare counts before and after a
// step, not absolute numbers.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_home = new TempHome(); }
  void TearDown() override {
    delete g_home;
    g_home = nullptr;
  }
};

// Registration happens during static initialisation, before the tests run, so SetUp fills g_home
// ahead of the first test. GoogleTest takes ownership of the environment object, so nothing here
// may delete it.
const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new HomeEnvironment());

// Everything this process has logged so far.
std::string loggedText() {
  const std::string dir = g_home->file("logs/ostrevia-cpp");
  std::string text;
  // A directory that can't be opened yields empty text rather than a failure, so a count taken
  // before anything has been logged is simply 0.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      // Skips "." and ".." along with hidden files. The remaining entries are concatenated in
      // directory order, which is unspecified, so callers may count lines but not rely on their
      // sequence across files.
      if (entry->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + entry->d_name);
      std::stringstream content;
      content << in.rdbuf();
      text += content.str();
    }
    closedir(d);
  }
  return text;
}

// Each search resumes one character after the previous match began, so overlapping matches count
// too: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errs;
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can't be used in a function
  // that returns a value. On bad text the failure is recorded with the text, and the caller still
  // receives whatever was parsed.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errs)) << text;
  return value;
}

// A received command whose header carries the given "extFields" text.
std::unique_ptr<RemotingCommand> received(const std::string& extFields) {
  // The extFields text is pasted in verbatim, so callers can supply null, an array or a bare
  // number as well as an object. It must still be valid JSON, or the frame as a whole would no
  // longer parse.
  std::string header = "{\"code\":0,\"flag\":1,\"opaque\":3,\"extFields\":" + extFields + "}\n";
  // Four-byte big-endian header length placed before the JSON. Only the low two bytes are filled,
  // so the header must stay under 65536 bytes; a length of 300 (0x012C) gives 00 00 01 2C.
  std::string bytes(4, '\0');
  bytes[3] = static_cast<char>(header.size() & 0xFF);
  bytes[2] = static_cast<char>((header.size() >> 8) & 0xFF);
  bytes += header;
  return std::unique_ptr<RemotingCommand>(RemotingCommand::Decode(MemoryBlock(bytes.data(), bytes.size())));
}

// Returns null, with a failure already recorded, when the command holds no header or one of
// another type. Callers repeat the check with ASSERT_NE, since only that stops the test before the
// pointer is used. The pointer is borrowed from the command and must not be deleted.
template <typename T>
T* typed(RemotingCommand& command) {
  T* header = dynamic_cast<T*>(command.getCommandHeader());
  EXPECT_NE(nullptr, header);
  return header;
}

TEST(CommandHeaderEncodeTest, PullRequestSendsOffsetsAsTextAndCountsAsNumbers) {
  PullMessageRequestHeader header;
  header.consumerGroup = "G";
  header.topic = "T";
  header.queueId = 2;
  header.maxMsgNums = 32;
  header.sysFlag = 6;
  header.subscription = "*";
  header.queueOffset = 100;
  header.commitOffset = -1;
  header.suspendTimeoutMillis = 15000;
  header.subVersion = 1700000000123LL;
  // The command is given a heap copy, separate from the local header used to fill in the members;
  // the test never deletes that copy itself.
  RemotingCommand request(11, new PullMessageRequestHeader(header));
  request.setOpaque(1);
  request.Encode();
  const MemoryBlock* head = request.GetHead();
  // The JSON text starts at byte 8 of the encoded head, so the binary prefix is skipped before
  // searching.
  const std::string text(head->getData() + 8, head->getSize() - 8);

  // Members appear in byte order of their names, so the capitalised keys come first. Those three
  // are present with empty values although the test sets none of them. The offsets, the timeout
  // and subVersion are quoted, while queueId, maxMsgNums and sysFlag are bare numbers; a change of
  // either form breaks this match.
  const std::string expectedExt =
      "\"extFields\":{\"AccessKey\":\"\",\"KelChannel\":\"\",\"Signature\":\"\",\"commitOffset\":\"-1\","
      "\"consumerGroup\":\"G\",\"maxMsgNums\":32,\"queueId\":2,\"queueOffset\":\"100\","
      "\"subVersion\":\"1700000000123\",\"subscription\":\"*\",\"suspendTimeoutMillis\":\"15000\","
      "\"sysFlag\":6,\"topic\":\"T\"}";
  EXPECT_NE(std::string::npos, text.find(expectedExt)) << text;
}

TEST(CommandHeaderEncodeTest, MembersAndJsonTypesPerRequestHeader) {
  SendMessageRequestHeader send;
  send.producerGroup = "P";
  send.topic = "T";
  send.defaultTopic = "TBW102";
  send.defaultTopicQueueNums = 4;
  send.queueId = 1;
  send.sysFlag = 0;
  send.bornTimestamp = 1234567890123LL;
  send.flag = 0;
  send.properties = "TAGS\001a\002";
  // Set to a non-zero value on purpose: the expected JSON below has no such member, so encoding it
  // would fail the comparison.
  send.setReconsumeTimes(3);

  GetConsumerRunningInfoRequestHeader running;
  running.setConsumerGroup("G");
  running.setClientId("10.0.0.1@1");
  running.setJstackEnable(true);

  // The arguments are client, producer group and consumer group in that order. Three distinct
  // values make a swap visible in the expected JSON.
  UnregisterClientRequestHeader unregister("cid", "P", "C");
  UpdateConsumerOffsetRequestHeader update;
  update.consumerGroup = "G";
  update.topic = "T";
  update.queueId = 5;
  update.commitOffset = 77;
  ConsumerSendMsgBackRequestHeader back;
  back.group = "G";
  back.delayLevel = 3;
  back.offset = 88;
  CreateTopicRequestHeader create;
  create.topic = "T";
  create.defaultTopic = "D";
  create.readQueueNums = 8;
  create.writeQueueNums = 8;
  create.perm = 6;
  create.topicFilterType = "SINGLE_TAG";
  SearchOffsetRequestHeader search;
  search.topic = "T";
  search.queueId = 1;
  search.timestamp = 99;
  ViewMessageRequestHeader view;
  view.offset = 12;

  // The cases hold plain pointers to the headers above, so those locals have to outlive the loop.
  struct Case {
    const char* name;
    CommandHeader* header;
    const char* json;
  } cases[] = {
      {"send (reconsumeTimes not sent)", &send,
       "{\"bornTimestamp\":\"1234567890123\",\"defaultTopic\":\"TBW102\",\"defaultTopicQueueNums\":4,"
       "\"flag\":0,\"producerGroup\":\"P\",\"properties\":\"TAGS\\u0001a\\u0002\",\"queueId\":1,"
       "\"sysFlag\":0,\"topic\":\"T\"}"},
      {"running info", &running, "{\"clientId\":\"10.0.0.1@1\",\"consumerGroup\":\"G\",\"jstackEnable\":true}"},
      {"unregister uses clientID", &unregister, "{\"clientID\":\"cid\",\"consumerGroup\":\"C\",\"producerGroup\":\"P\"}"},
      {"update offset", &update, "{\"commitOffset\":\"77\",\"consumerGroup\":\"G\",\"queueId\":5,\"topic\":\"T\"}"},
      {"send back", &back, "{\"delayLevel\":3,\"group\":\"G\",\"offset\":\"88\"}"},
      {"create topic", &create,
       "{\"defaultTopic\":\"D\",\"perm\":6,\"readQueueNums\":8,\"topic\":\"T\",\"topicFilterType\":\"SINGLE_TAG\","
       "\"writeQueueNums\":8}"},
      {"search offset", &search, "{\"queueId\":1,\"timestamp\":\"99\",\"topic\":\"T\"}"},
      {"view message", &view, "{\"offset\":\"12\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value ext(Json::objectValue);
    c.header->Encode(ext);
    // Compare as JSON values: Json::Value equality also compares types ("1" != 1).
    EXPECT_EQ(parse(c.json), ext) << ext.toStyledString();
  }
}

// Declaring fields inserts but doesn't overwrite: "topic" is already "first" and stays so although
// the header says "T". Unset strings and zero numbers are still declared, whereas the reconsume
// count is left out here as it is from the JSON.
TEST(CommandHeaderDeclaredFieldsTest, EveryMemberAsTextAndExistingKeysKept) {
  SendMessageRequestHeader send;
  send.topic = "T";
  send.queueId = -1;
  send.bornTimestamp = -5;
  send.setReconsumeTimes(9);
  std::map<std::string, std::string> fields{{"topic", "first"}};
  send.SetDeclaredFieldOfCommandHeader(fields);
  const std::map<std::string, std::string> expected{
      {"bornTimestamp", "-5"}, {"defaultTopic", ""}, {"defaultTopicQueueNums", "0"}, {"flag", "0"},
      {"producerGroup", ""},   {"properties", ""},   {"queueId", "-1"},             {"sysFlag", "0"},
      {"topic", "first"}};
  EXPECT_EQ(expected, fields);

  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    GetConsumerRunningInfoRequestHeader running;
    running.setConsumerGroup("G");
    running.setClientId("c");
    running.setJstackEnable(enabled);
    std::map<std::string, std::string> declared;
    running.SetDeclaredFieldOfCommandHeader(declared);
    // The flag is declared as "1" or "0", unlike Encode, which writes a JSON boolean.
    const std::map<std::string, std::string> want{
        {"clientId", "c"}, {"consumerGroup", "G"}, {"jstackEnable", enabled ? "1" : "0"}};
    EXPECT_EQ(want, declared);
  }
}

TEST(SetExtHeaderTest, SendResponse) {
  // 9007199254740993 is 2^53 + 1, which a double can't hold. A conversion passing through floating
  // point would give ...992 and fail the check below.
  auto command = received("{\"msgId\":\"0A0000010000\",\"queueId\":\"3\",\"queueOffset\":\"9007199254740993\"}");
  command->SetExtHeader(10);
  auto* header = typed<SendMessageResponseHeader>(*command);
  ASSERT_NE(nullptr, header);
  EXPECT_EQ("0A0000010000", header->msgId);
  EXPECT_EQ(3, header->queueId);
  EXPECT_EQ(9007199254740993LL, header->queueOffset);
}

TEST(SetExtHeaderTest, MembersThatAreNotStringsOrAbsentKeepTheirDefaults) {
  // The same members as JSON numbers instead of strings. They are ignored without an error, so the
  // header still exists but holds an empty msgId and zeros.
  auto command = received("{\"msgId\":5,\"queueId\":3,\"queueOffset\":123}");
  command->SetExtHeader(10);
  auto* header = typed<SendMessageResponseHeader>(*command);
  ASSERT_NE(nullptr, header);
  EXPECT_EQ("", header->msgId);
  EXPECT_EQ(0, header->queueId);
  EXPECT_EQ(0, header->queueOffset);

  // One member is enough for a typed header; the three absent ones read as 0.
  auto pull = received("{\"nextBeginOffset\":\"40\"}");
  pull->SetExtHeader(11);
  auto* pulled = typed<PullMessageResponseHeader>(*pull);
  ASSERT_NE(nullptr, pulled);
  EXPECT_EQ(40, pulled->nextBeginOffset);
  EXPECT_EQ(0, pulled->suggestWhichBrokerId);
  EXPECT_EQ(0, pulled->minOffset);
  EXPECT_EQ(0, pulled->maxOffset);
}

TEST(SetExtHeaderTest, EachCodeTypesItsHeader) {
  struct Case {
    int code;
    const char* ext;
    // The fields expected when the decoded header is declared again. Comparing this map checks
    // several header classes without naming their types, and the result is normalised: "+31" is
    // read as 31 and declared as "31".
    std::map<std::string, std::string> declared;
  } cases[] = {
      {11, "{\"suggestWhichBrokerId\":\"1\",\"nextBeginOffset\":\"2\",\"minOffset\":\"3\",\"maxOffset\":\"-4\"}",
       {{"suggestWhichBrokerId", "1"}, {"nextBeginOffset", "2"}, {"minOffset", "3"}, {"maxOffset", "-4"}}},
      {14, "{\"offset\":\"14\"}", {{"offset", "14"}}},
      {29, "{\"offset\":\"29\"}", {{"offset", "29"}}},
      {30, "{\"offset\":\"30\"}", {{"offset", "30"}}},
      {31, "{\"offset\":\"+31\"}", {{"offset", "31"}}},
      {32, "{\"timestamp\":\"1700000000000\"}", {{"timestamp", "1700000000000"}}},
      {40, "{\"consumerGroup\":\"G\"}", {{"consumerGroup", "G"}}},
      {220, "{\"topic\":\"T\",\"group\":\"G\",\"timestamp\":\"5\",\"isForce\":\"1\"}",
       {{"topic", "T"}, {"group", "G"}, {"timestamp", "5"}, {"isForce", "1"}}},
      {307, "{\"consumerGroup\":\"G\",\"clientId\":\"c\",\"jstackEnable\":\"0\"}",
       {{"consumerGroup", "G"}, {"clientId", "c"}, {"jstackEnable", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto command = received(c.ext);
    command->SetExtHeader(c.code);
    ASSERT_NE(nullptr, command->getCommandHeader());
    std::map<std::string, std::string> declared;
    command->getCommandHeader()->SetDeclaredFieldOfCommandHeader(declared);
    EXPECT_EQ(c.declared, declared);
  }
}

// Only the isForce text differs between the cases. Its absence means false and doesn't prevent the
// other members from being read.
TEST(SetExtHeaderTest, ResetOffsetForceFlag) {
  struct Case {
    const char* ext;
    bool force;
  } cases[] = {
      {"{\"topic\":\"T\",\"group\":\"G\",\"timestamp\":\"7\",\"isForce\":\"0\"}", false},
      {"{\"topic\":\"T\",\"group\":\"G\",\"timestamp\":\"7\",\"isForce\":\"1\"}", true},
      {"{\"topic\":\"T\",\"group\":\"G\",\"timestamp\":\"7\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    auto command = received(c.ext);
    command->SetExtHeader(220);
    auto* header = typed<ResetOffsetRequestHeader>(*command);
    ASSERT_NE(nullptr, header);
    EXPECT_EQ("T", header->getTopic());
    EXPECT_EQ("G", header->getGroup());
    EXPECT_EQ(7, header->getTimeStamp());
    EXPECT_EQ(c.force, header->getForceFlag());
  }
}

TEST(SetExtHeaderTest, RunningInfoAndNotifyAccessors) {
  auto running = received("{\"consumerGroup\":\"G\",\"clientId\":\"c\",\"jstackEnable\":\"1\"}");
  running->SetExtHeader(307);
  auto* info = typed<GetConsumerRunningInfoRequestHeader>(*running);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ("G", info->getConsumerGroup());
  EXPECT_EQ("c", info->getClientId());
  EXPECT_TRUE(info->isJstackEnable());

  auto notify = received("{\"consumerGroup\":\"G2\"}");
  notify->SetExtHeader(40);
  auto* changed = typed<NotifyConsumerIdsChangedRequestHeader>(*notify);
  ASSERT_NE(nullptr, changed);
  EXPECT_EQ("G2", changed->getGroup());
}

TEST(SetExtHeaderTest, CodesOutsideTheTableOrMissingExtFieldsLeaveNoHeader) {
  // Several of these sit right beside a code that does have a header, such as 15 after 14, 39
  // before 40 and 221 after 220. The extFields are valid, so the code alone is the reason no
  // header appears.
  for (int code : {0, 15, 34, 39, 105, 221, 309, -1}) {
    SCOPED_TRACE(code);
    auto command = received("{\"offset\":\"1\"}");
    command->SetExtHeader(code);
    EXPECT_EQ(nullptr, command->getCommandHeader());
  }
  // Each of these is valid JSON, so the frame decodes, but none is an object. Code 14 would
  // otherwise produce a header.
  for (const char* ext : {"null", "[]", "\"text\"", "7"}) {
    SCOPED_TRACE(ext);
    auto command = received(ext);
    command->SetExtHeader(14);
    EXPECT_EQ(nullptr, command->getCommandHeader());
  }
  // A locally built command has no parsed header to type.
  RemotingCommand local(0, "CPP", 63, 1, 1, "", nullptr);
  local.SetExtHeader(10);
  EXPECT_EQ(nullptr, local.getCommandHeader());
}

// Every 64-bit member of every decoder, each with every malformed text: the decoder
// raises MQClientException (not the conversion's own exception) and SetExtHeader keeps
// the command without a typed header.
TEST(SetExtHeaderTest, MalformedSixtyFourBitMembersFailTheirDecoder) {
  // The function pointer lets each decoder be called directly, so the exception itself can be
  // examined; SetExtHeader swallows it and only logs.
  struct Member {
    int code;
    const char* name;
    CommandHeader* (*decode)(const Json::Value&);
  } members[] = {
      {10, "queueOffset", &SendMessageResponseHeader::Decode},
      {11, "suggestWhichBrokerId", &PullMessageResponseHeader::Decode},
      {11, "nextBeginOffset", &PullMessageResponseHeader::Decode},
      {11, "minOffset", &PullMessageResponseHeader::Decode},
      {11, "maxOffset", &PullMessageResponseHeader::Decode},
      {14, "offset", &QueryConsumerOffsetResponseHeader::Decode},
      {29, "offset", &SearchOffsetResponseHeader::Decode},
      {30, "offset", &GetMaxOffsetResponseHeader::Decode},
      {31, "offset", &GetMinOffsetResponseHeader::Decode},
      {32, "timestamp", &GetEarliestMsgStoretimeResponseHeader::Decode},
      {220, "timestamp", &ResetOffsetRequestHeader::Decode},
  };
  // Covers partial numbers such as "12x", surrounding spaces, which lenient conversions would
  // accept, and overflow. 9223372036854775808 is one above the largest 64-bit value and
  // -9223372036854775809 one below the smallest.
  const char* badTexts[] = {"", "abc", "12x", "1.5", " 7", "7 ", "0x10", "--1",
                            "9223372036854775808", "-9223372036854775809", "99999999999999999999"};
  for (const Member& m : members) {
    for (const char* bad : badTexts) {
      SCOPED_TRACE(std::to_string(m.code) + " " + m.name + "=\"" + bad + "\"");
      // Holds only the member under test, so the failure can't come from another one.
      Json::Value ext(Json::objectValue);
      ext[m.name] = bad;
      try {
        // Owns the result so that a decoder which wrongly succeeds doesn't leak its header as
        // well.
        std::unique_ptr<CommandHeader> header(m.decode(ext));
        ADD_FAILURE() << "decoded";
      } catch (const MQClientException& e) {
        EXPECT_EQ(-1, e.GetError());
        EXPECT_STREQ("src/protocol/CommandHeader", e.GetFile());
      } catch (...) {
        ADD_FAILURE() << "not an MQClientException";
      }

      auto command = received(Json::writeString(Json::StreamWriterBuilder(), ext));
      // The log keeps lines from earlier iterations, so the count is taken just before the call.
      // Exactly one more line must follow, and it must already be readable when SetExtHeader
      // returns.
      const size_t before = countOf(loggedText(), "(error):set response head error");
      command->SetExtHeader(m.code);
      EXPECT_EQ(nullptr, command->getCommandHeader());
      EXPECT_EQ(before + 1, countOf(loggedText(), "(error):set response head error"));
    }
  }
}

// The accepted side of the boundary: both extremes decode exactly, and a single leading sign is
// allowed, so "+8" gives 8.
TEST(SetExtHeaderTest, LimitsOfSixtyFourBitMembersDecode) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"0", 0}, {"-1", -1}, {"+8", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json::Value ext(Json::objectValue);
    ext["offset"] = c.text;
    std::unique_ptr<CommandHeader> header(QueryConsumerOffsetResponseHeader::Decode(ext));
    EXPECT_EQ(c.value, static_cast<QueryConsumerOffsetResponseHeader*>(header.get())->offset);
  }
}

TEST(SetExtHeaderTest, ReplacesAHeaderAlreadyHeld) {
  auto command = received("{\"offset\":\"1\"}");
  command->SetExtHeader(14);
  ASSERT_NE(nullptr, command->getCommandHeader());
  command->SetExtHeader(30);
  EXPECT_NE(nullptr, dynamic_cast<GetMaxOffsetResponseHeader*>(command->getCommandHeader()));
  // A code without a header type clears the one already held instead of leaving the header from
  // code 30 in place.
  command->SetExtHeader(0);
  EXPECT_EQ(nullptr, command->getCommandHeader());
}

}  // namespace
}  // namespace ostrevia
