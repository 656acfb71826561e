/*
 * Holds a topic's settings and converts them to and from one line of five fields: name, read
 * queues, write queues, permission and filter type. Both directions must keep the same field
 * order.
 */
#include "protocol/TopicConfig.h"

#include <sstream>

namespace ostrevia {

namespace {
// Read and write permission bits.
const int DEFAULT_PERM = 6;
}  // namespace

const int TopicConfig::DefaultReadQueueNums = 16;
const int TopicConfig::DefaultWriteQueueNums = 16;
const std::string TopicConfig::SEPARATOR = " ";

TopicConfig::TopicConfig() : TopicConfig(std::string()) {}

TopicConfig::TopicConfig(const std::string& topicName)
    : m_topicName(topicName),
      m_readQueueNums(DefaultReadQueueNums),
      m_writeQueueNums(DefaultWriteQueueNums),
      m_perm(DEFAULT_PERM),
      m_topicFilterType(SINGLE_TAG) {}

TopicConfig::TopicConfig(const std::string& topicName, int readQueueNums, int writeQueueNums, int perm)
    : m_topicName(topicName),
      m_readQueueNums(readQueueNums),
      m_writeQueueNums(writeQueueNums),
      m_perm(perm),
      m_topicFilterType(SINGLE_TAG) {}

// A default configuration named T gives "T 16 16 6 " followed by the number of SINGLE_TAG.
std::string TopicConfig::encode() const {
  std::stringstream ss;
  ss << m_topicName << SEPARATOR << m_readQueueNums << SEPARATOR << m_writeQueueNums << SEPARATOR << m_perm
     << SEPARATOR << static_cast<int>(m_topicFilterType);
  return ss.str();
}

// Extraction splits at whitespace, so a name survives the round trip only if it is non-empty and
// has no spaces. With an empty name, the first 16 is read as the name, the fields run out and the
// result is false. Text after the fifth field is ignored.
bool TopicConfig::decode(const std::string& in) {
  std::stringstream ss(in);
  std::string topicName;
  int readQueueNums = 0;
  int writeQueueNums = 0;
  int perm = 0;
  int topicFilterType = 0;
  // Parse into locals first so a short or garbled text cannot leave half the fields set.
  if (!(ss >> topicName >> readQueueNums >> writeQueueNums >> perm >> topicFilterType)) {
    return false;
  }
  // Checked as a plain integer before the cast, so the member never takes a value outside the two
  // known types.
  if (topicFilterType != SINGLE_TAG && topicFilterType != MULTI_TAG) {
    return false;
  }
  m_topicName = topicName;
  m_readQueueNums = readQueueNums;
  m_writeQueueNums = writeQueueNums;
  m_perm = perm;
  m_topicFilterType = static_cast<TopicFilterType>(topicFilterType);
  return true;
}

}  // namespace ostrevia
