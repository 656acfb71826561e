/*
 * Turns a JSON request body into a map from queue to offset. Elements are checked and stored one
 * at a time in an object that a smart pointer owns until the end, so one bad element discards
 * those already stored. An empty array gives an empty table, not null.
 */
#include "protocol/ResetOffsetBody.h"

#include <json/json.h>

#include <memory>

#include "log/Logging.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

ResetOffsetBody* ResetOffsetBody::Decode(const MemoryBlock* body) {
  Json::Value root;
  if (!RemotingSerializable::parseObjectBody(body, root)) {
    LOG_ERROR("ResetOffsetBody::Decode fail");
    return nullptr;
  }
  // On a non-const root this lookup adds a null member when the name is absent, which the array
  // test then rejects.
  const Json::Value& table = root["offsetTable"];
  if (!table.isArray()) {
    LOG_ERROR("ResetOffsetBody::Decode fail: no offsetTable array");
    return nullptr;
  }
  std::unique_ptr<ResetOffsetBody> decoded(new ResetOffsetBody());
  for (const Json::Value& entry : table) {
    // The object test must precede the lookups, and the type tests guard the conversions below,
    // which throw on a mismatch.
    if (!entry.isObject() || !entry["brokerName"].isString() || !entry["topic"].isString() ||
        !entry["queueId"].isInt() || !entry["offset"].isInt64()) {
      LOG_ERROR("ResetOffsetBody::Decode fail: malformed offsetTable entry");
      return nullptr;
    }
    const std::string brokerName = entry["brokerName"].asString();
    const std::string topic = entry["topic"].asString();
    const int queueId = entry["queueId"].asInt();
    const int64_t offset = entry["offset"].asInt64();
    LOG_INFO("ResetOffsetBody brokerName:%s, queueID:%d, topic:%s, offset:%lld", brokerName.c_str(), queueId,
             topic.c_str(), static_cast<long long>(offset));
    decoded->setOffsetTable(MQMessageQueue(topic, brokerName, queueId), offset);
  }
  return decoded.release();
}

}  // namespace ostrevia
