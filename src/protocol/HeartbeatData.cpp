/*
 * Collects the producer and consumer groups of one client and writes them as a single JSON object.
 * Inserts append under the mutex of their own list, and Encode later takes the same mutexes to
 * turn each entry into JSON through its toJson().
 */
#include "protocol/HeartbeatData.h"

#include "protocol/RemotingSerializable.h"

namespace ostrevia {

Json::Value ProducerData::toJson() const {
  Json::Value outJson(Json::objectValue);
  outJson["groupName"] = groupName;
  return outJson;
}

Json::Value ConsumerData::toJson() const {
  Json::Value outJson(Json::objectValue);
  outJson["groupName"] = groupName;
  outJson["consumeFromWhere"] = consumeFromWhere;
  outJson["consumeType"] = consumeType;
  outJson["messageModel"] = messageModel;
  if (!subscriptionDataSet.empty()) {
    Json::Value subs(Json::arrayValue);
    for (const auto& sub : subscriptionDataSet) {
      subs.append(sub.toJson());
    }
    outJson["subscriptionDataSet"] = subs;
  }
  return outJson;
}

void HeartbeatData::insertDataToProducerDataSet(const ProducerData& producerData) {
  std::lock_guard<std::mutex> lock(m_producerDataMutex);
  // Appends without looking for an equal group name, so a group inserted twice is sent twice.
  m_producerDataSet.push_back(producerData);
}

void HeartbeatData::insertDataToConsumerDataSet(const ConsumerData& consumerData) {
  std::lock_guard<std::mutex> lock(m_consumerDataMutex);
  m_consumerDataSet.push_back(consumerData);
}

bool HeartbeatData::isProducerDataSetEmpty() {
  std::lock_guard<std::mutex> lock(m_producerDataMutex);
  // The answer holds only while the lock does: another thread may insert right after the return.
  return m_producerDataSet.empty();
}

bool HeartbeatData::isConsumerDataSetEmpty() {
  std::lock_guard<std::mutex> lock(m_consumerDataMutex);
  return m_consumerDataSet.empty();
}

// The two mutexes are taken one after the other, never together, so no lock order has to be kept.
// In return the lists are not one snapshot: a producer inserted while the consumers are being
// written is still included. The client id is read without a lock, so set it beforehand. With both
// lists empty only "clientID" is written.
void HeartbeatData::Encode(std::string& outData) {
  Json::Value root(Json::objectValue);
  root["clientID"] = m_clientID;
  {
    std::lock_guard<std::mutex> lock(m_consumerDataMutex);
    if (!m_consumerDataSet.empty()) {
      Json::Value consumers(Json::arrayValue);
      for (const auto& consumer : m_consumerDataSet) {
        consumers.append(consumer.toJson());
      }
      root["consumerDataSet"] = consumers;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_producerDataMutex);
    if (!m_producerDataSet.empty()) {
      Json::Value producers(Json::arrayValue);
      for (const auto& producer : m_producerDataSet) {
        producers.append(producer.toJson());
      }
      root["producerDataSet"] = producers;
    }
  }
  // Written with no list lock held.
  outData = RemotingSerializable::toCompactString(root);
}

}  // namespace ostrevia
