// Body of the answer to "which consumers are in this group": a JSON object whose
// "consumerIdList" names the client ids. Only a decoder; nothing is kept.
#ifndef OSTREVIA_PROTOCOL_GETCONSUMERLISTBYGROUPRESPONSEBODY_H_
#define OSTREVIA_PROTOCOL_GETCONSUMERLISTBYGROUPRESPONSEBODY_H_

#include <string>
#include <vector>

#include "common/MemoryBlock.h"

namespace ostrevia {

class GetConsumerListByGroupResponseBody {
 public:
  virtual ~GetConsumerListByGroupResponseBody() = default;

  // Appends the string elements of "consumerIdList" and skips any other element; a body
  // that does not parse leaves out unchanged. Never throws.
  static void Decode(const MemoryBlock* body, std::vector<std::string>& out);
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_GETCONSUMERLISTBYGROUPRESPONSEBODY_H_
