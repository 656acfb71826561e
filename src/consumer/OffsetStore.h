// The consume offsets of one consumer group: per message queue, the queue offset from which
// the group has not consumed yet. The base keeps them in memory; the two stores make them
// durable, on the broker that owns the queue (RemoteBrokerOffsetStore, clustering) or in a
// file under the home directory (LocalFileOffsetStore, broadcasting).
// Owns: m_offsetTable. m_clientFactory is not owned.
// Called from: pull task threads, remoting callback threads, consume threads, the client
// factory's timer thread and the consumer's start and shutdown. m_lock guards m_offsetTable
// and the last read failures. Locks: docs/THREADS.md, "Push consumer".
#ifndef OSTREVIA_CONSUMER_OFFSETSTORE_H_
#define OSTREVIA_CONSUMER_OFFSETSTORE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MQMessageQueue.h"
#include "SessionCredentials.h"

namespace ostrevia {

class MQClientFactory;

enum ReadOffsetType : int32_t {
  READ_MEMORY = 0,             // the in-memory table only
  READ_STORE = 1,              // the durable store: broker or file
  READ_MEMORY_THEN_STORE = 2,  // memory, and the durable store when memory has no entry
};

// What readOffset answers besides an offset (>= 0).
const int64_t OFFSET_NOT_FOUND = -1;     // no offset is stored for the queue (yet)
const int64_t OFFSET_READ_FAILED = -2;   // the store could not be read: try again later

// Why a read of the durable store answered OFFSET_READ_FAILED.
struct OffsetReadFailure {
  int32_t code = -1;  // the broker's response code; -1 for a client-side failure or no answer
  std::string text;
};

class OffsetStore {
 public:
  OffsetStore(const std::string& groupName, MQClientFactory* factory);
  virtual ~OffsetStore();
  OffsetStore(const OffsetStore&) = delete;
  OffsetStore& operator=(const OffsetStore&) = delete;

  virtual void load() = 0;
  // Insert or overwrite; no check that the offset grows.
  virtual void updateOffset(const MQMessageQueue& mq, int64_t offset);
  // An offset >= 0, OFFSET_NOT_FOUND (-1) or OFFSET_READ_FAILED (-2); never throws for
  // broker failures.
  virtual int64_t readOffset(const MQMessageQueue& mq, ReadOffsetType type,
                             const SessionCredentials& session_credentials) = 0;
  virtual void persist(const MQMessageQueue& mq, const SessionCredentials& session_credentials) = 0;
  virtual void persistAll(const std::vector<MQMessageQueue>& mqs) = 0;
  virtual void removeOffset(const MQMessageQueue& mq) = 0;

  const std::string& getGroupName() const { return m_groupName; }

  // Why the last read of mq from the durable store failed; false when it did not fail (or
  // mq was never read from it).
  bool lastReadFailure(const MQMessageQueue& mq, OffsetReadFailure& out);

 protected:
  // The outcome of a durable read of mq, kept for lastReadFailure (under m_lock).
  void noteReadFailure(const MQMessageQueue& mq, int32_t code, const std::string& text);
  void clearReadFailure(const MQMessageQueue& mq);

  // The in-memory entry of mq, under m_lock; false when there is none.
  bool readFromMemory(const MQMessageQueue& mq, int64_t& offset);
  // The part of readOffset that memory decides: true with offset set for READ_MEMORY (the
  // entry or OFFSET_NOT_FOUND) and for READ_MEMORY_THEN_STORE with an entry; false when
  // the durable store must answer.
  bool answeredFromMemory(const MQMessageQueue& mq, ReadOffsetType type, int64_t& offset);
  std::map<MQMessageQueue, int64_t> copyOffsetTable();

  std::string m_groupName;
  std::map<MQMessageQueue, int64_t> m_offsetTable;  // guarded by m_lock
  MQClientFactory* m_clientFactory;  // not owned
  std::mutex m_lock;                 // guards m_offsetTable and m_readFailures
  std::map<MQMessageQueue, OffsetReadFailure> m_readFailures;  // guarded by m_lock
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_OFFSETSTORE_H_
