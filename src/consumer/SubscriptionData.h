// One parsed subscription: topic, expression as written, the tags taken from it, one code
// per tag and a version stamp. Built once at consumer start and then only read, so it has
// no lock; pulls, heartbeats and running information take copies.
#ifndef OSTREVIA_CONSUMER_SUBSCRIPTIONDATA_H_
#define OSTREVIA_CONSUMER_SUBSCRIPTIONDATA_H_

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ostrevia {

class SubscriptionData {
 public:
  SubscriptionData();
  SubscriptionData(const std::string& topic, const std::string& subString);
  // The copy keeps the original's subVersion, so copies compare equal to it.
  SubscriptionData(const SubscriptionData& other);
  SubscriptionData& operator=(const SubscriptionData& other) = default;
  virtual ~SubscriptionData();

  const std::string& getTopic() const { return m_topic; }
  const std::string& getSubString() const { return m_subString; }
  void setSubString(const std::string& subString) { m_subString = subString; }
  int64_t getSubVersion() const { return m_subVersion; }

  std::vector<std::string>& getTagsSet() { return m_tagsSet; }
  const std::vector<std::string>& getTagsSet() const { return m_tagsSet; }
  const std::vector<int>& getCodeSet() const { return m_codeSet; }

  void putTagsSet(const std::string& tag);
  // Appends the tag's code: its leading decimal number, 0 when it has none.
  void putCodeSet(const std::string& tag);
  // Exact, case-sensitive match against the parsed tags.
  bool containTag(const std::string& tag) const;

  // Compares topic, expression, version and the number of tags, not the tags themselves.
  bool operator==(const SubscriptionData& other) const;
  bool operator!=(const SubscriptionData& other) const { return !(*this == other); }
  // By topic, then expression.
  bool operator<(const SubscriptionData& other) const;

  // "subVersion" goes out as decimal text; empty tag and code sets are left out.
  Json::Value toJson() const;

 private:
  std::string m_topic;
  std::string m_subString;
  int64_t m_subVersion;
  std::vector<std::string> m_tagsSet;
  std::vector<int> m_codeSet;
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_SUBSCRIPTIONDATA_H_
