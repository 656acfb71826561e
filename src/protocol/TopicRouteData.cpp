/*
 * Turns a name server's JSON answer into a route value and compares such values. Decode parses the
 * body, copies the queue and broker entries one by one and sorts both lists by broker name; the
 * equality operators rely on that order, since they compare the lists position by position. Lists
 * and entries of the wrong JSON type are skipped, so null comes back only for a missing body or
 * one that is not a JSON object.
 */
#include "protocol/TopicRouteData.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "log/Logging.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

namespace {

// Broker ids are member names; a name that is not a whole base-10 number in int range is
// refused rather than read as 0, which would pass an unknown entry off as the master.
bool parseBrokerId(const std::string& text, int& id) {
  if (text.empty()) {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // Each test refuses another case: errno catches a number too long for long long, end at the
  // start means no digits, and a leftover character means trailing text, so "12a" fails at the
  // 'a'. "2147483648" fits a long long but exceeds INT_MAX, and the cast would change it.
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX) {
    return false;
  }
  id = static_cast<int>(value);
  return true;
}

}  // namespace

bool QueueData::operator==(const QueueData& other) const {
  return brokerName == other.brokerName && readQueueNums == other.readQueueNums &&
         writeQueueNums == other.writeQueueNums && perm == other.perm;
}

bool BrokerData::operator==(const BrokerData& other) const {
  return brokerName == other.brokerName && brokerAddrs == other.brokerAddrs;
}

bool TopicRouteData::operator==(const TopicRouteData& other) const {
  return m_brokerDatas == other.m_brokerDatas && m_orderTopicConf == other.m_orderTopicConf &&
         m_queueDatas == other.m_queueDatas;
}

std::string TopicRouteData::selectBrokerAddr() const {
  for (const auto& brokerData : m_brokerDatas) {
    // A broker with slaves only has no key 0 and is passed over. In a sorted list the lowest
    // broker name with a master wins.
    auto it = brokerData.brokerAddrs.find(0);
    if (it != brokerData.brokerAddrs.end()) {
      return it->second;
    }
  }
  return std::string();
}

TopicRouteData* TopicRouteData::Decode(const MemoryBlock* body) {
  if (body == nullptr) {
    LOG_ERROR("parse json error:%s, value isArray:%d, isObject:%d", "no body", 0, 0);
    return nullptr;
  }
  Json::Value root;
  std::string errs;
  bool parsed = RemotingSerializable::parseJson(body->getData(), static_cast<size_t>(std::max(body->getSize(), 0)),
                                                root, errs, true);
  if (!parsed || !root.isObject()) {
    if (parsed) {
      errs = "route is not a JSON object";
    }
    LOG_ERROR("parse json error:%s, value isArray:%d, isObject:%d", errs.c_str(), root.isArray() ? 1 : 0,
              root.isObject() ? 1 : 0);
    return nullptr;
  }

  TopicRouteData* trd = new TopicRouteData();
  trd->setOrderTopicConf(RemotingSerializable::getString(root, "orderTopicConf"));

  const Json::Value& qds = root["queueDatas"];
  if (qds.isArray()) {
    for (const auto& qd : qds) {
      if (!qd.isObject()) {
        continue;
      }
      QueueData d;
      d.brokerName = RemotingSerializable::getString(qd, "brokerName");
      d.readQueueNums = RemotingSerializable::getInt(qd, "readQueueNums");
      d.writeQueueNums = RemotingSerializable::getInt(qd, "writeQueueNums");
      d.perm = RemotingSerializable::getInt(qd, "perm");
      trd->m_queueDatas.push_back(d);
    }
  }
  // Stable, because operator< looks at the name alone: two entries of one broker keep the order in
  // which they came.
  std::stable_sort(trd->m_queueDatas.begin(), trd->m_queueDatas.end());

  const Json::Value& bds = root["brokerDatas"];
  if (bds.isArray()) {
    for (const auto& bd : bds) {
      if (!bd.isObject()) {
        continue;
      }
      BrokerData d;
      d.brokerName = RemotingSerializable::getString(bd, "brokerName");
      LOG_DEBUG("brokerName:%s", d.brokerName.c_str());
      const Json::Value& bas = bd["brokerAddrs"];
      if (bas.isObject()) {
        for (auto it = bas.begin(); it != bas.end(); ++it) {
          std::string key = it.name();
          std::string addr = it->isString() ? it->asString() : std::string();
          int id = 0;
          if (!parseBrokerId(key, id)) {
            LOG_WARN("ignore broker address with bad broker id:%s, broker:%s", key.c_str(), d.brokerName.c_str());
            continue;
          }
          LOG_DEBUG("brokerid:%s,brokerAddr:%s", key.c_str(), addr.c_str());
          // The last of several keys with one number wins: "1" and "01" both end up under id 1. An
          // address that is not a string is kept as empty text under its id.
          d.brokerAddrs[id] = addr;
        }
      }
      trd->m_brokerDatas.push_back(d);
    }
  }
  std::stable_sort(trd->m_brokerDatas.begin(), trd->m_brokerDatas.end());

  return trd;
}

}  // namespace ostrevia
