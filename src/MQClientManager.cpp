/*
 * Maps each client id to a factory and its holder count. The first request for an id constructs
 * the factory with a count of one; later requests share that pointer and raise the count. A
 * release lowers it, and the last one erases the entry and passes ownership to the caller as a
 * unique_ptr. Forced removal and the destructor delete factories themselves, after detaching them
 * from the table and dropping the mutex.
 */
#include "MQClientManager.h"

#include <vector>

#include "MQClientFactory.h"
#include "log/Logging.h"

namespace ostrevia {

MQClientManager::MQClientManager() {}

MQClientManager::~MQClientManager() {
  // Swapping into a local empties the table under the lock, so the deletes run unlocked: a factory
  // destructor calling back into this object would otherwise deadlock on the non-recursive mutex.
  std::map<std::string, Entry> remaining;
  {
    std::lock_guard<std::mutex> lock(m_factoryTableMutex);
    remaining.swap(m_factoryTable);
  }
  for (auto& entry : remaining) {
    delete entry.second.factory;
  }
}

MQClientManager* MQClientManager::getInstance() {
  // Built on first use, destroyed at exit after every client of main() is gone.
  static MQClientManager s_instance;
  return &s_instance;
}

MQClientFactory* MQClientManager::getMQClientFactory(const std::string& clientId, int pullThreadNum,
                                                     uint64_t tcpConnectTimeout,
                                                     uint64_t tcpTransportTryLockTimeout,
                                                     const std::string& unitName) {
  std::lock_guard<std::mutex> lock(m_factoryTableMutex);
  auto it = m_factoryTable.find(clientId);
  if (it != m_factoryTable.end()) {
    ++it->second.holders;
    return it->second.factory;
  }
  // Construction only builds the client API and its pools: no network work under the lock.
  MQClientFactory* factory =
      new MQClientFactory(clientId, pullThreadNum, tcpConnectTimeout, tcpTransportTryLockTimeout, unitName);
  m_factoryTable[clientId] = Entry{factory, 1};
  return factory;
}

void MQClientManager::removeClientFactory(const std::string& clientId) {
  MQClientFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_factoryTableMutex);
    auto it = m_factoryTable.find(clientId);
    if (it == m_factoryTable.end()) {
      return;
    }
    factory = it->second.factory;
    m_factoryTable.erase(it);
  }
  delete factory;
}

std::unique_ptr<MQClientFactory> MQClientManager::releaseClientFactory(const std::string& clientId,
                                                                       MQClientFactory* factory) {
  std::lock_guard<std::mutex> lock(m_factoryTableMutex);
  auto it = m_factoryTable.find(clientId);
  // The pointer must match as well as the id: after a forced removal and a new registration, a
  // late release of the old factory must not lower the new one's count.
  if (it == m_factoryTable.end() || it->second.factory != factory) {
    LOG_WARN("release of an unregistered client factory:%s", clientId.c_str());
    return std::unique_ptr<MQClientFactory>();
  }
  if (it->second.holders > 0) {
    --it->second.holders;
  }
  // With two holders, the first release leaves 1 and returns null; the second reaches 0 and goes
  // on to the erase.
  if (it->second.holders > 0) {
    return std::unique_ptr<MQClientFactory>();
  }
  m_factoryTable.erase(it);
  return std::unique_ptr<MQClientFactory>(factory);
}

int MQClientManager::getHolderCount(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(m_factoryTableMutex);
  auto it = m_factoryTable.find(clientId);
  return it == m_factoryTable.end() ? 0 : it->second.holders;
}

bool MQClientManager::hasClientFactory(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(m_factoryTableMutex);
  return m_factoryTable.count(clientId) != 0;
}

}  // namespace ostrevia
