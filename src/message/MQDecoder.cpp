/*
 * Decodes big-endian stored-message records into MQMessageExt objects and converts message ids and
 * property strings to and from text. decodes walks a block and calls decode for each record;
 * decode checks the store size, copies the record out of the stream and reads its fields in their
 * fixed order through a RecordReader. Properties are parsed before the message id is chosen,
 * because a client-made id may be among them. Malformed lengths raise MQClientException with the
 * record's position, while malformed property pieces are merely dropped.
 */
#include "message/MQDecoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "MQClientException.h"
#include "common/MemoryBlock.h"
#include "common/MemoryInputStream.h"
#include "common/SocketAddress.h"
#include "common/UtilAll.h"
#include "message/MessageSysFlag.h"

namespace ostrevia {

const char MQDecoder::NAME_VALUE_SEPARATOR = 1;
const char MQDecoder::PROPERTY_SEPARATOR = 2;
// 4 bytes of address, 4 of port and 8 of commit-log offset; as hexadecimal text that makes 32
// digits.
const int MQDecoder::MSG_ID_LENGTH = 8 + 8;
// Byte offsets from the record's start, its store size included. They must match the order in
// which decode reads: the flag, for example, follows four 4-byte fields and so sits at 16.
const int MQDecoder::MessageMagicCodePostion = 4;
const int MQDecoder::MessageFlagPostion = 16;
const int MQDecoder::MessagePhysicOffsetPostion = 28;
const int MQDecoder::MessageStoreTimestampPostion = 56;

namespace {

// Fixed fields through the body length, plus the topic and properties length fields: the
// size of a record with empty body, topic and properties.
const int FIXED_FIELDS_SIZE = 88;
// One byte of topic length and two of properties length complete the minimum, 91 bytes.
const int MIN_RECORD_SIZE = FIXED_FIELDS_SIZE + 1 + 2;

// Reads the fields of one record held in memory; every read is checked against the
// record's end, so a length field that lies can never move us past it.
class RecordReader {
 public:
  // data holds the record after its 4-byte store size; storeSize counts those 4 bytes.
  RecordReader(const char* data, size_t storeSize, int64_t recordStart)
      : m_data(data), m_size(storeSize), m_pos(4), m_recordStart(recordStart) {}

  // Signed on purpose of the check in decode: a byte of 0x80 or more comes out negative and is
  // rejected there, so a topic holds at most 127 bytes.
  int8_t readInt8(const char* field) { return static_cast<int8_t>(take(1, field)[0]); }
  int16_t readInt16(const char* field) {
    return static_cast<int16_t>(readUnsigned(2, field));
  }
  int32_t readInt32(const char* field) {
    return static_cast<int32_t>(readUnsigned(4, field));
  }
  int64_t readInt64(const char* field) {
    return static_cast<int64_t>(readUnsigned(8, field));
  }
  std::string readBytes(size_t count, const char* field) {
    const char* p = take(count, field);
    return std::string(p, count);
  }
  void skip(size_t count, const char* field) { take(count, field); }

 private:
  // Builds the value most significant byte first, whatever the machine's byte order: bytes 01 02
  // give (1 << 8) | 2 = 258. The signed readers cast the result, which restores negative numbers.
  uint64_t readUnsigned(size_t count, const char* field) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(take(count, field));
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
      value = (value << 8) | p[i];
    }
    return value;
  }

  // Every read passes through here. m_pos never exceeds m_size, so the subtraction cannot wrap,
  // whereas m_pos + count might for a huge count. The pointer returned is valid only as long as
  // the buffer given to the constructor.
  const char* take(size_t count, const char* field) {
    if (count > m_size - m_pos) {
      THROW_MQEXCEPTION(MQClientException,
                        "stored message at byte " + std::to_string(m_recordStart) + ": " + field +
                            " of " + std::to_string(count) + " bytes at record byte " +
                            std::to_string(m_pos) + " runs past the record's " +
                            std::to_string(m_size) + " bytes",
                        -1);
    }
    // m_pos includes the 4-byte store size but m_data starts after it, hence the shift: position 4
    // is m_data[0].
    const char* p = m_data + (m_pos - 4);
    m_pos += count;
    return p;
  }

  // Record bytes from offset 4 on; m_pos counts from the record's start.
  const char* m_data;
  size_t m_size;
  size_t m_pos;
  int64_t m_recordStart;
};

// recordStart is the stream position at which the record began, so the message locates the bad
// record within its block.
void throwMalformed(int64_t recordStart, const std::string& what) {
  THROW_MQEXCEPTION(MQClientException,
                    "stored message at byte " + std::to_string(recordStart) + ": " + what, -1);
}

}  // namespace

// Port 10911 (0x2A9F) becomes the digits 00002A9F and offset 4096 becomes 0000000000001000,
// following the 8 digits of the address. decodeMessageId relies on these fixed widths.
std::string MQDecoder::createMessageId(sockaddr addr, int64_t offset) {
  sockaddr_in in;
  // Copying the bytes instead of casting the pointer respects the aliasing rules.
  std::memcpy(&in, &addr, sizeof(in));
  unsigned char bytes[MSG_ID_LENGTH];
  // s_addr is already in network order: first octet first.
  std::memcpy(bytes, &in.sin_addr.s_addr, 4);
  uint32_t port = ntohs(in.sin_port);
  for (int i = 0; i < 4; ++i) {
    bytes[4 + i] = static_cast<unsigned char>(port >> (24 - 8 * i));
  }
  uint64_t off = static_cast<uint64_t>(offset);
  for (int i = 0; i < 8; ++i) {
    bytes[8 + i] = static_cast<unsigned char>(off >> (56 - 8 * i));
  }
  return UtilAll::bytes2string(reinterpret_cast<const char*>(bytes), MSG_ID_LENGTH);
}

MQMessageId MQDecoder::decodeMessageId(const std::string& msgId) {
  if (msgId.size() != static_cast<size_t>(MSG_ID_LENGTH * 2)) {
    THROW_MQEXCEPTION(MQClientException,
                      "invalid message id [" + msgId + "]: expected " +
                          std::to_string(MSG_ID_LENGTH * 2) + " hexadecimal digits",
                      -1);
  }
  uint64_t fields[3] = {0, 0, 0};
  // Digit ranges of the three fields: address 0-7, port 8-15, offset 16-31. The last entry is only
  // the end bound.
  const size_t starts[4] = {0, 8, 16, 32};
  for (int f = 0; f < 3; ++f) {
    for (size_t i = starts[f]; i < starts[f + 1]; ++i) {
      char c = msgId[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        THROW_MQEXCEPTION(MQClientException,
                          "invalid message id [" + msgId + "]: not a hexadecimal digit at " +
                              std::to_string(i),
                          -1);
      }
      // Each digit shifts the field by four bits: "2A" gives 2, then 2 * 16 + 10 = 42. Sixteen
      // digits exactly fill the 64 bits, so nothing is shifted out.
      fields[f] = (fields[f] << 4) | static_cast<uint64_t>(digit);
    }
  }
  // Narrowing through uint32_t keeps the bit pattern of addresses with the top bit set, matching
  // the signed integers that decode passes for its hosts.
  sockaddr addr = IPPort2socketAddress(static_cast<int>(static_cast<uint32_t>(fields[0])),
                                       static_cast<int>(static_cast<uint32_t>(fields[1])));
  return MQMessageId(addr, static_cast<int64_t>(fields[2]));
}

MQMessageExt* MQDecoder::decode(MemoryInputStream& stream, bool readBody) {
  const int64_t recordStart = stream.getPosition();
  // Measured before the store size is read, because the store size counts its own 4 bytes and is
  // compared with this number below.
  const int64_t left = stream.getNumBytesRemaining();
  if (left < 4) {
    throwMalformed(recordStart, "cut short: " + std::to_string(left) +
                                    " bytes left, fewer than its 4-byte store size");
  }
  const int storeSize = stream.readIntBigEndian();
  if (storeSize < MIN_RECORD_SIZE) {
    throwMalformed(recordStart, "store size " + std::to_string(storeSize) +
                                    " is below the smallest record of " +
                                    std::to_string(MIN_RECORD_SIZE) + " bytes");
  }
  if (static_cast<int64_t>(storeSize) > left) {
    throwMalformed(recordStart, "cut short: store size " + std::to_string(storeSize) + ", " +
                                    std::to_string(left) + " bytes left");
  }

  // The rest of the record, after its store size; the stream now sits at the next record.
  const size_t restSize = static_cast<size_t>(storeSize) - 4;
  // reader points into this string, so it must outlive the reader. Since the whole record is taken
  // here, an error in a later field still leaves the stream at the next record.
  std::string rest(restSize, '\0');
  stream.read(&rest[0], static_cast<int>(restSize));
  RecordReader reader(rest.data(), static_cast<size_t>(storeSize), recordStart);

  // Frees the half-filled message if a later read or the inflating throws; release() at the end
  // passes ownership to the caller.
  std::unique_ptr<MQMessageExt> msg(new MQMessageExt());
  msg->setStoreSize(storeSize);
  reader.skip(4, "magic code");
  msg->setBodyCRC(reader.readInt32("body checksum"));
  msg->setQueueId(reader.readInt32("queue id"));
  msg->setFlag(reader.readInt32("flag"));
  msg->setQueueOffset(reader.readInt64("queue offset"));
  msg->setCommitLogOffset(reader.readInt64("commit-log offset"));
  const int sysFlag = reader.readInt32("system flag");
  msg->setSysFlag(sysFlag);
  msg->setBornTimestamp(reader.readInt64("born timestamp"));
  int host = reader.readInt32("born host address");
  int port = reader.readInt32("born host port");
  msg->setBornHost(IPPort2socketAddress(host, port));
  msg->setStoreTimestamp(reader.readInt64("store timestamp"));
  host = reader.readInt32("store host address");
  port = reader.readInt32("store host port");
  msg->setStoreHost(IPPort2socketAddress(host, port));
  msg->setReconsumeTimes(reader.readInt32("reconsume times"));
  msg->setPreparedTransactionOffset(reader.readInt64("prepared transaction offset"));

  // A negative length must be refused before the cast to size_t, which would turn it into a huge
  // count and a misleading error.
  const int bodyLength = reader.readInt32("body length");
  if (bodyLength < 0) {
    throwMalformed(recordStart, "negative body length " + std::to_string(bodyLength));
  }
  if (bodyLength > 0) {
    // Without readBody the bytes are still skipped, as the topic and properties come after them.
    // The system flag keeps its compressed bit either way, even though a body that was read has
    // already been inflated.
    if (readBody) {
      std::string body = reader.readBytes(static_cast<size_t>(bodyLength), "body");
      if (sysFlag & MessageSysFlag::CompressedFlag) {
        std::string inflated;
        UtilAll::inflate(body, inflated);
        msg->setBody(std::move(inflated));
      } else {
        msg->setBody(std::move(body));
      }
    } else {
      reader.skip(static_cast<size_t>(bodyLength), "body");
    }
  }

  const int topicLength = reader.readInt8("topic length");
  if (topicLength < 0) {
    throwMalformed(recordStart, "negative topic length " + std::to_string(topicLength));
  }
  msg->setTopic(reader.readBytes(static_cast<size_t>(topicLength), "topic"));

  // A signed 16-bit length, so properties take at most 32767 bytes.
  const int propertiesLength = reader.readInt16("properties length");
  if (propertiesLength < 0) {
    throwMalformed(recordStart,
                   "negative properties length " + std::to_string(propertiesLength));
  }
  if (propertiesLength > 0) {
    std::map<std::string, std::string> properties;
    string2messageProperties(
        reader.readBytes(static_cast<size_t>(propertiesLength), "properties"), properties);
    msg->setProperties(properties);
  }

  // Needs the store host and commit-log offset set above. The message id is the unique id from the
  // properties when there is one, otherwise this offset id, so the two can differ.
  msg->setOffsetMsgId(createMessageId(msg->getStoreHost(), msg->getCommitLogOffset()));
  std::string uniqueId = msg->getProperty(MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX);
  msg->setMsgId(uniqueId.empty() ? msg->getOffsetMsgId() : uniqueId);
  return msg.release();
}

// Clears before the block is looked at, so a null or empty block yields an empty result rather
// than stale messages.
void MQDecoder::decodes(const MemoryBlock* block, std::vector<MQMessageExt>& out) {
  out.clear();
  decodes(block, out, true);
}

void MQDecoder::decodes(const MemoryBlock* block, std::vector<MQMessageExt>& out, bool readBody) {
  if (block == nullptr || block->getSize() <= 0) {
    return;
  }
  MemoryInputStream stream(*block, true);
  // Ends because decode either throws or consumes at least the 91 bytes of the smallest record.
  // Each message is copied into out and the decoded original is freed at the end of its turn.
  while (stream.getNumBytesRemaining() > 0) {
    std::unique_ptr<MQMessageExt> msg(decode(stream, readBody));
    out.push_back(*msg);
  }
}

// Every pair is closed by PROPERTY_SEPARATOR, the last one too, and pairs follow the map's key
// order. Nothing is escaped, so names and values must not contain either separator byte.
std::string MQDecoder::messageProperties2String(
    const std::map<std::string, std::string>& properties) {
  std::string text;
  for (const auto& property : properties) {
    text.append(property.first);
    text.push_back(NAME_VALUE_SEPARATOR);
    text.append(property.second);
    text.push_back(PROPERTY_SEPARATOR);
  }
  return text;
}

void MQDecoder::string2messageProperties(const std::string& text,
                                         std::map<std::string, std::string>& properties) {
  std::vector<std::string> pieces;
  UtilAll::Split(pieces, text, PROPERTY_SEPARATOR);
  for (const auto& piece : pieces) {
    std::vector<std::string> parts;
    UtilAll::Split(parts, piece, NAME_VALUE_SEPARATOR);
    // A key with an empty value, or a value holding the separator, cannot be told apart
    // from garbage: such pieces are dropped.
    if (parts.size() == 2) {
      // A repeated key takes the last value, which also replaces an entry the caller's map already
      // held.
      properties[parts[0]] = parts[1];
    }
  }
}

}  // namespace ostrevia
