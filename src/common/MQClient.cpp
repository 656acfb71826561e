/*
 * Keeps a client's settings and lifecycle state, and passes its topic, offset and message calls on
 * to a factory obtained from MQClientManager. Each of those calls first builds a FactoryCall,
 * which checks and counts the call under m_callGateMutex and uncounts it on destruction. start()
 * fetches the factory but neither opens the gate nor sets the state, so calls throw until
 * openCallGate() has run and m_serviceState is STATE_RUNNING. closeCallGate() belongs before
 * shutdown(), because shutdown() clears m_clientFactory without taking the mutex.
 */
#include "MQClient.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "MQClientException.h"
#include "MQClientFactory.h"
#include "MQClientManager.h"
#include "common/UtilAll.h"
#include "log/Logging.h"

namespace ostrevia {

namespace {

// getenv returns null for an unset variable, and a std::string must not be built from null, so
// unset becomes an empty address.
std::string namesrvAddrFromEnvironment() {
  const char* addr = std::getenv("NAMESRV_ADDR");
  return addr == nullptr ? std::string() : std::string(addr);
}

// hardware_concurrency() may return 0 when the count is unknown; 1 keeps the pull thread number
// positive.
int hardwareThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

MQClient::MQClient()
    : m_namesrvAddr(namesrvAddrFromEnvironment()),
      m_instanceName("DEFAULT"),
      m_clientFactory(nullptr),
      m_serviceState(STATE_CREATED),
      m_pullThreadNum(hardwareThreads()),
      m_tcpConnectTimeout(3000),
      m_tcpTransportTryLockTimeout(3),
      m_callGateOpen(false),
      m_callsInProgress(0) {}

MQClient::~MQClient() {}

// Joins process id, local address and instance name: process 4321 with the default instance gives
// "4321-", the address, then "@DEFAULT".
std::string MQClient::getMQClientId() const {
  return UtilAll::to_string(static_cast<int64_t>(getpid())) + "-" + UtilAll::getLocalAddress() + "@" +
         m_instanceName;
}

void MQClient::start() {
  // A repeated start() keeps the factory it has. Thread number and timeouts are handed over only
  // here, so later changes wait for a shutdown() and a new start().
  if (m_clientFactory == nullptr) {
    m_clientFactory = MQClientManager::getInstance()->getMQClientFactory(
        getMQClientId(), m_pullThreadNum, m_tcpConnectTimeout, m_tcpTransportTryLockTimeout, m_unitName);
  }
  LOG_INFO("MQClient start,groupname:%s,clientID:%s,instanceName:%s,nameserveraddr:%s", m_groupName.c_str(),
           getMQClientId().c_str(), m_instanceName.c_str(), m_namesrvAddr.c_str());
}

void MQClient::shutdown() { m_clientFactory = nullptr; }

bool MQClient::isServiceStateOk() { return m_serviceState.load() == STATE_RUNNING; }

void MQClient::setSessionCredentials(const std::string& accessKey, const std::string& secretKey,
                                     const std::string& accessChannel) {
  m_sessionCredentials.setAccessKey(accessKey);
  m_sessionCredentials.setSecretKey(secretKey);
  m_sessionCredentials.setAuthChannel(accessChannel);
}

// Can only raise the number: with 8 from the constructor, 4 is ignored and 16 is taken.
void MQClient::setTcpTransportPullThreadNum(int num) {
  if (num > m_pullThreadNum) {
    m_pullThreadNum = num;
  }
}

// Stores whole seconds, rounded down but at least 1: 500 becomes 1 and 2500 becomes 2.
void MQClient::setTcpTransportTryLockTimeout(uint64_t timeoutMillis) {
  m_tcpTransportTryLockTimeout = timeoutMillis < 1000 ? 1 : timeoutMillis / 1000;
}

void MQClient::setLogLevel(int level) { logAdapter::getLogInstance()->setLogLevel(static_cast<elogLevel>(level)); }

int MQClient::getLogLevel() { return static_cast<int>(logAdapter::getLogInstance()->getLogLevel()); }

void MQClient::setLogFileSizeAndNum(int fileNum, int64_t perFileSize) {
  logAdapter::getLogInstance()->setLogFileNumAndSize(fileNum, perFileSize);
}

std::string MQClient::notRunningText() const {
  LifecycleState state = m_serviceState.load();
  if (state == STATE_SHUTDOWN) {
    return "The client of group[" + m_groupName + "] has been shut down";
  }
  return "The client of group[" + m_groupName + "] is not started";
}

MQClient::FactoryCall::FactoryCall(MQClient* client) : m_client(client), m_factory(nullptr) {
  std::lock_guard<std::mutex> lock(client->m_callGateMutex);
  // The gate flag is tested first, so once the gate is closed m_clientFactory is not read here.
  // Throwing before the increment keeps the count right, since a constructor that throws gets no
  // destructor call.
  if (!client->m_callGateOpen || client->m_serviceState.load() != STATE_RUNNING ||
      client->m_clientFactory == nullptr) {
    THROW_MQEXCEPTION(MQClientException, client->notRunningText(), -1);
  }
  ++client->m_callsInProgress;
  m_factory = client->m_clientFactory;
}

MQClient::FactoryCall::~FactoryCall() {
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(m_client->m_callGateMutex);
    // Only the call that brings the count to 0 wakes closeCallGate(); with three in progress, the
    // first two to end stay silent.
    drained = --m_client->m_callsInProgress == 0;
  }
  if (drained) {
    m_client->m_callGateDrained.notify_all();
  }
}

// Call after start(): taking the mutex here makes the factory pointer written earlier visible to
// each call that then passes the gate.
void MQClient::openCallGate() {
  std::lock_guard<std::mutex> lock(m_callGateMutex);
  m_callGateOpen = true;
}

void MQClient::closeCallGate() {
  std::unique_lock<std::mutex> lock(m_callGateMutex);
  m_callGateOpen = false;
  // With the flag already false the count can only fall. wait() releases the mutex while sleeping,
  // which lets FactoryCall destructors decrement. A thread that still holds a FactoryCall must not
  // come here, as it would wait for itself.
  m_callGateDrained.wait(lock, [this]() { return m_callsInProgress == 0; });
}

int64_t MQClient::earliestMsgStoreTime(const MQMessageQueue& mq) {
  // The local object lives until the return value has been computed, so the call stays counted for
  // the whole time the factory works.
  FactoryCall call(this);
  return call.factory()->earliestMsgStoreTime(mq, m_sessionCredentials);
}

int64_t MQClient::minOffset(const MQMessageQueue& mq) {
  FactoryCall call(this);
  return call.factory()->minOffset(mq, m_sessionCredentials);
}

int64_t MQClient::maxOffset(const MQMessageQueue& mq) {
  FactoryCall call(this);
  return call.factory()->maxOffset(mq, m_sessionCredentials);
}

int64_t MQClient::searchOffset(const MQMessageQueue& mq, int64_t timestamp) {
  FactoryCall call(this);
  return call.factory()->searchOffset(mq, timestamp, m_sessionCredentials);
}

MQMessageExt* MQClient::viewMessage(const std::string& msgId) {
  FactoryCall call(this);
  return call.factory()->viewMessage(msgId, m_sessionCredentials);
}

void MQClient::queryMessage(const std::string& topic, const std::string& key, int maxNum, int64_t begin,
                            int64_t end, std::vector<MQMessageExt>& /*out*/) {
  FactoryCall call(this);
  call.factory()->queryMessage(topic, key, maxNum, begin, end, m_sessionCredentials);
}

void MQClient::createTopic(const std::string& key, const std::string& newTopic, int queueNum) {
  // Stands outside the try block, so a client that is not running still throws to the caller,
  // while an MQException from the factory is only logged.
  FactoryCall call(this);
  try {
    call.factory()->createTopic(key, newTopic, queueNum, m_sessionCredentials);
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
  }
}

std::vector<MQMessageQueue> MQClient::getTopicMessageQueueInfo(const std::string& topic) {
  FactoryCall call(this);
  std::shared_ptr<TopicPublishInfo> info = call.factory()->tryToFindTopicPublishInfo(topic, m_sessionCredentials);
  // A missing route and a route without queues are treated alike: both end in the exception below,
  // so a returned list comes from a route that reported queues.
  if (info && info->hasQueues()) {
    return info->getQueueList();
  }
  THROW_MQEXCEPTION(MQClientException, "could not find MessageQueue Info of topic: [" + topic + "].", -1);
}

}  // namespace ostrevia
