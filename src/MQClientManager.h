// The process-wide registry of client factories, one per client id, created on first use.
// Owns the factories in its table. Called from every thread that starts or shuts down a
// client (the host's work pool, for the Node.js addon, among them), so
// m_factoryTableMutex guards the table and the count of clients holding each factory: a
// client holds its factory from getMQClientFactory until the factory's shutdown() releases
// it, and only the release of the last holder takes the factory out of the table. A client
// that got a factory can therefore register with it before a concurrent shutdown of another
// client destroys it.
// Locks: docs/THREADS.md, "Producer, client factory and client registry".
#ifndef OSTREVIA_MQCLIENTMANAGER_H_
#define OSTREVIA_MQCLIENTMANAGER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrevia {

class MQClientFactory;

class MQClientManager {
 public:
  static MQClientManager* getInstance();
  virtual ~MQClientManager();
  MQClientManager(const MQClientManager&) = delete;
  MQClientManager& operator=(const MQClientManager&) = delete;

  // The factory of the client id, built with these settings when there is none yet (the
  // first client of a client id fixes them). The caller holds it until it calls the
  // factory's shutdown().
  MQClientFactory* getMQClientFactory(const std::string& clientId, int pullThreadNum, uint64_t tcpConnectTimeout,
                                      uint64_t tcpTransportTryLockTimeout, const std::string& unitName);
  // Destroys the registered factory of the id, whoever still holds it; nothing when none.
  void removeClientFactory(const std::string& clientId);

  // Ends one hold on the factory. When it was the last, takes the factory out of the table
  // and hands it back to be stopped and destroyed; otherwise returns null.
  std::unique_ptr<MQClientFactory> releaseClientFactory(const std::string& clientId, MQClientFactory* factory);

  // The number of clients holding the factory of the id (0 when none is registered).
  int getHolderCount(const std::string& clientId);
  bool hasClientFactory(const std::string& clientId);

  // Runs a deferred release of a factory hold (a shut-down consumer's, once its last pull has
  // ended) on a thread of its own, since it may destroy the factory whose thread calls this.
  // The process exit waits for the releases already started; once it has begun, none starts:
  // the destructor deletes the factories left in the table itself.
  void releaseOnOwnThread(std::function<void()> release);

 private:
  MQClientManager();

  struct Entry {
    MQClientFactory* factory;  // owned
    int holders;
  };

  std::mutex m_factoryTableMutex;
  std::map<std::string, Entry> m_factoryTable;  // guarded by m_factoryTableMutex
  // Releases running on their own threads, and whether the exit has begun; both guarded by
  // m_factoryTableMutex, m_releasesDone signalled when the count falls to zero.
  int m_releasesRunning = 0;
  bool m_exiting = false;
  std::condition_variable m_releasesDone;
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQCLIENTMANAGER_H_
