/*
 * Feeds hand-built bytes to the decoder and checks the messages, ids and property maps that come
 * out. Two builders write stored records field by field, and the tests join, cut, pad or patch
 * them before passing them on as a block or stream. Batches decode in record order, and a bad
 * record raises only after the earlier ones are stored, so the error tests put a good record
 * first. Offsets, sizes and the expected error text all depend on the first record's layout and
 * must change along with it.
 */
#include "message/MQDecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MQClientException.h"
#include "common/MemoryBlock.h"
#include "common/MemoryInputStream.h"
#include "common/SocketAddress.h"
#include "message/MessageSysFlag.h"

namespace ostrevia {
namespace {

// "0A 00 01" -> the three bytes; spaces are for the reader only.
std::string h(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') {
      digits.push_back(c);
    }
  }
  // Takes the digits in pairs, after the spaces are gone; an odd last digit is dropped. Text that
  // is not hex makes stoi throw.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// SOH stands between a property's name and its value, and STX ends the pair.
const char SOH = 0x01;
const char STX = 0x02;

// Stored record 1, written field by field from the record layout: 117 bytes, plain body.
std::string recordOne() {
  // The fixed fields up to and including the body length take 88 bytes. Then come 2 for the body,
  // 1 + 6 for the topic and 2 + 18 for the properties, which makes 117, or 0x75. A change to a
  // variable part has to be carried into its own length field and into this size.
  return h("00000075")                    // store size 117
         + h("DAA320A7")                  // magic code
         + h("01020304")                  // body checksum
         + h("00000003")                  // queue id 3
         + h("00000007")                  // flag 7
         + h("0000000000000010")          // queue offset 16
         + h("0000000000001234")          // commit-log offset 4660
         + h("00000000")                  // system flag
         + h("0000017F00000001")          // born timestamp
         + h("0A000002") + h("0000D431")  // born host 10.0.0.2:54321
         + h("0000017F00000002")          // store timestamp
         + h("0A000001") + h("00000050")  // store host 10.0.0.1:80
         + h("00000001")                  // reconsume times 1
         + h("0000000000000000")          // prepared transaction offset
         + h("00000002") + "hi"           // body
         + h("06") + "TopicA"             // topic
         + h("0012") + "KEYS" + SOH + "k1" + STX + "TAGS" + SOH + "tagA" + STX;
}

// The body "hello" as a zlib stream of one stored deflate block: header 78 01, block
// header 01 (final, stored), LEN 5 and its complement (little-endian), the bytes, then
// the Adler-32 of "hello" (0x062C0215) big-endian.
std::string zlibHello() { return h("7801") + h("010500FAFF") + "hello" + h("062C0215"); }

// Highest byte first, the order of the record's numbers: 127 gives 00 00 00 7F.
std::string int32BE(int value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  return bytes;
}

// Stored record 2: compressed body, carries a unique id; 127 bytes.
std::string recordTwo(const std::string& body = zlibHello()) {
  std::string props = std::string("UNIQ_KEY") + SOH + "U-42" + STX;
  // Computed because a test may pass another body. With the default one it is 88 + 16 + 1 + 6 + 2
  // + 14 = 127. The properties length, by contrast, is written out below as 000E and has to be
  // changed by hand with props.
  int size = 88 + static_cast<int>(body.size()) + 1 + 6 + 2 + static_cast<int>(props.size());
  return int32BE(size) + h("DAA320A7") + h("0A0B0C0D") + h("00000003") + h("00000000") +
         h("0000000000000011")                // queue offset 17
         + h("00000000000012A9")              // commit-log offset 4777
         + h("00000001")                      // system flag: compressed
         + h("0000017F00000003") + h("0A000002") + h("0000D431") + h("0000017F00000004") +
         h("0A000001") + h("00000050") + h("00000000") + h("0000000000000000") +
         int32BE(static_cast<int>(body.size())) + body  // 16 bytes with the default body
         + h("06") + "TopicB" + h("000E") + props;
}

// Callers pass temporaries that are gone after the statement, so the block has to hold its own
// copy of the bytes.
MemoryBlock blockOf(const std::string& bytes) { return MemoryBlock(bytes.data(), bytes.size()); }

TEST(MQDecoderTest, DecodesBatchOfPlainAndCompressedRecords) {
  // Checks the hand-counted sizes first, so a slip in the builders is not mistaken for a decoder
  // error.
  ASSERT_EQ(117u, recordOne().size());
  ASSERT_EQ(127u, recordTwo().size());
  MemoryBlock block = blockOf(recordOne() + recordTwo());
  std::vector<MQMessageExt> out;
  MQDecoder::decodes(&block, out);
  ASSERT_EQ(2u, out.size());

  const MQMessageExt& a = out[0];
  EXPECT_EQ(117, a.getStoreSize());
  EXPECT_EQ(0x01020304, a.getBodyCRC());
  EXPECT_EQ(3, a.getQueueId());
  EXPECT_EQ(7, a.getFlag());
  EXPECT_EQ(16, a.getQueueOffset());
  EXPECT_EQ(4660, a.getCommitLogOffset());
  EXPECT_EQ(0, a.getSysFlag());
  EXPECT_EQ(0x0000017F00000001LL, a.getBornTimestamp());
  // A host is four address bytes followed by a four-byte port: 0xD431 is 54321.
  EXPECT_EQ("10.0.0.2:54321", socketAddress2IPPort(a.getBornHost()));
  EXPECT_EQ(0x0000017F00000002LL, a.getStoreTimestamp());
  EXPECT_EQ("10.0.0.1:80", socketAddress2IPPort(a.getStoreHost()));
  EXPECT_EQ(1, a.getReconsumeTimes());
  EXPECT_EQ(0, a.getPreparedTransactionOffset());
  EXPECT_EQ("hi", a.getBody());
  EXPECT_EQ("TopicA", a.getTopic());
  EXPECT_EQ("k1", a.getKeys());
  EXPECT_EQ("tagA", a.getTags());
  // KEYS and TAGS only: falling back to the offset id adds no property.
  EXPECT_EQ(2u, a.getProperties().size());
  // No unique id: the message id is the offset id of 10.0.0.1:80 and offset 4660.
  EXPECT_EQ("0A000001000000500000000000001234", a.getOffsetMsgId());
  EXPECT_EQ(a.getOffsetMsgId(), a.getMsgId());

  const MQMessageExt& b = out[1];
  EXPECT_EQ(127, b.getStoreSize());
  // The flag still reads as compressed although the body has already been inflated to plain text.
  EXPECT_EQ(MessageSysFlag::CompressedFlag, b.getSysFlag());
  EXPECT_EQ(17, b.getQueueOffset());
  EXPECT_EQ(4777, b.getCommitLogOffset());
  EXPECT_EQ(0, b.getReconsumeTimes());
  EXPECT_EQ("hello", b.getBody());
  EXPECT_EQ("TopicB", b.getTopic());
  // Skips the 16 digits of address and port; what is left is the offset, 0x12A9 or 4777.
  EXPECT_EQ("00000000000012A9", b.getOffsetMsgId().substr(16));
  // The UNIQ_KEY property takes precedence as message id, while the offset id stays available
  // through its own getter.
  EXPECT_EQ("U-42", b.getMsgId());
}

TEST(MQDecoderTest, WithoutBodiesKeepsEverythingElse) {
  MemoryBlock block = blockOf(recordOne() + recordTwo());
  std::vector<MQMessageExt> out;
  MQDecoder::decodes(&block, out, false);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("", out[0].getBody());
  EXPECT_EQ("", out[1].getBody());
  // The topic lies behind the body, so reading it correctly shows that an unread body is still
  // stepped over by its length.
  EXPECT_EQ("TopicA", out[0].getTopic());
  EXPECT_EQ("tagA", out[0].getTags());
  EXPECT_EQ("TopicB", out[1].getTopic());
  EXPECT_EQ("U-42", out[1].getMsgId());
}

TEST(MQDecoderTest, TwoArgumentFormReplacesThreeArgumentFormAppends) {
  MemoryBlock block = blockOf(recordOne());
  // The one default message tells the two forms apart: appending gives 1 + 1 = 2, replacing gives
  // 1.
  std::vector<MQMessageExt> out(1);
  MQDecoder::decodes(&block, out, true);
  EXPECT_EQ(2u, out.size());
  MQDecoder::decodes(&block, out);
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("TopicA", out[0].getTopic());

  // The list still holds a message here, so it must be emptied even when there is nothing to
  // decode.
  MemoryBlock empty;
  MQDecoder::decodes(&empty, out);
  EXPECT_TRUE(out.empty());
}

TEST(MQDecoderTest, DecodeLeavesStreamAtNextRecord) {
  std::string bytes = recordOne() + recordTwo();
  MemoryInputStream stream(bytes.data(), bytes.size(), false);
  // decode returns a message the caller owns, hence the unique_ptr.
  std::unique_ptr<MQMessageExt> first(MQDecoder::decode(stream));
  EXPECT_EQ(117, stream.getPosition());
  std::unique_ptr<MQMessageExt> second(MQDecoder::decode(stream, true));
  // Both records are used up, 117 + 127 = 244 bytes, with nothing read beyond them.
  EXPECT_TRUE(stream.isExhausted());
  EXPECT_EQ("TopicA", first->getTopic());
  EXPECT_EQ("hello", second->getBody());
}

TEST(MQDecoderTest, BytesBeyondTheFieldsButInsideStoreSizeAreSkipped) {
  std::string padded = recordOne();
  // Only the low byte of the store size changes, from 117 to 120, to cover the three bytes
  // appended below. The decoder must move on by store size: continuing at byte 117 it would take
  // EE EE EE 00 for the next record's size.
  padded[3] = static_cast<char>(117 + 3);
  padded += h("EEEEEE");
  MemoryBlock block = blockOf(padded + recordTwo());
  std::vector<MQMessageExt> out;
  MQDecoder::decodes(&block, out);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("TopicB", out[1].getTopic());
}

// Offsets into record one, from the layout.
const size_t BODY_LENGTH_AT = 84;
// The body length occupies bytes 84 to 87, and the 2 is the body "hi". That puts the topic length
// at 90.
const size_t TOPIC_LENGTH_AT = 88 + 2;
// Past the topic's length byte and its six characters, at byte 97.
const size_t PROPERTIES_LENGTH_AT = 88 + 2 + 1 + 6;

// Works on a copy and replaces as many bytes as it puts in, so the record keeps its length and the
// other offsets stay right.
std::string withBytes(std::string record, size_t at, const std::string& bytes) {
  record.replace(at, bytes.size(), bytes);
  return record;
}

TEST(MQDecoderTest, MalformedRecordsRaiseAndKeepEarlierMessages) {
  struct Case {
    const char* name;
    std::string record;
  };
  const std::string one = recordOne();
  // Some cases sit right at a limit. 0013 claims 19 property bytes where 18 remain. The record of
  // 40 bytes states a size of 40, so it does not run past the block and is refused for being
  // shorter than the fixed fields. As a signed byte, 80 is -128.
  const std::vector<Case> cases = {
      {"size field cut short", h("000000")},
      {"record cut short", one.substr(0, 50)},
      {"cut short inside properties", one.substr(0, one.size() - 1)},
      {"store size past the block", withBytes(one, 0, h("00000100"))},
      {"store size below fixed fields", withBytes(one.substr(0, 40), 0, h("00000028"))},
      {"negative store size", withBytes(one, 0, h("FFFFFFF0"))},
      {"body length past record", withBytes(one, BODY_LENGTH_AT, h("7FFFFFFF"))},
      {"negative body length", withBytes(one, BODY_LENGTH_AT, h("FFFFFFFF"))},
      {"topic length past record", withBytes(one, TOPIC_LENGTH_AT, h("7F"))},
      {"negative topic length", withBytes(one, TOPIC_LENGTH_AT, h("80"))},
      {"properties length past record", withBytes(one, PROPERTIES_LENGTH_AT, h("7FFF"))},
      {"properties one byte past record", withBytes(one, PROPERTIES_LENGTH_AT, h("0013"))},
      {"negative properties length", withBytes(one, PROPERTIES_LENGTH_AT, h("FFFF"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is exactly as long as the bytes, so any read past it trips the sanitizer.
    MemoryBlock block = blockOf(recordTwo() + c.record);
    std::vector<MQMessageExt> out;
    // The lengths must be checked even when bodies are not wanted. The list is cleared each time
    // because the three-argument form appends.
    for (bool readBody : {true, false}) {
      out.clear();
      EXPECT_THROW(MQDecoder::decodes(&block, out, readBody), MQClientException);
      ASSERT_EQ(1u, out.size());
      EXPECT_EQ("TopicB", out[0].getTopic());
    }
  }
}

TEST(MQDecoderTest, MalformedRecordMessageSaysWhere) {
  MemoryBlock block = blockOf(recordTwo() + withBytes(recordOne(), TOPIC_LENGTH_AT, h("7F")));
  std::vector<MQMessageExt> out;
  try {
    MQDecoder::decodes(&block, out);
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test.
    FAIL() << "no exception";
  } catch (const MQClientException& e) {
    // The two 127s have different sources: the first is where the second record starts, after the
    // 127 bytes of recordTwo, and the other is the patched length 7F. Byte 91 is where the topic's
    // text begins, one past its length byte.
    EXPECT_NE(std::string::npos,
              std::string(e.what())
                  .find("stored message at byte 127: topic of 127 bytes at record byte 91 runs "
                        "past the record's 117 bytes"))
        << e.what();
    EXPECT_EQ(-1, e.GetError());
  }
}

TEST(MQDecoderTest, InvalidCompressedBodyRaisesAfterEarlierMessages) {
  // Bytes that are not a zlib stream, in a record flagged compressed.
  MemoryBlock block = blockOf(recordOne() + recordTwo("not zlib data"));
  std::vector<MQMessageExt> out;
  // The exception type is left open here, unlike for the layout errors above.
  EXPECT_ANY_THROW(MQDecoder::decodes(&block, out, true));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ("TopicA", out[0].getTopic());

  // Without bodies nothing is inflated, so the batch decodes.
  out.clear();
  MQDecoder::decodes(&block, out, false);
  EXPECT_EQ(2u, out.size());
}

TEST(MQDecoderTest, OffsetMessageIdOfHostAndOffset) {
  sockaddr host = IPPort2socketAddress(0x0A000001, 80);
  EXPECT_EQ("0A000001000000500000000000001234", MQDecoder::createMessageId(host, 4660));
  // An offset of 2 to the power 32 fills the upper half of the 16 offset digits, and port 10001
  // appears as 2711. Letters come out in upper case.
  EXPECT_EQ("C0A80A14000027110000000100000000",
            MQDecoder::createMessageId(IPPort2socketAddress(0xC0A80A14, 10001), 1LL << 32));

  MQMessageId id = MQDecoder::decodeMessageId("0A000001000000500000000000001234");
  int ip = 0;
  int port = 0;
  socketAddress2IPPort(id.getAddress(), ip, port);
  EXPECT_EQ(0x0A000001, ip);
  EXPECT_EQ(80, port);
  EXPECT_EQ(4660, id.getOffset());
  EXPECT_EQ("10.0.0.1:80", socketAddress2IPPort(id.getAddress()));
}

TEST(MQDecoderTest, DecodeMessageIdRejectsMalformedText) {
  // The last two have the right length of 32 characters, so only a check of each character can
  // refuse them.
  const std::vector<std::string> bad = {
      "",
      "0A00000100000050000000000000123",    // 31 digits
      "0A0000010000005000000000000012345",  // 33 digits
      "0A00000100000050000000000000123G",
      "0A000001 00000050000000000000123",
  };
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_THROW(MQDecoder::decodeMessageId(id), MQClientException);
  }
}

TEST(MQDecoderTest, PropertiesStringGolden) {
  std::map<std::string, std::string> props = {{"B", "2"}, {"A", "1"}};
  // The literals are split because a hex escape takes in every hex digit that follows: "\x011"
  // would be a single character. The pairs come out in the map's order, A before B, and the last
  // one is closed by 0x02 as well.
  EXPECT_EQ(std::string("A\x01" "1\x02" "B\x01" "2\x02"),
            MQDecoder::messageProperties2String(props));
  EXPECT_EQ("", MQDecoder::messageProperties2String({}));
}

TEST(MQDecoderTest, ParsesPropertiesStrings) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string text;
    Map expected;
  };
  // The text is cut at 0x02 first, and each piece must then be one name and one value around a
  // single 0x01. A piece that is not is dropped whole, without affecting its neighbours: in "x 01
  // y" not even x is kept as the value of A.
  const std::vector<Case> cases = {
      {"two pairs", std::string("A\x01" "1\x02" "B\x01" "2\x02"), {{"A", "1"}, {"B", "2"}}},
      {"no final separator", std::string("A\x01" "1\x02" "B\x01" "2"), {{"A", "1"}, {"B", "2"}}},
      {"empty value dropped", std::string("A\x01\x02" "B\x01" "2\x02"), {{"B", "2"}}},
      {"value holding 0x01 dropped", std::string("A\x01" "x\x01y\x02" "B\x01" "2\x02"),
       {{"B", "2"}}},
      {"no name separator dropped", std::string("AB\x02" "C\x01" "3\x02"), {{"C", "3"}}},
      {"adjacent separators", std::string("\x02\x02" "A\x01" "1\x02\x02"), {{"A", "1"}}},
      {"later pair wins", std::string("A\x01" "1\x02" "A\x01" "9\x02"), {{"A", "9"}}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs to be fresh for each case, since parsing does not empty the map.
    Map parsed;
    MQDecoder::string2messageProperties(c.text, parsed);
    EXPECT_EQ(c.expected, parsed);
  }

  // Pairs are added to what the map holds.
  Map existing = {{"Z", "0"}};
  MQDecoder::string2messageProperties(std::string("A\x01" "1\x02"), existing);
  EXPECT_EQ((Map{{"A", "1"}, {"Z", "0"}}), existing);
}

}  // namespace
}  // namespace ostrevia
