/*
 * Holds one subscription, compares and orders it, and turns it into JSON. The version is read from
 * the clock at construction and carried along by copies, so the same text subscribed at another
 * time can be told apart. Tags and codes are separate lists, and the caller has to fill both.
 */
#include "consumer/SubscriptionData.h"

#include <algorithm>
#include <cstdlib>

#include "common/UtilAll.h"

namespace ostrevia {

SubscriptionData::SubscriptionData() : m_subVersion(UtilAll::currentTimeMillis()) {}

SubscriptionData::SubscriptionData(const std::string& topic, const std::string& subString)
    : m_topic(topic), m_subString(subString), m_subVersion(UtilAll::currentTimeMillis()) {}

// A new field must be added to this list by hand, unlike in the defaulted assignment, or copies
// lose it.
SubscriptionData::SubscriptionData(const SubscriptionData& other)
    : m_topic(other.m_topic),
      m_subString(other.m_subString),
      m_subVersion(other.m_subVersion),
      m_tagsSet(other.m_tagsSet),
      m_codeSet(other.m_codeSet) {}

SubscriptionData::~SubscriptionData() = default;

void SubscriptionData::putTagsSet(const std::string& tag) { m_tagsSet.push_back(tag); }

void SubscriptionData::putCodeSet(const std::string& tag) {
  // strtol semantics: leading blanks and a sign accepted, stops at the first non-digit.
  long code = std::strtol(tag.c_str(), nullptr, 10);
  // For example "12ab" gives 12 and "TagA" gives 0; duplicates are kept.
  m_codeSet.push_back(static_cast<int>(code));
}

bool SubscriptionData::containTag(const std::string& tag) const {
  return std::find(m_tagsSet.begin(), m_tagsSet.end(), tag) != m_tagsSet.end();
}

bool SubscriptionData::operator==(const SubscriptionData& other) const {
  return m_subString == other.m_subString && m_subVersion == other.m_subVersion &&
         m_tagsSet.size() == other.m_tagsSet.size() && m_topic == other.m_topic;
}

bool SubscriptionData::operator<(const SubscriptionData& other) const {
  // Version and tags play no part here, so two subscriptions differing only in version are unequal
  // although neither sorts before the other, and an ordered set would keep just one.
  int ret = m_topic.compare(other.m_topic);
  if (ret != 0) {
    return ret < 0;
  }
  return m_subString.compare(other.m_subString) < 0;
}

Json::Value SubscriptionData::toJson() const {
  Json::Value outJson(Json::objectValue);
  outJson["subString"] = m_subString;
  // Brokers expect the version as text, not as a JSON number.
  outJson["subVersion"] = std::to_string(m_subVersion);
  outJson["topic"] = m_topic;
  if (!m_tagsSet.empty()) {
    Json::Value tags(Json::arrayValue);
    for (const auto& tag : m_tagsSet) {
      tags.append(tag);
    }
    outJson["tagsSet"] = tags;
  }
  if (!m_codeSet.empty()) {
    Json::Value codes(Json::arrayValue);
    for (int code : m_codeSet) {
      codes.append(code);
    }
    outJson["codeSet"] = codes;
  }
  return outJson;
}

}  // namespace ostrevia
