#include "protocol/CommandHeader.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "MQClientException.h"
#include "common/UtilAll.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

// Every decoder starts here: "extFields" must be an object to be read at all.
void requireObject(const Json::Value& extFields) {
  if (!extFields.isObject()) {
    THROW_MQEXCEPTION(MQClientException, "extFields is not a JSON object", -1);
  }
}

const Json::Value* member(const Json::Value& extFields, const char* name) {
  const Json::Value* value = extFields.find(name, name + strlen(name));
  return (value != nullptr && value->isString()) ? value : nullptr;
}

void readString(const Json::Value& extFields, const char* name, std::string& out) {
  if (const Json::Value* value = member(extFields, name)) {
    out = value->asString();
  }
}

// Leading decimal digits as an int, as atoi reads them, but clamped instead of
// overflowing; text without digits reads as 0.
void readInt(const Json::Value& extFields, const char* name, int& out) {
  if (const Json::Value* value = member(extFields, name)) {
    std::string text = value->asString();
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (parsed > INT_MAX) {
      parsed = INT_MAX;
    } else if (parsed < INT_MIN) {
      parsed = INT_MIN;
    }
    out = static_cast<int>(parsed);
  }
}

void readBool(const Json::Value& extFields, const char* name, bool& out) {
  int number = 0;
  if (member(extFields, name) != nullptr) {
    readInt(extFields, name, number);
    out = number != 0;
  }
}

// Offsets and timestamps: anything but decimal text is refused, so that a garbled
// offset never turns silently into 0.
void readInt64(const Json::Value& extFields, const char* name, int64_t& out) {
  if (const Json::Value* value = member(extFields, name)) {
    std::string text = value->asString();
    try {
      out = UtilAll::str2ll(text.c_str());
    } catch (const MQException&) {
      throw;
    } catch (const std::exception&) {
      // The conversion raises its library's bad-cast, which callers do not expect.
      THROW_MQEXCEPTION(MQClientException, std::string("header member ") + name + " is not a decimal number", -1);
    }
  }
}

std::string boolText(bool value) { return value ? "1" : "0"; }

void declare(std::map<std::string, std::string>& fields, const char* name, const std::string& value) {
  fields.emplace(name, value);
}

void declare(std::map<std::string, std::string>& fields, const char* name, int value) {
  fields.emplace(name, std::to_string(value));
}

void declare(std::map<std::string, std::string>& fields, const char* name, int64_t value) {
  fields.emplace(name, std::to_string(value));
}

Json::Value int64Json(int64_t value) { return Json::Value(std::to_string(value)); }

}  // namespace

// ---- Requests ----

void GetRouteInfoRequestHeader::Encode(Json::Value& extFields) { extFields["topic"] = topic; }

void GetRouteInfoRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "topic", topic);
}

void UnregisterClientRequestHeader::Encode(Json::Value& extFields) {
  extFields["clientID"] = clientID;
  extFields["producerGroup"] = producerGroup;
  extFields["consumerGroup"] = consumerGroup;
}

void UnregisterClientRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "clientID", clientID);
  declare(fields, "producerGroup", producerGroup);
  declare(fields, "consumerGroup", consumerGroup);
}

void GetConsumerListByGroupRequestHeader::Encode(Json::Value& extFields) {
  extFields["consumerGroup"] = consumerGroup;
}

void GetConsumerListByGroupRequestHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "consumerGroup", consumerGroup);
}

void CreateTopicRequestHeader::Encode(Json::Value& extFields) {
  extFields["topic"] = topic;
  extFields["defaultTopic"] = defaultTopic;
  extFields["readQueueNums"] = readQueueNums;
  extFields["writeQueueNums"] = writeQueueNums;
  extFields["perm"] = perm;
  extFields["topicFilterType"] = topicFilterType;
}

void CreateTopicRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "topic", topic);
  declare(fields, "defaultTopic", defaultTopic);
  declare(fields, "readQueueNums", readQueueNums);
  declare(fields, "writeQueueNums", writeQueueNums);
  declare(fields, "perm", perm);
  declare(fields, "topicFilterType", topicFilterType);
}

void GetMinOffsetRequestHeader::Encode(Json::Value& extFields) {
  extFields["topic"] = topic;
  extFields["queueId"] = queueId;
}

void GetMinOffsetRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "topic", topic);
  declare(fields, "queueId", queueId);
}

void GetMaxOffsetRequestHeader::Encode(Json::Value& extFields) {
  extFields["topic"] = topic;
  extFields["queueId"] = queueId;
}

void GetMaxOffsetRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "topic", topic);
  declare(fields, "queueId", queueId);
}

void GetEarliestMsgStoretimeRequestHeader::Encode(Json::Value& extFields) {
  extFields["topic"] = topic;
  extFields["queueId"] = queueId;
}

void GetEarliestMsgStoretimeRequestHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "topic", topic);
  declare(fields, "queueId", queueId);
}

void SearchOffsetRequestHeader::Encode(Json::Value& extFields) {
  extFields["topic"] = topic;
  extFields["queueId"] = queueId;
  extFields["timestamp"] = int64Json(timestamp);
}

void SearchOffsetRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "topic", topic);
  declare(fields, "queueId", queueId);
  declare(fields, "timestamp", timestamp);
}

void ViewMessageRequestHeader::Encode(Json::Value& extFields) { extFields["offset"] = int64Json(offset); }

void ViewMessageRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "offset", offset);
}

void QueryConsumerOffsetRequestHeader::Encode(Json::Value& extFields) {
  extFields["consumerGroup"] = consumerGroup;
  extFields["topic"] = topic;
  extFields["queueId"] = queueId;
}

void QueryConsumerOffsetRequestHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "consumerGroup", consumerGroup);
  declare(fields, "topic", topic);
  declare(fields, "queueId", queueId);
}

void UpdateConsumerOffsetRequestHeader::Encode(Json::Value& extFields) {
  extFields["consumerGroup"] = consumerGroup;
  extFields["topic"] = topic;
  extFields["queueId"] = queueId;
  extFields["commitOffset"] = int64Json(commitOffset);
}

void UpdateConsumerOffsetRequestHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "consumerGroup", consumerGroup);
  declare(fields, "topic", topic);
  declare(fields, "queueId", queueId);
  declare(fields, "commitOffset", commitOffset);
}

void ConsumerSendMsgBackRequestHeader::Encode(Json::Value& extFields) {
  extFields["group"] = group;
  extFields["delayLevel"] = delayLevel;
  extFields["offset"] = int64Json(offset);
}

void ConsumerSendMsgBackRequestHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "group", group);
  declare(fields, "delayLevel", delayLevel);
  declare(fields, "offset", offset);
}

void SendMessageRequestHeader::Encode(Json::Value& extFields) {
  extFields["producerGroup"] = producerGroup;
  extFields["topic"] = topic;
  extFields["defaultTopic"] = defaultTopic;
  extFields["defaultTopicQueueNums"] = defaultTopicQueueNums;
  extFields["queueId"] = queueId;
  extFields["sysFlag"] = sysFlag;
  extFields["bornTimestamp"] = int64Json(bornTimestamp);
  extFields["flag"] = flag;
  extFields["properties"] = properties;
}

void SendMessageRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  LOG_DEBUG(
      "producerGroup:%s, topic:%s, defaultTopic:%s, defaultTopicQueueNums:%d, queueId:%d, sysFlag:%d, "
      "bornTimestamp:%lld, flag:%d, properties:%s",
      producerGroup.c_str(), topic.c_str(), defaultTopic.c_str(), defaultTopicQueueNums, queueId, sysFlag,
      static_cast<long long>(bornTimestamp), flag, properties.c_str());
  declare(fields, "producerGroup", producerGroup);
  declare(fields, "topic", topic);
  declare(fields, "defaultTopic", defaultTopic);
  declare(fields, "defaultTopicQueueNums", defaultTopicQueueNums);
  declare(fields, "queueId", queueId);
  declare(fields, "sysFlag", sysFlag);
  declare(fields, "bornTimestamp", bornTimestamp);
  declare(fields, "flag", flag);
  declare(fields, "properties", properties);
}

void PullMessageRequestHeader::Encode(Json::Value& extFields) {
  extFields["consumerGroup"] = consumerGroup;
  extFields["topic"] = topic;
  extFields["queueId"] = queueId;
  extFields["maxMsgNums"] = maxMsgNums;
  extFields["sysFlag"] = sysFlag;
  extFields["subscription"] = subscription;
  extFields["queueOffset"] = int64Json(queueOffset);
  extFields["commitOffset"] = int64Json(commitOffset);
  extFields["suspendTimeoutMillis"] = int64Json(suspendTimeoutMillis);
  extFields["subVersion"] = int64Json(subVersion);
}

void PullMessageRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "consumerGroup", consumerGroup);
  declare(fields, "topic", topic);
  declare(fields, "queueId", queueId);
  declare(fields, "maxMsgNums", maxMsgNums);
  declare(fields, "sysFlag", sysFlag);
  declare(fields, "subscription", subscription);
  declare(fields, "queueOffset", queueOffset);
  declare(fields, "commitOffset", commitOffset);
  declare(fields, "suspendTimeoutMillis", suspendTimeoutMillis);
  declare(fields, "subVersion", subVersion);
}

// ---- Responses ----

CommandHeader* SendMessageResponseHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<SendMessageResponseHeader> header(new SendMessageResponseHeader());
  readString(extFields, "msgId", header->msgId);
  readInt(extFields, "queueId", header->queueId);
  readInt64(extFields, "queueOffset", header->queueOffset);
  return header.release();
}

void SendMessageResponseHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "msgId", msgId);
  declare(fields, "queueId", queueId);
  declare(fields, "queueOffset", queueOffset);
}

CommandHeader* PullMessageResponseHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<PullMessageResponseHeader> header(new PullMessageResponseHeader());
  readInt64(extFields, "suggestWhichBrokerId", header->suggestWhichBrokerId);
  readInt64(extFields, "nextBeginOffset", header->nextBeginOffset);
  readInt64(extFields, "minOffset", header->minOffset);
  readInt64(extFields, "maxOffset", header->maxOffset);
  return header.release();
}

void PullMessageResponseHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "suggestWhichBrokerId", suggestWhichBrokerId);
  declare(fields, "nextBeginOffset", nextBeginOffset);
  declare(fields, "minOffset", minOffset);
  declare(fields, "maxOffset", maxOffset);
}

CommandHeader* QueryConsumerOffsetResponseHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<QueryConsumerOffsetResponseHeader> header(new QueryConsumerOffsetResponseHeader());
  readInt64(extFields, "offset", header->offset);
  return header.release();
}

void QueryConsumerOffsetResponseHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "offset", offset);
}

CommandHeader* SearchOffsetResponseHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<SearchOffsetResponseHeader> header(new SearchOffsetResponseHeader());
  readInt64(extFields, "offset", header->offset);
  return header.release();
}

void SearchOffsetResponseHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "offset", offset);
}

CommandHeader* GetMaxOffsetResponseHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<GetMaxOffsetResponseHeader> header(new GetMaxOffsetResponseHeader());
  readInt64(extFields, "offset", header->offset);
  return header.release();
}

void GetMaxOffsetResponseHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "offset", offset);
}

CommandHeader* GetMinOffsetResponseHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<GetMinOffsetResponseHeader> header(new GetMinOffsetResponseHeader());
  readInt64(extFields, "offset", header->offset);
  return header.release();
}

void GetMinOffsetResponseHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "offset", offset);
}

CommandHeader* GetEarliestMsgStoretimeResponseHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<GetEarliestMsgStoretimeResponseHeader> header(new GetEarliestMsgStoretimeResponseHeader());
  readInt64(extFields, "timestamp", header->timestamp);
  return header.release();
}

void GetEarliestMsgStoretimeResponseHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "timestamp", timestamp);
}

// ---- Requests from brokers ----

CommandHeader* NotifyConsumerIdsChangedRequestHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<NotifyConsumerIdsChangedRequestHeader> header(new NotifyConsumerIdsChangedRequestHeader());
  readString(extFields, "consumerGroup", header->m_consumerGroup);
  return header.release();
}

void NotifyConsumerIdsChangedRequestHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "consumerGroup", m_consumerGroup);
}

CommandHeader* ResetOffsetRequestHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<ResetOffsetRequestHeader> header(new ResetOffsetRequestHeader());
  readString(extFields, "topic", header->m_topic);
  readString(extFields, "group", header->m_group);
  readInt64(extFields, "timestamp", header->m_timestamp);
  readBool(extFields, "isForce", header->m_isForce);
  std::string forceText;
  readString(extFields, "isForce", forceText);
  LOG_INFO("topic:%s, group:%s, timestamp:%lld, isForce:%d,isForce:%s", header->m_topic.c_str(),
           header->m_group.c_str(), static_cast<long long>(header->m_timestamp), header->m_isForce ? 1 : 0,
           forceText.c_str());
  return header.release();
}

void ResetOffsetRequestHeader::SetDeclaredFieldOfCommandHeader(std::map<std::string, std::string>& fields) {
  declare(fields, "topic", m_topic);
  declare(fields, "group", m_group);
  declare(fields, "timestamp", m_timestamp);
  declare(fields, "isForce", boolText(m_isForce));
}

CommandHeader* GetConsumerRunningInfoRequestHeader::Decode(const Json::Value& extFields) {
  requireObject(extFields);
  std::unique_ptr<GetConsumerRunningInfoRequestHeader> header(new GetConsumerRunningInfoRequestHeader());
  readString(extFields, "consumerGroup", header->m_consumerGroup);
  readString(extFields, "clientId", header->m_clientId);
  readBool(extFields, "jstackEnable", header->m_jstackEnable);
  LOG_INFO("consumerGroup:%s, clientId:%s,  jstackEnable:%d", header->m_consumerGroup.c_str(),
           header->m_clientId.c_str(), header->m_jstackEnable ? 1 : 0);
  return header.release();
}

void GetConsumerRunningInfoRequestHeader::Encode(Json::Value& extFields) {
  extFields["consumerGroup"] = m_consumerGroup;
  extFields["clientId"] = m_clientId;
  extFields["jstackEnable"] = m_jstackEnable;
}

void GetConsumerRunningInfoRequestHeader::SetDeclaredFieldOfCommandHeader(
    std::map<std::string, std::string>& fields) {
  declare(fields, "consumerGroup", m_consumerGroup);
  declare(fields, "clientId", m_clientId);
  declare(fields, "jstackEnable", boolText(m_jstackEnable));
}

}  // namespace ostrevia
