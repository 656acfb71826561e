// Typed headers: the scalar parameters of each request and response kind, carried in the
// "extFields" object of a command's JSON header. Request headers write themselves with
// Encode; headers that arrive from peers are read with their static Decode (the caller
// owns the result). Every header also lists its members as name -> text for the request
// signature (SetDeclaredFieldOfCommandHeader), never overwriting a key already present.
//
// JSON forms: strings as strings, 32-bit numbers as numbers, 64-bit numbers as strings of
// decimal text, booleans as booleans. Peers send every extension value as a string; a
// decoder ignores members that are not strings. A 64-bit member whose text is not a
// decimal number makes its decoder throw MQClientException.
//
// Plain records, used by one thread at a time.
#ifndef OSTREVIA_PROTOCOL_COMMANDHEADER_H_
#define OSTREVIA_PROTOCOL_COMMANDHEADER_H_

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

namespace ostrevia {

class CommandHeader {
 public:
  virtual ~CommandHeader() = default;
  virtual void Encode(Json::Value& /*extFields*/) {}
  virtual void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& /*fields*/) {}
};

// ---- Requests written by this client ----

class GetRouteInfoRequestHeader : public CommandHeader {
 public:
  explicit GetRouteInfoRequestHeader(const std::string& topicName = "") : topic(topicName) {}
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string topic;
};

class UnregisterClientRequestHeader : public CommandHeader {
 public:
  UnregisterClientRequestHeader() = default;
  UnregisterClientRequestHeader(const std::string& clientId, const std::string& producer,
                                const std::string& consumer)
      : clientID(clientId), producerGroup(producer), consumerGroup(consumer) {}
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string clientID;
  std::string producerGroup;
  std::string consumerGroup;
};

class GetConsumerListByGroupRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string consumerGroup;
};

class CreateTopicRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string topic;
  std::string defaultTopic;
  int readQueueNums = 0;
  int writeQueueNums = 0;
  int perm = 0;
  std::string topicFilterType;
};

class GetMinOffsetRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string topic;
  int queueId = 0;
};

class GetMaxOffsetRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string topic;
  int queueId = 0;
};

class GetEarliestMsgStoretimeRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string topic;
  int queueId = 0;
};

class SearchOffsetRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string topic;
  int queueId = 0;
  int64_t timestamp = 0;
};

class ViewMessageRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  int64_t offset = 0;
};

class QueryConsumerOffsetRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string consumerGroup;
  std::string topic;
  int queueId = 0;
};

class UpdateConsumerOffsetRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string consumerGroup;
  std::string topic;
  int queueId = 0;
  int64_t commitOffset = 0;
};

class ConsumerSendMsgBackRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string group;
  int delayLevel = 0;
  int64_t offset = 0;
};

class SendMessageRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  // Also logs every member at debug level.
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  // Carried for callers, but neither sent nor signed.
  int getReconsumeTimes() const { return m_reconsumeTimes; }
  void setReconsumeTimes(int times) { m_reconsumeTimes = times; }

  std::string producerGroup;
  std::string topic;
  std::string defaultTopic;
  int defaultTopicQueueNums = 0;
  int queueId = 0;
  int sysFlag = 0;
  int64_t bornTimestamp = 0;
  int flag = 0;
  std::string properties;

 private:
  int m_reconsumeTimes = 0;
};

// Long-polling pull: suspendTimeoutMillis says how long the broker may hold the request.
class PullMessageRequestHeader : public CommandHeader {
 public:
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string consumerGroup;
  std::string topic;
  int queueId = 0;
  int maxMsgNums = 0;
  int sysFlag = 0;
  std::string subscription;
  int64_t queueOffset = 0;
  int64_t commitOffset = 0;
  int64_t suspendTimeoutMillis = 0;
  int64_t subVersion = 0;
};

// ---- Responses, decoded from what brokers and name servers send ----

class SendMessageResponseHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  std::string msgId;
  int queueId = 0;
  int64_t queueOffset = 0;
};

class PullMessageResponseHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  int64_t suggestWhichBrokerId = 0;
  int64_t nextBeginOffset = 0;
  int64_t minOffset = 0;
  int64_t maxOffset = 0;
};

class QueryConsumerOffsetResponseHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  int64_t offset = 0;
};

class SearchOffsetResponseHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  int64_t offset = 0;
};

class GetMaxOffsetResponseHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  int64_t offset = 0;
};

class GetMinOffsetResponseHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  int64_t offset = 0;
};

class GetEarliestMsgStoretimeResponseHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  int64_t timestamp = 0;
};

// No members: the consumer ids travel in the body.
class GetConsumerListByGroupResponseHeader : public CommandHeader {};

// ---- Requests that brokers send to this client ----

class NotifyConsumerIdsChangedRequestHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  void setGroup(const std::string& group) { m_consumerGroup = group; }
  const std::string& getGroup() const { return m_consumerGroup; }

 private:
  std::string m_consumerGroup;
};

class ResetOffsetRequestHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  void setTopic(const std::string& value) { m_topic = value; }
  const std::string& getTopic() const { return m_topic; }
  void setGroup(const std::string& value) { m_group = value; }
  const std::string& getGroup() const { return m_group; }
  void setTimeStamp(int64_t value) { m_timestamp = value; }
  int64_t getTimeStamp() const { return m_timestamp; }
  void setForceFlag(bool value) { m_isForce = value; }
  bool getForceFlag() const { return m_isForce; }

 private:
  std::string m_topic;
  std::string m_group;
  int64_t m_timestamp = 0;
  bool m_isForce = false;
};

class GetConsumerRunningInfoRequestHeader : public CommandHeader {
 public:
  static CommandHeader* Decode(const Json::Value& extFields);
  void Encode(Json::Value& extFields) override;
  void SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) override;

  void setConsumerGroup(const std::string& value) { m_consumerGroup = value; }
  const std::string& getConsumerGroup() const { return m_consumerGroup; }
  void setClientId(const std::string& value) { m_clientId = value; }
  const std::string& getClientId() const { return m_clientId; }
  void setJstackEnable(bool value) { m_jstackEnable = value; }
  bool isJstackEnable() const { return m_jstackEnable; }

 private:
  std::string m_consumerGroup;
  std::string m_clientId;
  bool m_jstackEnable = false;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_COMMANDHEADER_H_
