/*
 * Reads the client ids of a consumer group out of a JSON response body, keeping their order and
 * duplicates.
 */
#include "protocol/GetConsumerListByGroupResponseBody.h"

#include "log/Logging.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

void GetConsumerListByGroupResponseBody::Decode(const MemoryBlock* body, std::vector<std::string>& out) {
  Json::Value root;
  if (!RemotingSerializable::parseObjectBody(body, root)) {
    LOG_ERROR("GetConsumerListByGroupResponse error");
    return;
  }
  const Json::Value& ids = root["consumerIdList"];
  // A missing "consumerIdList" reads as null, which is not an array, so out stays unchanged.
  if (!ids.isArray()) {
    return;
  }
  for (const auto& id : ids) {
    if (id.isString()) {
      out.push_back(id.asString());
    }
  }
}

}  // namespace ostrevia
