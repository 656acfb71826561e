// Turns the stored-message batches of pull responses into MQMessageExt objects, makes and
// reads offset message ids, and writes and parses the properties string. Stateless: every
// operation is static and safe from any thread.
#ifndef OSTREVIA_MESSAGE_MQDECODER_H_
#define OSTREVIA_MESSAGE_MQDECODER_H_

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MQMessageExt.h"
#include "message/MQMessageId.h"

namespace ostrevia {

class MemoryBlock;
class MemoryInputStream;

class MQDecoder {
 public:
  // Offset message id of a store host and commit-log offset: 32 upper-case hex digits.
  static std::string createMessageId(sockaddr addr, int64_t offset);
  // Inverse of createMessageId; MQClientException unless msgId is exactly 32 hex digits.
  static MQMessageId decodeMessageId(const std::string& msgId);

  // Reads one stored record at the stream's position and leaves the position after it;
  // the caller owns the result. A record that runs past the bytes left or past its own
  // store size raises MQClientException, an undecodable compressed body zlib's error.
  static MQMessageExt* decode(MemoryInputStream& stream, bool readBody = true);

  // Empties out, then decodes every record of the block with bodies.
  static void decodes(const MemoryBlock* block, std::vector<MQMessageExt>& out);
  // Appends every record of the block to out; on an error the records decoded before it
  // stay in out.
  static void decodes(const MemoryBlock* block, std::vector<MQMessageExt>& out, bool readBody);

  static std::string messageProperties2String(
      const std::map<std::string, std::string>& properties);
  // Adds the well-formed pairs of text to properties; malformed pieces are dropped.
  static void string2messageProperties(const std::string& text,
                                       std::map<std::string, std::string>& properties);

  static const char NAME_VALUE_SEPARATOR;
  static const char PROPERTY_SEPARATOR;
  static const int MSG_ID_LENGTH;
  static const int MessageMagicCodePostion;
  static const int MessageFlagPostion;
  static const int MessagePhysicOffsetPostion;
  static const int MessageStoreTimestampPostion;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MESSAGE_MQDECODER_H_
