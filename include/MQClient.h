// The common base of producers and consumers: what identifies a client (group, instance
// name, client id), where it finds the service (name server list or domain), its
// connection settings and credentials, and the shared MQClientFactory of its client id.
// Setters are for the time before start(); they take no lock. The state is atomic
// because sending and querying threads read it while start() and shutdown() write it.
// m_callGateMutex guards the count of calls in progress that use the factory, so that
// shutdown() can wait for them before the factory may be destroyed.
// Locks: docs/THREADS.md, "Producer, client factory and client registry".
#ifndef OSTREVIA_MQCLIENT_H_
#define OSTREVIA_MQCLIENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "MQMessageExt.h"
#include "MQMessageQueue.h"
#include "SessionCredentials.h"

namespace ostrevia {

class MQClientFactory;

enum LifecycleState {
  STATE_CREATED = 0,
  STATE_RUNNING = 1,
  STATE_SHUTDOWN = 2,
  // A start that failed part-way stays here unless the subclass resets it.
  STATE_STARTING = 3,
};

class MQClient {
 public:
  MQClient();
  virtual ~MQClient();
  MQClient(const MQClient&) = delete;
  MQClient& operator=(const MQClient&) = delete;

  // Takes the factory of the current client id (first start only) and logs the identity.
  virtual void start();
  // Drops the factory pointer; the subclasses release the factory first.
  virtual void shutdown();
  virtual bool isServiceStateOk();

  const std::string& getGroupName() const { return m_groupName; }
  void setGroupName(const std::string& groupName) { m_groupName = groupName; }
  const std::string& getNamesrvAddr() const { return m_namesrvAddr; }
  void setNamesrvAddr(const std::string& namesrvAddr) { m_namesrvAddr = namesrvAddr; }
  const std::string& getNamesrvDomain() const { return m_namesrvDomain; }
  void setNamesrvDomain(const std::string& namesrvDomain) { m_namesrvDomain = namesrvDomain; }
  const std::string& getInstanceName() const { return m_instanceName; }
  void setInstanceName(const std::string& instanceName) { m_instanceName = instanceName; }
  const std::string& getUnitName() const { return m_unitName; }
  void setUnitName(const std::string& unitName) { m_unitName = unitName; }
  MQClientFactory* getFactory() const { return m_clientFactory; }
  LifecycleState getServiceState() const { return m_serviceState.load(); }

  // Process id, "-", local address, "@", instance name; computed afresh on every call.
  std::string getMQClientId() const;

  const SessionCredentials& getSessionCredentials() const { return m_sessionCredentials; }
  // Signature and signature method stay as they are.
  void setSessionCredentials(const std::string& accessKey, const std::string& secretKey,
                             const std::string& accessChannel);

  // Only raises the pool size: a smaller value than the hardware threads is ignored.
  void setTcpTransportPullThreadNum(int num);
  int getTcpTransportPullThreadNum() const { return m_pullThreadNum; }
  void setTcpTransportConnectTimeout(uint64_t timeoutMillis) { m_tcpConnectTimeout = timeoutMillis; }
  uint64_t getTcpTransportConnectTimeout() const { return m_tcpConnectTimeout; }
  // Stored in whole seconds, at least 1.
  void setTcpTransportTryLockTimeout(uint64_t timeoutMillis);
  uint64_t getTcpTransportTryLockTimeout() const { return m_tcpTransportTryLockTimeout; }

  // Process-wide logger settings: the last client to set them wins. Levels 1 fatal to 6 trace.
  void setLogLevel(int level);
  int getLogLevel();
  void setLogFileSizeAndNum(int fileNum, int64_t perFileSize);

  // Queries through the factory with this client's credentials; refused unless running.
  int64_t earliestMsgStoreTime(const MQMessageQueue& mq);
  int64_t minOffset(const MQMessageQueue& mq);
  int64_t maxOffset(const MQMessageQueue& mq);
  int64_t searchOffset(const MQMessageQueue& mq, int64_t timestamp);
  // The caller owns the result; always null, brokers are not asked.
  MQMessageExt* viewMessage(const std::string& msgId);
  void queryMessage(const std::string& topic, const std::string& key, int maxNum, int64_t begin,
                    int64_t end, std::vector<MQMessageExt>& out);
  void createTopic(const std::string& key, const std::string& newTopic, int queueNum);
  std::vector<MQMessageQueue> getTopicMessageQueueInfo(const std::string& topic);

 protected:
  // Admits one call that uses the factory; refused with MQClientException unless running.
  class FactoryCall {
   public:
    explicit FactoryCall(MQClient* client);
    ~FactoryCall();
    FactoryCall(const FactoryCall&) = delete;
    FactoryCall& operator=(const FactoryCall&) = delete;
    MQClientFactory* factory() const { return m_factory; }

   private:
    MQClient* m_client;
    MQClientFactory* m_factory;
  };

  // Text of the refusal of a call made while the client is not running.
  virtual std::string notRunningText() const;
  // Stops admitting calls and waits for those in progress (each bounded by its timeouts).
  void closeCallGate();
  void openCallGate();

  std::string m_namesrvAddr;
  std::string m_namesrvDomain;
  std::string m_instanceName;
  std::string m_groupName;
  MQClientFactory* m_clientFactory;  // not owned: MQClientManager owns the factories
  std::atomic<LifecycleState> m_serviceState;
  int m_pullThreadNum;
  uint64_t m_tcpConnectTimeout;
  uint64_t m_tcpTransportTryLockTimeout;
  std::string m_unitName;
  SessionCredentials m_sessionCredentials;

 private:
  std::mutex m_callGateMutex;
  std::condition_variable m_callGateDrained;
  bool m_callGateOpen;    // guarded by m_callGateMutex
  int m_callsInProgress;  // guarded by m_callGateMutex
};

}  // namespace ostrevia

#endif  // OSTREVIA_MQCLIENT_H_
