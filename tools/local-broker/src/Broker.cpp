/*
 * Runs one broker from start to stop and carries a request from a listener to its answer.
 * onRequest() counts the request, notes the current run number and hands it to the fault gate,
 * whose callback process() checks the signature and lets handle() choose a part by request code.
 * Exceptions thrown on the way become error responses. The direct accessors skip that path: they
 * read the store under m_state.mutex, or ask the part that owns the data. The store exists only
 * from the first start() on, and stop() keeps it, so store queries still answer on a stopped
 * broker.
 */
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "BrokerImpl.h"
#include "BrokerRules.h"
#include "Signature.h"

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;

// BrokerState keeps a reference to the options, so they must outlive the broker. The parts are
// handed m_state and the gate is handed m_faults, which is why the header declares those two ahead
// of them: members are built in declaration order.
LocalBroker::Impl::Impl(IoPool& pool, const LocalClusterOptions& options, const BrokerOptions& broker)
    : m_pool(pool),
      m_state(pool.main(), options, broker.name),
      m_withSlave(broker.withSlave),
      m_slavePort(broker.slavePort),
      m_gate(pool.main(), m_faults),
      m_groups(m_state),
      m_locks(options.lockExpiry),
      m_messages(m_state, m_groups),
      m_admin(m_state, m_groups) {
  m_state.masterPort = broker.port;
}

LocalBroker::Impl::~Impl() { stop(); }

// Builds a new store on each start and publishes it as the last step. A throw before that leaves
// the previous store in place and start() unfinished. With an empty dataDir nothing is opened, so
// messages of an earlier run are gone and only the default and configured topics come back.
void LocalBroker::Impl::openStore() {
  const LocalClusterOptions& options = m_state.options;
  auto store = std::make_unique<MessageStore>(options.maxMessagesPerQueue, options.maxBytesPerQueue);
  if (!options.dataDir.empty()) store->open(options.dataDir + "/" + m_state.name);
  if (!store->topic(DEFAULT_TOPIC)) store->putTopic(TopicConfig{DEFAULT_TOPIC, 8, 8, PERM_READ | PERM_WRITE});
  for (const auto& t : options.topics) {
    // An empty broker list places the topic on whichever broker reads the options.
    const bool here =
        t.brokers.empty() || std::find(t.brokers.begin(), t.brokers.end(), m_state.name) != t.brokers.end();
    // Checked even for a topic placed on other brokers, so a 128-character name (the limit is 127)
    // stops this broker's start too.
    const std::string tooLong = recordLimitError(t.name, "");
    if (!tooLong.empty()) throw std::invalid_argument(tooLong);
    // A topic the opened store already has keeps its settings: one stored with 8 queues stays at 8
    // when the options now say 4.
    if (here && !store->topic(t.name)) store->putTopic(TopicConfig{t.name, t.readQueueNums, t.writeQueueNums, t.perm});
  }
  // Opening and filling the store needs no lock, as no other thread can see it yet; only the swap
  // does.
  std::lock_guard<std::mutex> lock(m_state.mutex);
  m_state.store = std::move(store);
}

// The store must be in place before a listener accepts, since handlers use it without waiting for
// it. A second call while running does nothing.
void LocalBroker::Impl::start() {
  if (m_running.load()) return;
  openStore();
  // The listeners live as long as the broker: connections of an earlier run may still call them.
  auto closeHandler = [this](Connection* c) { m_groups.onClose(c, m_running.load()); };
  if (!m_master) {
    m_master = std::make_unique<Listener>(
        m_pool, m_state.options.maxFrameSize,
        [this](const std::shared_ptr<Connection>& c, Command r) { onRequest(c, std::move(r), false); }, closeHandler);
  }
  m_master->start(m_state.masterPort);
  // Reads back the port the listener really has, so masterAddress() reports it and a restart asks
  // for the same one.
  m_state.masterPort = m_master->port();
  if (m_withSlave) {
    if (!m_slave) {
      m_slave = std::make_unique<Listener>(
          m_pool, m_state.options.maxFrameSize,
          [this](const std::shared_ptr<Connection>& c, Command r) { onRequest(c, std::move(r), true); }, closeHandler);
    }
    m_slave->start(m_slavePort);
    m_slavePort = m_slave->port();
  }
  m_running = true;
  // Start and stop both raise the number, so no two runs share one: the first start makes it 1,
  // stop 2, the next start 3.
  m_groups.scheduleExpiry(m_generation, ++m_generation);
}

// The exchange lets one caller through; a repeated stop, or the destructor after a stop, returns
// at once.
void LocalBroker::Impl::stop() {
  if (!m_running.exchange(false)) return;
  // Raised before the listeners stop, so the check that onRequest() gave the gate already fails
  // for requests still held there.
  ++m_generation;
  if (m_master) m_master->stop();
  if (m_slave) m_slave->stop();
  m_messages.stop();
  // Group membership and locks live in the broker process: a stop forgets them.
  m_groups.clear();
  m_locks.clear();
}

// Ports, permission and request counters carry over; the store is built anew by openStore().
void LocalBroker::Impl::restart() {
  stop();
  start();
}

std::string LocalBroker::Impl::masterAddress() const { return "127.0.0.1:" + std::to_string(m_state.masterPort); }

std::string LocalBroker::Impl::slaveAddress() const {
  return m_withSlave ? "127.0.0.1:" + std::to_string(m_slavePort) : "";
}

// Returns a copy because the pointer leads into the store, which may change or be replaced once
// the lock is released. No store and an unknown topic both give nullopt.
std::optional<TopicConfig> LocalBroker::Impl::topicConfig(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  if (!m_state.store) return std::nullopt;
  const TopicConfig* c = m_state.store->topic(topic);
  if (!c) return std::nullopt;
  return *c;
}

std::vector<std::string> LocalBroker::Impl::topicNames() const {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  return m_state.store ? m_state.store->topicNames() : std::vector<std::string>();
}

int LocalBroker::Impl::permission() const {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  return m_state.perm;
}

// Kept in BrokerState rather than in the store, so the value outlives a restart.
void LocalBroker::Impl::setPermission(int perm) {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  m_state.perm = perm;
}

void LocalBroker::Impl::setSuggestedBrokerId(std::int64_t id) {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  m_state.suggestedBrokerId = id;
}

// Throws on a bad name or before the first start. Unlike openStore(), it does not look for an
// existing topic first: the configuration goes to putTopic() either way.
void LocalBroker::Impl::createTopic(const TopicConfig& config) {
  if (!validTopicName(config.name)) throw std::invalid_argument("invalid topic name: " + config.name);
  std::lock_guard<std::mutex> lock(m_state.mutex);
  if (!m_state.store) throw std::logic_error("broker " + m_state.name + " has not been started");
  m_state.store->putTopic(config);
}

std::int64_t LocalBroker::Impl::minOffset(const std::string& topic, int queueId) const {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  return m_state.store ? m_state.store->minOffset(topic, queueId) : 0;
}

std::int64_t LocalBroker::Impl::maxOffset(const std::string& topic, int queueId) const {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  return m_state.store ? m_state.store->maxOffset(topic, queueId) : 0;
}

// Takes shared pointers under the lock and decodes after releasing it; the pointers keep the
// records alive even if the store is replaced meanwhile. Records that cannot be decoded are left
// out, so three records with one unreadable give two messages, and an index here need not match a
// queue offset.
std::vector<StoredMessage> LocalBroker::Impl::messages(const std::string& topic, int queueId) const {
  std::vector<std::shared_ptr<const StoredRecord>> records;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    if (m_state.store) records = m_state.store->records(topic, queueId);
  }
  std::vector<StoredMessage> out;
  for (const auto& r : records) {
    if (auto m = readRecord(r->bytes)) out.push_back(std::move(*m));
  }
  return out;
}

// Goes straight to the message part: no fault gate, no signature check, no request count.
StoredMessage LocalBroker::Impl::putMessage(const RecordInput& in) { return m_messages.putMessage(in); }

bool LocalBroker::Impl::damageMessage(const std::string& topic, int queueId, std::int64_t queueOffset,
                                      RecordDamage damage) {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  return m_state.store && m_state.store->damage(topic, queueId, queueOffset, damage);
}

std::optional<std::int64_t> LocalBroker::Impl::consumerOffset(const std::string& group, const std::string& topic,
                                                              int queueId) const {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  if (!m_state.store) return std::nullopt;
  return m_state.store->consumerOffset(group, topic, queueId);
}

// Silently ignored before the first start.
void LocalBroker::Impl::setConsumerOffset(const std::string& group, const std::string& topic, int queueId,
                                          std::int64_t offset) {
  std::lock_guard<std::mutex> lock(m_state.mutex);
  if (m_state.store) m_state.store->setConsumerOffset(group, topic, queueId, offset);
}

std::vector<std::string> LocalBroker::Impl::consumerIds(const std::string& group) const {
  return m_groups.consumerIds(group);
}

std::vector<std::string> LocalBroker::Impl::producerIds(const std::string& group) const {
  return m_groups.producerIds(group);
}

std::optional<std::string> LocalBroker::Impl::lockHolder(const std::string& group, const std::string& topic,
                                                         int queueId) const {
  return m_locks.holder(group, topic, queueId);
}

// Counts arrivals, before the gate and the signature check, so refused requests are included. The
// counts are not reset by a stop.
std::size_t LocalBroker::Impl::requestCount(int code) const {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  auto it = m_requestCounts.find(code);
  return it == m_requestCounts.end() ? 0 : it->second;
}

std::size_t LocalBroker::Impl::refusedSignatureCount(int code) const {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  auto it = m_refusedSignatures.find(code);
  return it == m_refusedSignatures.end() ? 0 : it->second;
}

// Filled only when both keys and recordSignatures are set; signatures that were refused are in it
// too.
std::vector<std::string> LocalBroker::Impl::signaturesReceived() const {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  return m_signatures;
}

std::size_t LocalBroker::Impl::notifyConsumerIdsChanged(const std::string& group) {
  return m_groups.notifyConsumerIdsChanged(group);
}

std::size_t LocalBroker::Impl::resetOffset(const std::string& group, const std::string& topic,
                                           std::int64_t timestamp, bool isForce) {
  return m_admin.resetOffset(group, topic, timestamp, isForce);
}

// nullopt means the client has no known channel, the one-way send failed or no answer came. The
// request may block up to the timeout, so no broker lock is held here.
std::optional<ClientReply> LocalBroker::Impl::sendToClient(const std::string& clientId, int code,
                                                           const std::map<std::string, std::string>& extFields,
                                                           const std::string& body, bool oneway,
                                                           std::chrono::milliseconds timeout) {
  auto conn = m_groups.channelOf(clientId);
  if (!conn) return std::nullopt;
  Command c;
  c.code = code;
  c.ext = extFields;
  c.body = body;
  if (oneway) {
    if (!conn->requestOneway(c)) return std::nullopt;
    // An empty reply, as distinct from nullopt, tells the caller that the one-way request was
    // sent.
    return ClientReply{};
  }
  auto answer = conn->request(c, timeout);
  if (!answer) return std::nullopt;
  ClientReply r;
  r.code = answer->code;
  r.remark = answer->remark;
  r.extFields = answer->ext;
  r.body = answer->body;
  return r;
}

// ---- request handling

void LocalBroker::Impl::onRequest(const std::shared_ptr<Connection>& conn, Command request, bool slave) {
  {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    ++m_requestCounts[request.code];
  }
  // Captured by value on arrival: a request that came in during run 1 compares 1 with 2 after a
  // stop, and the gate can tell that its run is over.
  const std::uint64_t generation = m_generation.load();
  m_gate.pass(
      conn, std::move(request), [this, slave](const Reply& reply, const Command& r) { process(reply, r, slave); },
      [this, generation] { return generation == m_generation.load(); });
}

// Sends at most one response itself. When handle() returns nullopt nothing is sent here; the
// handlers that were given the reply object can answer through it later.
void LocalBroker::Impl::process(const Reply& reply, const Command& request, bool slave) {
  std::optional<Command> response;
  try {
    // With either key empty, requests are not checked and no signature is recorded.
    if (!m_state.options.accessKey.empty() && !m_state.options.secretKey.empty()) {
      const std::string why = checkSignature(request, m_state.options.accessKey, m_state.options.secretKey);
      {
        // Recorded before the refusal goes out, so a client that has received it will find it
        // counted. The lock ends before the send, keeping network writes outside it.
        std::lock_guard<std::mutex> lock(m_statsMutex);
        if (!why.empty()) ++m_refusedSignatures[request.code];
        auto signature = request.ext.find("Signature");
        if (m_state.options.recordSignatures && signature != request.ext.end()) {
          m_signatures.push_back(signature->second);
        }
      }
      if (!why.empty()) {
        reply.send(errorResponse(ResponseCode::NO_PERMISSION, "request signature check failed: " + why));
        return;
      }
    }
    response = handle(reply, request, slave);
  } catch (const BadRequest& e) {
    // Caught ahead of the general case so that the text reaches the client without the "broker
    // failure" prefix.
    response = errorResponse(ResponseCode::SYSTEM_ERROR, e.what());
  } catch (const std::exception& e) {
    response = errorResponse(ResponseCode::SYSTEM_ERROR, std::string("broker failure: ") + e.what());
  }
  if (response) reply.send(std::move(*response));
}

std::optional<Command> LocalBroker::Impl::handle(const Reply& reply, const Command& request, bool slave) {
  switch (request.code) {
    case RequestCode::SEND_MESSAGE:
    case RequestCode::CONSUMER_SEND_MESSAGE_BACK:
      // Both listeners share one store, but sends and send-backs are accepted on the master only.
      // Pull and heartbeat are told which listener was used; the other codes are treated alike on
      // both.
      if (slave) {
        return errorResponse(ResponseCode::SERVICE_NOT_AVAILABLE,
                             "the broker[" + m_state.name + "] slave stores no messages");
      }
      return request.code == RequestCode::SEND_MESSAGE ? m_messages.handleSend(reply, request)
                                                       : m_messages.handleSendBack(request);
    case RequestCode::PULL_MESSAGE:
      return m_messages.handlePull(reply, request, slave);
    case RequestCode::HEARTBEAT:
      return m_groups.handleHeartbeat(reply, request, slave);
    case RequestCode::UNREGISTER_CLIENT:
      return m_groups.handleUnregister(request);
    case RequestCode::GET_CONSUMER_ID_LIST_BY_GROUP:
      return m_groups.handleConsumerList(request);
    case RequestCode::LOCK_BATCH_MQ:
      return m_locks.handleLock(request);
    case RequestCode::UNLOCK_BATCH_MQ:
      return m_locks.handleUnlock(request);
    case RequestCode::CREATE_TOPIC:
      return m_admin.handleCreateTopic(request);
    case RequestCode::QUERY_CONSUMER_OFFSET:
    case RequestCode::UPDATE_CONSUMER_OFFSET:
    case RequestCode::SEARCH_OFFSET:
    case RequestCode::GET_MAX_OFFSET:
    case RequestCode::GET_MIN_OFFSET:
    case RequestCode::GET_EARLIEST_MSG_STORETIME:
    case RequestCode::VIEW_MESSAGE:
      // The whole request is passed on, so its code still tells these seven queries apart.
      return m_admin.handleOffsetQuery(request);
    default:
      return errorResponse(ResponseCode::REQUEST_CODE_NOT_SUPPORTED,
                           "request code " + std::to_string(request.code) + " not supported");
  }
}

}  // namespace localbroker
}  // namespace ostrevia
