/*
 * Writes the body shared by batch lock and unlock requests and reads the queues listed in a lock
 * response. Both directions describe a queue by the same three members, "topic", "brokerName" and
 * "queueId", so a change to these names must be made in queueToJson and in Decode alike.
 */
#include "protocol/LockBatchBody.h"

#include "log/Logging.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

namespace {

Json::Value queueToJson(const MQMessageQueue& mq) {
  Json::Value outJson(Json::objectValue);
  outJson["topic"] = mq.getTopic();
  outJson["brokerName"] = mq.getBrokerName();
  outJson["queueId"] = mq.getQueueId();
  return outJson;
}

}  // namespace

void BatchMQRequestBody::Encode(std::string& outData) {
  Json::Value root(Json::objectValue);
  root["consumerGroup"] = m_consumerGroup;
  root["clientId"] = m_clientId;
  if (!m_mqSet.empty()) {
    Json::Value queues(Json::arrayValue);
    for (const auto& mq : m_mqSet) {
      queues.append(queueToJson(mq));
    }
    root["mqSet"] = queues;
  }
  outData = RemotingSerializable::toCompactString(root);
}

Json::Value BatchMQRequestBody::toJson(const MQMessageQueue& mq) const { return queueToJson(mq); }

void LockBatchResponseBody::Decode(const MemoryBlock* body, std::vector<MQMessageQueue>& out) {
  Json::Value root;
  if (!RemotingSerializable::parseObjectBody(body, root)) {
    LOG_WARN("decode LockBatchResponseBody error");
    return;
  }

  const Json::Value& mqs = root["lockOKMQSet"];
  if (!mqs.isArray()) {
    LOG_DEBUG("LockBatchResponseBody mqs size:%d", 0);
    return;
  }
  // Counts the elements before filtering: with two objects and one string it logs 3, yet two
  // queues are appended.
  LOG_DEBUG("LockBatchResponseBody mqs size:%d", static_cast<int>(mqs.size()));
  for (const auto& qd : mqs) {
    if (!qd.isObject()) {
      // One malformed element is passed over without giving up the queues after it.
      continue;
    }
    MQMessageQueue mq(RemotingSerializable::getString(qd, "topic"), RemotingSerializable::getString(qd, "brokerName"),
                      RemotingSerializable::getInt(qd, "queueId"));
    LOG_DEBUG("LockBatchResponseBody MQ:%s", mq.toString().c_str());
    out.push_back(mq);
  }
}

}  // namespace ostrevia
