/*
 * Checks how a RemotingCommand is turned into frame bytes and back, and how its request numbers
 * and flags behave. Encode builds a head block (total length, header length, JSON header) and
 * keeps the body in a block of its own; Decode takes the frame without the total length. Request
 * numbers come from a counter shared by the whole process, so tests that need fixed numbers set
 * them on the command or set the counter first. Frames that cannot be read must end in an
 * MQClientException, while odd members inside a readable header fall back to zero or empty.
 */
#include "protocol/RemotingCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "MQClientException.h"
#include "common/MemoryBlock.h"
#include "protocol/CommandHeader.h"

namespace ostrevia {
namespace {

// Reads the data pointer only when there are bytes, so the result does not depend on what an empty
// block points to.
std::string bytesOf(const MemoryBlock* block) {
  return block->getSize() > 0 ? std::string(block->getData(), block->getSize()) : std::string();
}

// The bytes after the total-length field, as the transport hands them over: header
// length, header text, body. The header length is given explicitly so that tests can lie.
MemoryBlock frameWithHeaderLength(uint32_t headerLength, const std::string& header, const std::string& body) {
  std::string bytes;
  // Writes the length in big-endian order, each cast keeping the low eight bits. For 165 the four
  // bytes are 00 00 00 a5.
  bytes.push_back(static_cast<char>(headerLength >> 24));
  bytes.push_back(static_cast<char>(headerLength >> 16));
  bytes.push_back(static_cast<char>(headerLength >> 8));
  bytes.push_back(static_cast<char>(headerLength));
  bytes += header;
  bytes += body;
  return MemoryBlock(bytes.data(), bytes.size());
}

// The honest variant: the length field matches the header text, so whatever follows the header is
// the body.
MemoryBlock frame(const std::string& header, const std::string& body = "") {
  return frameWithHeaderLength(static_cast<uint32_t>(header.size()), header, body);
}

TEST(RemotingCommandEncodeTest, RequestWithTypedHeaderMatchesWireLayout) {
  GetMaxOffsetRequestHeader* header = new GetMaxOffsetRequestHeader();
  header->topic = "T";
  header->queueId = 3;
  RemotingCommand request(30, header);
  // Replaces the number drawn from the process-wide counter, so the expected bytes do not depend
  // on which tests ran before.
  request.setOpaque(7);
  // The added fields share one extFields object with the typed header's queueId and topic, sorted
  // by name whatever the order of the calls. SecretKey must be missing from the expected text.
  request.addExtField("Signature", "sig");
  request.addExtField("AccessKey", "ak");
  request.addExtField("KelChannel", "ch");
  request.addExtField("SecretKey", "must-not-travel");
  request.SetBody("xy", 2);
  request.Encode();

  // 165 bytes of header: total length 4 + 165 + 2 = 171 = 0xab.
  const std::string expected = std::string("\x00\x00\x00\xab\x00\x00\x00\xa5", 8) +
                               "{\"code\":30,\"extFields\":{\"AccessKey\":\"ak\",\"KelChannel\":\"ch\","
                               "\"Signature\":\"sig\",\"queueId\":3,\"topic\":\"T\"},\"flag\":0,"
                               "\"language\":\"CPP\",\"opaque\":7,\"remark\":\"\",\"version\":63}\n";
  // The expected prefix is built with an explicit length of 8, since it starts with a zero byte
  // and would otherwise be cut to nothing. The body's two bytes count towards the total length but
  // are not part of the head.
  EXPECT_EQ(expected, bytesOf(request.GetHead()));
  EXPECT_EQ("xy", bytesOf(request.GetBody()));
}

TEST(RemotingCommandEncodeTest, RequestWithoutHeaderOrBodyStillCarriesSigningFields) {
  RemotingCommand heartbeat(34);
  heartbeat.setOpaque(0);
  heartbeat.Encode();

  // 134 bytes of header, no body: total length 4 + 134 = 138 = 0x8a.
  const std::string expected = std::string("\x00\x00\x00\x8a\x00\x00\x00\x86", 8) +
                               "{\"code\":34,\"extFields\":{\"AccessKey\":\"\",\"KelChannel\":\"\","
                               "\"Signature\":\"\"},\"flag\":0,\"language\":\"CPP\",\"opaque\":0,"
                               "\"remark\":\"\",\"version\":63}\n";
  EXPECT_EQ(expected, bytesOf(heartbeat.GetHead()));
  // GetBody gives an empty block, not null, when no body was set.
  EXPECT_EQ(0, heartbeat.GetBody()->getSize());
}

TEST(RemotingCommandEncodeTest, EncodeRebuildsHeadFromCurrentFields) {
  RemotingCommand request(34);
  // The first Encode leaves a finished head behind, which the second one has to replace and not
  // extend.
  request.Encode();
  const std::string first = bytesOf(request.GetHead());
  request.setRemark("again");
  request.markOnewayRPC();
  request.Encode();
  const std::string second = bytesOf(request.GetHead());
  EXPECT_NE(first, second);
  // The trailing comma makes this match the whole number 2 and not just its first digit.
  EXPECT_NE(std::string::npos, second.find("\"flag\":2,"));
  EXPECT_NE(std::string::npos, second.find("\"remark\":\"again\""));
  // An empty remark found here would mean that header text from the first Encode was still in the
  // head.
  EXPECT_EQ(std::string::npos, second.find("\"remark\":\"\""));
}

TEST(RemotingCommandEncodeTest, TextBytesTravelUnchangedAndControlCharactersEscaped) {
  RemotingCommand request(34);
  // UTF-8 "é", a byte that is not UTF-8, and the property separators 0x01 / 0x02.
  request.setRemark("caf\xc3\xa9 \xff \x01\x02");
  request.Encode();
  const std::string head = bytesOf(request.GetHead());
  EXPECT_NE(std::string::npos, head.find("\"remark\":\"caf\xc3\xa9 \xff \\u0001\\u0002\""));
}

TEST(RemotingCommandEncodeTest, EncodedFrameDecodesToTheSameCommand) {
  PullMessageRequestHeader* header = new PullMessageRequestHeader();
  header->topic = "orders";
  // This is 2^53 + 1. Passing through a double would turn it into 9007199254740992, which the last
  // check of this test would catch.
  header->queueOffset = 9007199254740993LL;  // beyond a double's exact range
  RemotingCommand request(11, header);
  request.setRemark("r\"emark\n");
  request.markOnewayRPC();
  // The length is given because the body starts with a zero byte; taken as a C string it would be
  // empty.
  const std::string body("\x00\x01\xff", 3);
  request.SetBody(body.data(), static_cast<int>(body.size()));
  request.Encode();

  // Drops the four bytes of total length, because Decode expects its input to start at the header
  // length.
  std::string wire = bytesOf(request.GetHead()).substr(4) + bytesOf(request.GetBody());
  std::unique_ptr<RemotingCommand> decoded(RemotingCommand::Decode(MemoryBlock(wire.data(), wire.size())));
  EXPECT_EQ(11, decoded->getCode());
  // Compared with the request's own number, since that came from the shared counter and is not
  // known in advance.
  EXPECT_EQ(request.getOpaque(), decoded->getOpaque());
  EXPECT_EQ(2, decoded->getFlag());
  EXPECT_EQ("CPP", decoded->getLanguage());
  EXPECT_EQ(63, decoded->getVersion());
  EXPECT_EQ("r\"emark\n", decoded->getRemark());
  EXPECT_EQ(body, bytesOf(decoded->GetBody()));
  // jsoncpp's asString renders an integer as its digits too, so the check holds whether the offset
  // was written as a number or as a string.
  EXPECT_EQ("9007199254740993", decoded->getParsedJson()["extFields"]["queueOffset"].asString());
}

// Members are found by name, so their order does not matter, and the extra serializeTypeCurrentRPC
// member does no harm.
TEST(RemotingCommandDecodeTest, ResponseInAnyMemberOrderWithBody) {
  const std::string header =
      "{\"remark\":\"no route\",\"serializeTypeCurrentRPC\":\"JSON\",\"opaque\":42,\"flag\":1,"
      "\"version\":317,\"language\":\"JAVA\",\"code\":17,\"extFields\":{\"a\":\"b\"}}\n";
  std::unique_ptr<RemotingCommand> response(RemotingCommand::Decode(frame(header, "body!")));
  EXPECT_EQ(17, response->getCode());
  EXPECT_EQ("JAVA", response->getLanguage());
  EXPECT_EQ(317, response->getVersion());
  EXPECT_EQ(42, response->getOpaque());
  EXPECT_EQ(1, response->getFlag());
  EXPECT_TRUE(response->isResponseType());
  EXPECT_FALSE(response->isOnewayRPC());
  EXPECT_EQ("no route", response->getRemark());
  EXPECT_EQ("body!", bytesOf(response->GetBody()));
  EXPECT_EQ("b", response->getParsedJson()["extFields"]["a"].asString());
  // Decode does not build a typed header. The extension fields are available only through
  // getParsedJson at this point.
  EXPECT_EQ(nullptr, response->getCommandHeader());
}

// Values of the wrong type are not converted: "5" does not become 5, 1.5 is not cut to 1, and true
// does not count as 1. The version is absent from these headers, so it reads as 0 throughout.
TEST(RemotingCommandDecodeTest, MissingNullOrMistypedMembersReadAsZeroOrEmpty) {
  struct Case {
    const char* name;
    const char* header;
  } cases[] = {
      {"remark null", "{\"code\":0,\"remark\":null}"},
      {"remark missing, no line feed", "{\"code\":0}"},
      {"mistyped members", "{\"code\":\"5\",\"opaque\":1.5,\"flag\":true,\"language\":7,\"remark\":3}\n"},
      {"comment tolerated", "/* peer */ {\"code\":0}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RemotingCommand> response(RemotingCommand::Decode(frame(c.header)));
    EXPECT_EQ(0, response->getCode());
    EXPECT_EQ(0, response->getOpaque());
    EXPECT_EQ(0, response->getFlag());
    EXPECT_EQ(0, response->getVersion());
    EXPECT_EQ("", response->getLanguage());
    EXPECT_EQ("", response->getRemark());
    // The header fills the frame exactly: no body.
    EXPECT_EQ(0, response->GetBody()->getSize());
  }
}

TEST(RemotingCommandDecodeTest, MalformedFramesAreRefusedAsUnparsableJson) {
  // These are 11 bytes. The case one past the frame therefore claims 12, and the case with a body
  // claims 100 where only 14 follow.
  const std::string good = "{\"code\":0}\n";
  std::string deep(5000, '[');
  // The two largest lengths turn negative if read as a signed 32-bit value, 0xFFFFFFFF becoming
  // -1, and would then pass a plain "not larger than the frame" comparison. A zero length is
  // refused even when valid JSON follows, because that JSON is the body and the header is empty.
  struct Case {
    const char* name;
    MemoryBlock frame;
  } cases[] = {
      {"empty frame", MemoryBlock()},
      {"shorter than the header length field", MemoryBlock("\x00\x00\x00", 3)},
      {"header length one past the frame", frameWithHeaderLength(good.size() + 1, good, "")},
      {"header length past the frame with a body", frameWithHeaderLength(100, good, "abc")},
      {"header length negative as signed", frameWithHeaderLength(0xFFFFFFFFu, good, "")},
      {"header length 2^31", frameWithHeaderLength(0x80000000u, good, "")},
      {"header length 0", frameWithHeaderLength(0, "", "")},
      {"header length 0 before a body", frameWithHeaderLength(0, "", good)},
      {"not JSON", frame("code=0\n")},
      {"truncated object", frame("{\"code\":0")},
      {"JSON but not an object", frame("[1,2]\n")},
      {"JSON number", frame("5")},
      {"nested too deeply", frame(deep)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The unique_ptr frees the command should a bad frame decode after all. ADD_FAILURE then
      // records the case and lets the loop go on.
      std::unique_ptr<RemotingCommand> command(RemotingCommand::Decode(c.frame));
      ADD_FAILURE() << "decoded";
    } catch (const MQClientException& e) {
      // Position 0 means the message must begin with this text; what comes after it is left open.
      EXPECT_EQ(0u, std::string(e.what()).find("msg: conn't parse json,")) << e.what();
      EXPECT_EQ(-1, e.GetError());
      EXPECT_STREQ("src/protocol/RemotingCommand", e.GetFile());
    }
  }
}

TEST(RemotingCommandOpaqueTest, FirstRequestOfAProcessIsZero) {
  // A fresh process: the threadsafe style re-runs only this test in a new executable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Assertions made in the child process would not reach this one, so the result travels as the
  // exit code: 0 only if the first two requests got 0 and 1.
  EXPECT_EXIT(
      {
        RemotingCommand first(34);
        RemotingCommand second(34);
        std::exit(first.getOpaque() == 0 && second.getOpaque() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RemotingCommandOpaqueTest, NumbersWrapToZeroAfterTheLargestAndNeverGoNegative) {
  // Sets the number the next request will draw. After 2147483645 and 2147483646 comes 0, so
  // 2147483647 is not handed out and the counter never overflows into negative numbers.
  RemotingCommand::setSeqNumberForTest(2147483645);
  EXPECT_EQ(2147483645, RemotingCommand(34).getOpaque());
  EXPECT_EQ(2147483646, RemotingCommand(34).getOpaque());
  EXPECT_EQ(0, RemotingCommand(34).getOpaque());
  EXPECT_EQ(1, RemotingCommand(34).getOpaque());
}

TEST(RemotingCommandOpaqueTest, ResponsesBuiltFromValuesDrawNoNumber) {
  RemotingCommand::setSeqNumberForTest(100);
  // This constructor takes the number as an argument, here 555. The next request still gets 100,
  // which shows that the counter did not move.
  RemotingCommand response(0, "CPP", 63, 555, 1, "", nullptr);
  EXPECT_EQ(555, response.getOpaque());
  EXPECT_EQ(100, RemotingCommand(34).getOpaque());
}

TEST(RemotingCommandFlagTest, ResponseAndOnewayBitsAreIndependent) {
  RemotingCommand request(15);
  EXPECT_EQ(0, request.getFlag());
  EXPECT_FALSE(request.isResponseType());
  EXPECT_FALSE(request.isOnewayRPC());
  request.markOnewayRPC();
  EXPECT_EQ(2, request.getFlag());
  EXPECT_TRUE(request.isOnewayRPC());
  EXPECT_FALSE(request.isResponseType());
  // Marking adds a bit and keeps the others: oneway is 2 and response is 1, so the flag goes from
  // 0 to 2 to 3.
  request.markResponseType();
  EXPECT_EQ(3, request.getFlag());
  EXPECT_TRUE(request.isResponseType());

  // Decoded flags are tested bit by bit in the same way; 2 means oneway without being a response.
  std::unique_ptr<RemotingCommand> oneway(RemotingCommand::Decode(frame("{\"flag\":2}")));
  EXPECT_TRUE(oneway->isOnewayRPC());
  EXPECT_FALSE(oneway->isResponseType());
}

TEST(RemotingCommandTest, RequestDefaults) {
  RemotingCommand request(105, new GetRouteInfoRequestHeader("T"));
  EXPECT_EQ(105, request.getCode());
  EXPECT_EQ("CPP", request.getLanguage());
  EXPECT_EQ(63, request.getVersion());
  EXPECT_EQ("", request.getRemark());
  ASSERT_NE(nullptr, request.getCommandHeader());
  // The cast is valid only because this test passed that very header type; the command hands back
  // the base pointer.
  EXPECT_EQ("T", static_cast<GetRouteInfoRequestHeader*>(request.getCommandHeader())->topic);
}

}  // namespace
}  // namespace ostrevia
