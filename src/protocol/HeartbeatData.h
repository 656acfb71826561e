// The heartbeat a client sends to every broker: its client id, its producer groups and,
// per consumer group, how it consumes and what it subscribes. Built fresh for each round
// by the client factory and encoded once. Each of the two lists has its own mutex, so the
// factory may fill them from its producer and consumer tables without a common lock.
#ifndef OSTREVIA_PROTOCOL_HEARTBEATDATA_H_
#define OSTREVIA_PROTOCOL_HEARTBEATDATA_H_

#include <json/json.h>

#include <mutex>
#include <string>
#include <vector>

#include "ConsumeType.h"
#include "consumer/SubscriptionData.h"

namespace ostrevia {

struct ProducerData {
  std::string groupName;

  bool operator<(const ProducerData& other) const { return groupName < other.groupName; }
  Json::Value toJson() const;
};

struct ConsumerData {
  std::string groupName;
  int consumeType = CONSUME_PASSIVELY;
  int messageModel = CLUSTERING;
  int consumeFromWhere = CONSUME_FROM_LAST_OFFSET;
  std::vector<SubscriptionData> subscriptionDataSet;

  bool operator<(const ConsumerData& other) const { return groupName < other.groupName; }
  // "subscriptionDataSet" is left out when the group subscribes nothing.
  Json::Value toJson() const;
};

class HeartbeatData {
 public:
  HeartbeatData() = default;
  HeartbeatData(const HeartbeatData&) = delete;
  HeartbeatData& operator=(const HeartbeatData&) = delete;
  virtual ~HeartbeatData() = default;

  void setClientID(const std::string& clientID) { m_clientID = clientID; }
  const std::string& getClientID() const { return m_clientID; }

  void insertDataToProducerDataSet(const ProducerData& producerData);
  void insertDataToConsumerDataSet(const ConsumerData& consumerData);
  bool isProducerDataSetEmpty();
  bool isConsumerDataSetEmpty();

  // Compact JSON; a list that is empty is left out altogether.
  void Encode(std::string& outData);

 private:
  std::string m_clientID;
  std::mutex m_producerDataMutex;  // guards m_producerDataSet
  std::vector<ProducerData> m_producerDataSet;
  std::mutex m_consumerDataMutex;  // guards m_consumerDataSet
  std::vector<ConsumerData> m_consumerDataSet;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_HEARTBEATDATA_H_
