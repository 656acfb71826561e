// Settings of one topic, with a one-line text form: name and four numbers separated by
// single blanks. A plain value without locks.
#ifndef OSTREVIA_PROTOCOL_TOPICCONFIG_H_
#define OSTREVIA_PROTOCOL_TOPICCONFIG_H_

#include <string>

namespace ostrevia {

enum TopicFilterType {
  SINGLE_TAG = 0,
  MULTI_TAG = 1,
};

class TopicConfig {
 public:
  TopicConfig();
  explicit TopicConfig(const std::string& topicName);
  TopicConfig(const std::string& topicName, int readQueueNums, int writeQueueNums, int perm);
  virtual ~TopicConfig() = default;

  // "T1 16 16 6 0": name, read and write queue counts, permission bits, filter type.
  std::string encode() const;
  // Reads the five items back. A text that lacks them, whose numbers do not read, or whose
  // filter type is neither 0 nor 1 gives false and leaves the configuration unchanged.
  bool decode(const std::string& in);

  const std::string& getTopicName() const { return m_topicName; }
  void setTopicName(const std::string& topicName) { m_topicName = topicName; }
  int getReadQueueNums() const { return m_readQueueNums; }
  void setReadQueueNums(int readQueueNums) { m_readQueueNums = readQueueNums; }
  int getWriteQueueNums() const { return m_writeQueueNums; }
  void setWriteQueueNums(int writeQueueNums) { m_writeQueueNums = writeQueueNums; }
  int getPerm() const { return m_perm; }
  void setPerm(int perm) { m_perm = perm; }
  TopicFilterType getTopicFilterType() const { return m_topicFilterType; }
  void setTopicFilterType(TopicFilterType topicFilterType) { m_topicFilterType = topicFilterType; }

 public:
  static const int DefaultReadQueueNums;
  static const int DefaultWriteQueueNums;
  static const std::string SEPARATOR;

 private:
  std::string m_topicName;
  int m_readQueueNums;
  int m_writeQueueNums;
  int m_perm;
  TopicFilterType m_topicFilterType;
};

}  // namespace ostrevia

#endif  // OSTREVIA_PROTOCOL_TOPICCONFIG_H_
