#ifndef OSTREVIA_TOOLS_LOCALBROKER_SRC_MESSAGESTORE_H_
#define OSTREVIA_TOOLS_LOCALBROKER_SRC_MESSAGESTORE_H_

// The store of one broker: topic configurations, bounded in-memory consume queues of stored
// records, the commit-log offset index, and consumer offsets; optionally mirrored in a data
// directory ("commitlog", "topics.json", "offsets.json"). Not thread safe: the owning broker
// calls it under its mutex.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "LocalCluster.h"

namespace ostrevia {
namespace localbroker {

struct TopicConfig {
  std::string name;
  int readQueueNums = 0;
  int writeQueueNums = 0;
  int perm = PERM_READ | PERM_WRITE;
};

struct StoredRecord {
  std::string bytes;  // the record in the stored-message layout
  std::string topic;
  int queueId = 0;
  std::int64_t queueOffset = 0;
  std::int64_t commitLogOffset = 0;
  std::int64_t storeTimestamp = 0;
  std::string tags;
};

// What a send puts into a record; the store adds offsets, store time and store host.
struct RecordInput {
  std::string topic;
  int queueId = 0;
  int flag = 0;
  int sysFlag = 0;
  std::int64_t bornTimestamp = 0;
  std::uint32_t bornIp = 0;
  std::uint16_t bornPort = 0;
  int reconsumeTimes = 0;
  std::int64_t preparedTransactionOffset = 0;
  std::string body;
  std::string properties;
};

// Writes one record in the stored-message layout.
std::string writeRecord(const RecordInput& in, std::int64_t queueOffset, std::int64_t commitLogOffset,
                        std::int64_t storeTimestamp, std::uint32_t storeIp, std::uint16_t storePort);
// Reads a record back; nullopt when the bytes are not one whole record.
std::optional<StoredMessage> readRecord(const std::string& bytes);
// 32 upper-case hex digits: store IPv4 address, store port (32-bit), commit-log offset.
std::string offsetMessageId(std::uint32_t storeIp, std::uint16_t storePort, std::int64_t commitLogOffset);
// The value of one key in a properties string (key 0x01 value 0x02 ...).
std::string propertyOf(const std::string& properties, const std::string& key);
std::map<std::string, std::string> parseProperties(const std::string& properties);
std::string writeProperties(const std::map<std::string, std::string>& properties);

enum class PullStatus { kFound, kNoNewMessage, kNoMatchedMessage, kOffsetIllegal };

struct PullOutcome {
  PullStatus status = PullStatus::kNoNewMessage;
  std::int64_t nextBeginOffset = 0;
  std::int64_t minOffset = 0;
  std::int64_t maxOffset = 0;
  std::string body;
  int count = 0;
};

class MessageStore {
 public:
  MessageStore(std::size_t maxMessagesPerQueue, std::size_t maxBytesPerQueue);
  ~MessageStore();
  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  // Loads (and from then on mirrors) the data directory; throws std::runtime_error.
  void open(const std::string& dir);

  const TopicConfig* topic(const std::string& name) const;
  void putTopic(const TopicConfig& config);
  std::vector<std::string> topicNames() const;

  std::shared_ptr<const StoredRecord> append(const RecordInput& in, std::uint32_t storeIp,
                                             std::uint16_t storePort, std::int64_t now);
  std::shared_ptr<const StoredRecord> byCommitLogOffset(std::int64_t offset) const;
  // Replaces the kept record at the queue offset by a spoiled copy (LocalBroker::damageMessage).
  bool damage(const std::string& topic, int queueId, std::int64_t queueOffset, RecordDamage damage);

  std::int64_t minOffset(const std::string& topic, int queueId) const;
  std::int64_t maxOffset(const std::string& topic, int queueId) const;
  // Store time of the oldest kept message; nullopt for an empty queue.
  std::optional<std::int64_t> earliestStoreTime(const std::string& topic, int queueId) const;
  // First kept offset stored at or after the timestamp (maxOffset when none).
  std::int64_t searchOffset(const std::string& topic, int queueId, std::int64_t timestamp) const;
  std::vector<std::shared_ptr<const StoredRecord>> records(const std::string& topic, int queueId) const;

  // Reads up to maxCount records from offset whose tag is in the set (every record when empty).
  PullOutcome read(const std::string& topic, int queueId, std::int64_t offset, int maxCount,
                   const std::set<std::string>& tags) const;

  std::optional<std::int64_t> consumerOffset(const std::string& group, const std::string& topic,
                                             int queueId) const;
  void setConsumerOffset(const std::string& group, const std::string& topic, int queueId,
                         std::int64_t offset);

 private:
  struct Queue {
    std::int64_t base = 0;  // queue offset of records.front()
    std::deque<std::shared_ptr<const StoredRecord>> records;
    std::size_t bytes = 0;
  };
  using QueueKey = std::pair<std::string, int>;
  using OffsetKey = std::tuple<std::string, std::string, int>;  // group, topic, queue id

  void index(const std::shared_ptr<StoredRecord>& record);
  void saveTopics() const;
  void saveOffsets() const;
  const Queue* queue(const std::string& topic, int queueId) const;

  std::size_t m_maxMessages;
  std::size_t m_maxBytes;
  std::string m_dir;
  std::FILE* m_commitLog = nullptr;  // owned
  std::int64_t m_commitLogOffset = 0;
  std::int64_t m_lastStoreTimestamp = 0;
  std::map<std::string, TopicConfig> m_topics;
  std::map<QueueKey, Queue> m_queues;
  std::map<std::int64_t, std::shared_ptr<const StoredRecord>> m_byCommitLogOffset;
  std::map<OffsetKey, std::int64_t> m_offsets;
};

}  // namespace localbroker
}  // namespace ostrevia

#endif  // OSTREVIA_TOOLS_LOCALBROKER_SRC_MESSAGESTORE_H_
