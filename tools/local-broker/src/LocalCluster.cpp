/*
 * Assembles a local cluster of brokers, a name server and an optional address service, and runs
 * them on the threads of one IoPool. LocalBroker passes calls on to its Impl, converting arguments
 * where the two sides differ. LocalCluster's constructor builds the pool, the brokers and the name
 * server; start() brings up the pool, the brokers, the name server and then the address service,
 * and stop() takes the servers down first and the pool last. The name server can also be stopped
 * and restarted alone, and nameServerMutex orders that against a stop of the whole cluster.
 */
#include "LocalCluster.h"

#include <boost/asio.hpp>
#include <json/json.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "AddressService.h"
#include "BrokerImpl.h"
#include "IoPool.h"
#include "NameServer.h"

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;

// ---- LocalBroker: a facade over its Impl

LocalBroker::LocalBroker(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
LocalBroker::~LocalBroker() = default;
const std::string& LocalBroker::name() const { return m_impl->name(); }
std::string LocalBroker::masterAddress() const { return m_impl->masterAddress(); }
std::string LocalBroker::slaveAddress() const { return m_impl->slaveAddress(); }
FaultTable& LocalBroker::faults() { return m_impl->faults(); }
void LocalBroker::stop() { m_impl->stop(); }
void LocalBroker::restart() { m_impl->restart(); }
bool LocalBroker::running() const { return m_impl->running(); }
void LocalBroker::setPermission(int perm) { m_impl->setPermission(perm); }
int LocalBroker::permission() const { return m_impl->permission(); }
void LocalBroker::setSuggestedBrokerId(std::int64_t id) { m_impl->setSuggestedBrokerId(id); }

// Ignores topic.brokers: this broker gets the topic whatever that list says. The list is applied
// by LocalCluster::createTopic(), which picks the brokers to call this on.
void LocalBroker::createTopic(const TopicOptions& topic) {
  m_impl->createTopic(TopicConfig{topic.name, topic.readQueueNums, topic.writeQueueNums, topic.perm});
}

bool LocalBroker::hasTopic(const std::string& topic) const { return m_impl->topicConfig(topic).has_value(); }
std::int64_t LocalBroker::minOffset(const std::string& topic, int queueId) const {
  return m_impl->minOffset(topic, queueId);
}
std::int64_t LocalBroker::maxOffset(const std::string& topic, int queueId) const {
  return m_impl->maxOffset(topic, queueId);
}
std::vector<StoredMessage> LocalBroker::messages(const std::string& topic, int queueId) const {
  return m_impl->messages(topic, queueId);
}

// Stores a message directly, without a connection or a send request, so the fields a producer
// would have supplied are filled in here. The result is the message as it was stored.
StoredMessage LocalBroker::putMessage(const std::string& topic, int queueId, const std::string& body,
                                      const std::string& properties, int flag, int sysFlag) {
  RecordInput in;
  in.topic = topic;
  in.queueId = queueId;
  in.body = body;
  in.properties = properties;
  in.flag = flag;
  in.sysFlag = sysFlag;
  in.bornTimestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  in.bornIp = 0x7F000001u;
  return m_impl->putMessage(in);
}

bool LocalBroker::damageMessage(const std::string& topic, int queueId, std::int64_t queueOffset,
                                RecordDamage damage) {
  return m_impl->damageMessage(topic, queueId, queueOffset, damage);
}

std::optional<std::int64_t> LocalBroker::consumerOffset(const std::string& group, const std::string& topic,
                                                        int queueId) const {
  return m_impl->consumerOffset(group, topic, queueId);
}
void LocalBroker::setConsumerOffset(const std::string& group, const std::string& topic, int queueId,
                                    std::int64_t offset) {
  m_impl->setConsumerOffset(group, topic, queueId, offset);
}
std::vector<std::string> LocalBroker::consumerIds(const std::string& group) const {
  return m_impl->consumerIds(group);
}
std::vector<std::string> LocalBroker::producerIds(const std::string& group) const {
  return m_impl->producerIds(group);
}
std::optional<std::string> LocalBroker::lockHolder(const std::string& group, const std::string& topic,
                                                   int queueId) const {
  return m_impl->lockHolder(group, topic, queueId);
}
std::size_t LocalBroker::requestCount(int code) const { return m_impl->requestCount(code); }
std::size_t LocalBroker::refusedSignatureCount(int code) const { return m_impl->refusedSignatureCount(code); }
std::vector<std::string> LocalBroker::signaturesReceived() const { return m_impl->signaturesReceived(); }
std::size_t LocalBroker::notifyConsumerIdsChanged(const std::string& group) {
  return m_impl->notifyConsumerIdsChanged(group);
}
std::size_t LocalBroker::resetOffset(const std::string& group, const std::string& topic, std::int64_t timestamp,
                                     bool isForce) {
  return m_impl->resetOffset(group, topic, timestamp, isForce);
}

// A fixed form of sendToClient() for request code 307. Extension fields are strings, so jstack
// travels as "1" or "0", and oneway is false because the caller wants the client's reply.
std::optional<ClientReply> LocalBroker::consumerRunningInfo(const std::string& group, const std::string& clientId,
                                                            bool jstack, std::chrono::milliseconds timeout) {
  return m_impl->sendToClient(clientId, 307,
                              {{"consumerGroup", group}, {"clientId", clientId}, {"jstackEnable", jstack ? "1" : "0"}},
                              "", false, timeout);
}

std::optional<ClientReply> LocalBroker::sendToClient(const std::string& clientId, int code,
                                                     const std::map<std::string, std::string>& extFields,
                                                     const std::string& body, bool oneway,
                                                     std::chrono::milliseconds timeout) {
  return m_impl->sendToClient(clientId, code, extFields, body, oneway, timeout);
}

// ---- LocalCluster

class LocalCluster::Impl {
 public:
  // Builds the servers without starting them. The pool is created from options.ioThreads and not
  // from o, which has been moved from by then; this works because options is declared before pool.
  explicit Impl(LocalClusterOptions o) : options(std::move(o)), pool(options.ioThreads) {
    // With no brokers given, the cluster gets two default ones. They are added to options itself,
    // so options() reports them as well.
    if (options.brokers.empty()) {
      options.brokers.push_back(BrokerOptions{"broker-a", 0, false, 0});
      options.brokers.push_back(BrokerOptions{"broker-b", 0, false, 0});
    }
    // IoPool has already raised a count below 1 to one thread by itself; this makes options()
    // agree with it, so a request for 0 threads reads back as 1.
    if (options.ioThreads < 1) options.ioThreads = 1;
    std::vector<LocalBroker::Impl*> raw;
    for (const auto& b : options.brokers) {
      if (b.name.empty()) throw std::invalid_argument("a broker needs a name");
      // Names are the keys of the brokers map, and emplace() would silently keep the first of two
      // equal ones while raw still pointed at the second, destroyed Impl.
      if (brokers.count(b.name)) throw std::invalid_argument("two brokers named " + b.name);
      auto impl = std::make_unique<LocalBroker::Impl>(pool, options, b);
      // The name server gets plain pointers, in the order of the options. They stay valid because
      // the map owns the brokers and has no entry removed while the cluster lives.
      raw.push_back(impl.get());
      brokers.emplace(b.name, std::unique_ptr<LocalBroker>(new LocalBroker(std::move(impl))));
    }
    nameServer = std::make_unique<NameServer>(pool, options, raw);
  }

  // Declaration order matters for the members below: they are destroyed in reverse, so the address
  // service and the name server go before the brokers the name server points to, and the pool goes
  // after all of them.
  LocalClusterOptions options;
  IoPool pool;  // declared before every server: outlives them
  std::map<std::string, std::unique_ptr<LocalBroker>> brokers;
  std::unique_ptr<NameServer> nameServer;
  std::unique_ptr<AddressService> addressService;
  // Tells whether start() has begun and stop() has not. Unlike nameServerRunning, it is not
  // guarded by nameServerMutex when start() and stop() write it.
  bool running = false;
  std::mutex nameServerMutex;  // guards nameServerRunning and orders its stop and restart
  bool nameServerRunning = false;
};

LocalCluster::LocalCluster(LocalClusterOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

// Stopping first joins the I/O threads, so no handler is running on them while the members are
// destroyed. For a cluster that is not running this does nothing.
LocalCluster::~LocalCluster() { stop(); }

// Does nothing when already running. If a server fails to start, the ones already up are stopped
// again and the exception goes on to the caller, leaving the cluster in a state where start() can
// be tried again.
void LocalCluster::start() {
  if (m_impl->running) return;
  m_impl->pool.start();
  // Set before the servers start, because the stop() in the catch block returns at once when
  // running is false and would leave the pool's threads and the started brokers behind.
  m_impl->running = true;
  try {
    for (auto& kv : m_impl->brokers) kv.second->impl()->start();
    {
      // The inner block releases the mutex before the catch block runs. stop() locks the same
      // mutex, so holding it there would deadlock when the name server fails to start.
      std::lock_guard<std::mutex> lock(m_impl->nameServerMutex);
      m_impl->nameServer->start(m_impl->options.nameServerPort);
      m_impl->nameServerRunning = true;
    }
    if (m_impl->options.addressService) {
      // Made after the name server has started, since it is handed the address clients should use.
      // A new object is made at each start, so a reply set with setAddressServiceReply() does not
      // carry over.
      m_impl->addressService = std::make_unique<AddressService>(m_impl->pool.main(), nameServerAddress());
      m_impl->addressService->start(m_impl->options.addressServicePort);
    }
  } catch (...) {
    stop();
    throw;
  }
}

void LocalCluster::stop() {
  if (!m_impl->running) return;
  m_impl->running = false;
  if (m_impl->addressService) m_impl->addressService->stop();
  {
    // running is already false here, so a restartNameServer() that gets the mutex after this block
    // leaves the name server down. One that got it earlier is undone by the stop below.
    std::lock_guard<std::mutex> lock(m_impl->nameServerMutex);
    m_impl->nameServer->stop();
    m_impl->nameServerRunning = false;
  }
  for (auto& kv : m_impl->brokers) kv.second->impl()->stop();
  // Last, because IoPool::stop() also runs the handlers that became ready when the servers closed
  // their sockets.
  m_impl->pool.stop();
}

bool LocalCluster::running() const { return m_impl->running; }

std::string LocalCluster::nameServerAddress() const { return m_impl->nameServer->address(); }

FaultTable& LocalCluster::nameServerFaults() { return m_impl->nameServer->faults(); }

void LocalCluster::stopNameServer() {
  std::lock_guard<std::mutex> lock(m_impl->nameServerMutex);
  if (!m_impl->nameServerRunning) return;
  m_impl->nameServer->stop();
  m_impl->nameServerRunning = false;
}

// Does nothing when the cluster is stopped or the name server is already up, so it cannot start a
// second time over itself.
void LocalCluster::restartNameServer() {
  std::lock_guard<std::mutex> lock(m_impl->nameServerMutex);
  if (!m_impl->running || m_impl->nameServerRunning) return;
  // Port 0 here would still reuse the port the stop kept bound.
  m_impl->nameServer->start(m_impl->options.nameServerPort);
  m_impl->nameServerRunning = true;
}

bool LocalCluster::nameServerRunning() const {
  std::lock_guard<std::mutex> lock(m_impl->nameServerMutex);
  return m_impl->nameServerRunning;
}

// The names come in the sorted order of the map, not in the order of the options.
std::vector<std::string> LocalCluster::brokerNames() const {
  std::vector<std::string> names;
  for (const auto& kv : m_impl->brokers) names.push_back(kv.first);
  return names;
}

// The reference stays valid across stop and restart, until the cluster is destroyed. An unknown
// name throws std::out_of_range, which stopBroker() and restartBroker() pass on.
LocalBroker& LocalCluster::broker(const std::string& name) {
  auto it = m_impl->brokers.find(name);
  if (it == m_impl->brokers.end()) throw std::out_of_range("no broker named " + name);
  return *it->second;
}

std::string LocalCluster::brokerAddress(const std::string& name) const {
  auto it = m_impl->brokers.find(name);
  if (it == m_impl->brokers.end()) throw std::out_of_range("no broker named " + name);
  return it->second->masterAddress();
}

void LocalCluster::stopBroker(const std::string& name) { broker(name).stop(); }
void LocalCluster::restartBroker(const std::string& name) { broker(name).restart(); }

// An empty topic.brokers means every broker. With {"broker-b"} on the default cluster, broker-a is
// skipped; a listed name that matches no broker has no effect.
void LocalCluster::createTopic(const TopicOptions& topic) {
  for (auto& kv : m_impl->brokers) {
    const auto& only = topic.brokers;
    if (!only.empty() && std::find(only.begin(), only.end(), kv.first) == only.end()) continue;
    kv.second->createTopic(topic);
  }
}

void LocalCluster::setOrderTopicConf(const std::string& topic, const std::string& conf) {
  m_impl->nameServer->setOrderTopicConf(topic, conf);
}

// Empty when the option is off or before the first start. After a stop the object is kept, so it
// is still asked for its address.
std::string LocalCluster::addressServiceAddress() const {
  return m_impl->addressService ? m_impl->addressService->address() : "";
}

std::string LocalCluster::addressServiceUrl() const {
  return m_impl->addressService ? "http://" + m_impl->addressService->address() + "/nsaddr" : "";
}

void LocalCluster::setAddressServiceReply(int status, const std::string& body) {
  if (m_impl->addressService) m_impl->addressService->setReply(status, body);
}

// Describes the cluster as one JSON object. A broker without a slave, or a cluster without an
// address service, has null in that place rather than an empty string, so the keys are present in
// either case.
std::string LocalCluster::addressesJson() const {
  Json::Value root(Json::objectValue);
  root["nameServer"] = nameServerAddress();
  Json::Value list(Json::arrayValue);
  for (const auto& kv : m_impl->brokers) {
    Json::Value b(Json::objectValue);
    b["name"] = kv.first;
    b["master"] = kv.second->masterAddress();
    const std::string slave = kv.second->slaveAddress();
    b["slave"] = slave.empty() ? Json::Value() : Json::Value(slave);
    list.append(b);
  }
  root["brokers"] = list;
  const std::string address = addressServiceAddress();
  root["addressService"] = address.empty() ? Json::Value() : Json::Value(address);
  Json::StreamWriterBuilder builder;
  // An empty indentation makes JsonCpp write the object on a single line.
  builder["indentation"] = "";
  return Json::writeString(builder, root);
}

const LocalClusterOptions& LocalCluster::options() const { return m_impl->options; }

}  // namespace localbroker
}  // namespace ostrevia
