#include "LockBatchBody.h"

#include <algorithm>

#include "Logging.h"
#include "RemotingSerializable.h"

namespace ostrevia {

namespace {

Json::Value queueToJson(const MQMessageQueue& mq) {
  Json::Value outJson(Json::objectValue);
  outJson["topic"] = mq.getTopic();
  outJson["brokerName"] = mq.getBrokerName();
  outJson["queueId"] = mq.getQueueId();
  return outJson;
}

std::string encodeBatch(const std::string& consumerGroup, const std::string& clientId,
                        const std::vector<MQMessageQueue>& mqSet) {
  Json::Value root(Json::objectValue);
  root["consumerGroup"] = consumerGroup;
  root["clientId"] = clientId;
  if (!mqSet.empty()) {
    Json::Value queues(Json::arrayValue);
    for (const auto& mq : mqSet) {
      queues.append(queueToJson(mq));
    }
    root["mqSet"] = queues;
  }
  return RemotingSerializable::toCompactString(root);
}

}  // namespace

void LockBatchRequestBody::Encode(std::string& outData) { outData = encodeBatch(m_consumerGroup, m_clientId, m_mqSet); }

Json::Value LockBatchRequestBody::toJson(const MQMessageQueue& mq) const { return queueToJson(mq); }

void UnlockBatchRequestBody::Encode(std::string& outData) {
  outData = encodeBatch(m_consumerGroup, m_clientId, m_mqSet);
}

Json::Value UnlockBatchRequestBody::toJson(const MQMessageQueue& mq) const { return queueToJson(mq); }

void LockBatchResponseBody::Decode(const MemoryBlock* body, std::vector<MQMessageQueue>& out) {
  Json::Value root;
  std::string errs;
  if (body == nullptr ||
      !RemotingSerializable::parseJson(body->getData(), static_cast<size_t>(std::max(body->getSize(), 0)), root,
                                       errs) ||
      !root.isObject()) {
    LOG_WARN("decode LockBatchResponseBody error");
    return;
  }

  const Json::Value& mqs = root["lockOKMQSet"];
  if (!mqs.isArray()) {
    LOG_DEBUG("LockBatchResponseBody mqs size:%d", 0);
    return;
  }
  LOG_DEBUG("LockBatchResponseBody mqs size:%d", static_cast<int>(mqs.size()));
  for (const auto& qd : mqs) {
    if (!qd.isObject()) {
      continue;
    }
    MQMessageQueue mq(RemotingSerializable::getString(qd, "topic"), RemotingSerializable::getString(qd, "brokerName"),
                      RemotingSerializable::getInt(qd, "queueId"));
    LOG_DEBUG("LockBatchResponseBody MQ:%s", mq.toString().c_str());
    out.push_back(mq);
  }
}

}  // namespace ostrevia
