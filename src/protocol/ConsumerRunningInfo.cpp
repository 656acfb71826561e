#include "protocol/ConsumerRunningInfo.h"

#include <json/json.h>

#include "protocol/RemotingSerializable.h"

namespace ostrevia {

const std::string ConsumerRunningInfo::PROP_NAMESERVER_ADDR = "PROP_NAMESERVER_ADDR";
const std::string ConsumerRunningInfo::PROP_THREADPOOL_CORE_SIZE = "PROP_THREADPOOL_CORE_SIZE";
const std::string ConsumerRunningInfo::PROP_CONSUME_ORDERLY = "PROP_CONSUMEORDERLY";
const std::string ConsumerRunningInfo::PROP_CONSUME_TYPE = "PROP_CONSUME_TYPE";
const std::string ConsumerRunningInfo::PROP_CLIENT_VERSION = "PROP_CLIENT_VERSION";
const std::string ConsumerRunningInfo::PROP_CONSUMER_START_TIMESTAMP = "PROP_CONSUMER_START_TIMESTAMP";
const std::string ConsumerRunningInfo::PROP_BLOCKED_QUEUES = "PROP_BLOCKED_QUEUES";

std::string ConsumerRunningInfo::encode() const {
  Json::Value root(Json::objectValue);
  root["jstack"] = m_jstack;

  Json::Value properties(Json::objectValue);
  for (const std::string* key : {&PROP_NAMESERVER_ADDR, &PROP_THREADPOOL_CORE_SIZE, &PROP_CONSUME_ORDERLY,
                                 &PROP_CONSUME_TYPE, &PROP_CLIENT_VERSION, &PROP_CONSUMER_START_TIMESTAMP}) {
    auto it = m_properties.find(*key);
    properties[*key] = it == m_properties.end() ? std::string() : it->second;
  }
  // Absent unless a queue is held back, so that the body is otherwise the same as ever.
  auto blocked = m_properties.find(PROP_BLOCKED_QUEUES);
  if (blocked != m_properties.end()) {
    properties[PROP_BLOCKED_QUEUES] = blocked->second;
  }
  root["properties"] = properties;

  if (!m_subscriptionSet.empty()) {
    Json::Value subscriptions(Json::arrayValue);
    for (const SubscriptionData& subscription : m_subscriptionSet) {
      subscriptions.append(subscription.toJson());
    }
    root["subscriptionSet"] = subscriptions;
  }
  // Never "{}": "jstack" and "properties" are always there, so the table's comma is followed
  // by a member.
  const std::string main = RemotingSerializable::toCompactString(root);

  // The table's keys are objects, which no JSON writer produces: written by hand.
  std::string table = "\"mqTable\":{";
  for (const auto& entry : m_mqTable) {
    std::string key = RemotingSerializable::toStyledString(entry.first.toJson());
    key.pop_back();  // the styled writer's final line break
    table += key;
    table += ":";
    table += RemotingSerializable::toStyledString(entry.second.toJson());
    table += ",";
  }
  if (m_mqTable.empty()) {
    table += "}";
  } else {
    table.back() = '}';
  }
  table += ",";

  return "{" + table + main.substr(1);
}

}  // namespace ostrevia
