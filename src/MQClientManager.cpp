#include "MQClientManager.h"

#include <system_error>
#include <vector>

#include "MQClientFactory.h"
#include "common/ThreadUtil.h"
#include "log/Logging.h"

namespace ostrevia {

MQClientManager::MQClientManager() {}

MQClientManager::~MQClientManager() {
  std::map<std::string, Entry> remaining;
  {
    // A release under way shuts its factory down (taking this mutex, which the wait gives
    // up); one that would start while the factories below are deleted does not start.
    std::unique_lock<std::mutex> lock(m_factoryTableMutex);
    m_exiting = true;
    m_releasesDone.wait(lock, [this]() { return m_releasesRunning == 0; });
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

void MQClientManager::releaseOnOwnThread(std::function<void()> release) {
  {
    std::lock_guard<std::mutex> lock(m_factoryTableMutex);
    if (m_exiting) {
      return;
    }
    ++m_releasesRunning;
  }
  auto ended = [this]() {
    std::lock_guard<std::mutex> lock(m_factoryTableMutex);
    if (--m_releasesRunning == 0) {
      m_releasesDone.notify_all();  // under the lock: the waiter cannot be gone before
    }
  };
  try {
    runOnDetachedThread([release, ended]() {
      try {
        release();
      } catch (const std::exception& e) {
        LOG_ERROR("release of a client factory failed: %s", e.what());
      }
      ended();
    });
  } catch (const std::system_error& e) {
    LOG_ERROR("no thread for the release of a client factory: %s", e.what());
    ended();
  }
}

bool MQClientManager::hasClientFactory(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(m_factoryTableMutex);
  return m_factoryTable.count(clientId) != 0;
}

}  // namespace ostrevia
