/*
 * Keeps offsets and the reasons of failed reads in two separate maps under one mutex. A store's
 * read first asks answeredFromMemory and goes to the durable store only on false. The helpers lock
 * the non-recursive m_lock themselves, so a derived class must not hold it when calling them.
 */
#include "consumer/OffsetStore.h"

namespace ostrevia {

OffsetStore::OffsetStore(const std::string& groupName, MQClientFactory* factory)
    : m_groupName(groupName), m_clientFactory(factory) {}

OffsetStore::~OffsetStore() {}

void OffsetStore::updateOffset(const MQMessageQueue& mq, int64_t offset) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_offsetTable[mq] = offset;
}

bool OffsetStore::readFromMemory(const MQMessageQueue& mq, int64_t& offset) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_offsetTable.find(mq);
  if (it == m_offsetTable.end()) {
    return false;
  }
  offset = it->second;
  return true;
}

bool OffsetStore::answeredFromMemory(const MQMessageQueue& mq, ReadOffsetType type, int64_t& offset) {
  switch (type) {
    case READ_MEMORY:
      if (!readFromMemory(mq, offset)) offset = OFFSET_NOT_FOUND;
      return true;
    // On a miss this returns false and leaves offset as the caller passed it.
    case READ_MEMORY_THEN_STORE:
      return readFromMemory(mq, offset);
    case READ_STORE:
      return false;
  }
  offset = OFFSET_NOT_FOUND;  // not a read type
  return true;
}

bool OffsetStore::lastReadFailure(const MQMessageQueue& mq, OffsetReadFailure& out) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_readFailures.find(mq);
  if (it == m_readFailures.end()) {
    return false;
  }
  out = it->second;
  return true;
}

void OffsetStore::noteReadFailure(const MQMessageQueue& mq, int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Creates the entry or reuses the old one, so a queue keeps just its latest failure.
  OffsetReadFailure& failure = m_readFailures[mq];
  failure.code = code;
  failure.text = text;
}

void OffsetStore::clearReadFailure(const MQMessageQueue& mq) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_readFailures.erase(mq);
}

std::map<MQMessageQueue, int64_t> OffsetStore::copyOffsetTable() {
  std::lock_guard<std::mutex> lock(m_lock);
  // The copy is made before the guard unlocks, so it is one consistent snapshot.
  return m_offsetTable;
}

}  // namespace ostrevia
