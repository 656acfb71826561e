#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "BrokerImpl.h"
#include "Signature.h"

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;

namespace {

constexpr int PULL_FLAG_COMMIT_OFFSET = 0x1;
constexpr int PULL_FLAG_SUSPEND = 0x2;
constexpr int PULL_FLAG_SUBSCRIPTION = 0x4;
constexpr const char* DEFAULT_TOPIC = "TBW102";
constexpr const char* RETRY_PREFIX = "%RETRY%";
constexpr const char* DLQ_PREFIX = "%DLQ%";
// Delay levels 1..18 of messages sent back for another attempt, in milliseconds.
constexpr std::int64_t DELAY_LEVELS[] = {1000,   5000,   10000,  30000,  60000,   120000,
                                         180000, 240000, 300000, 360000, 420000,  480000,
                                         540000, 600000, 1200000, 1800000, 3600000, 7200000};

std::string compactJson(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

bool parseBody(const std::string& body, Json::Value& out) {
  if (body.empty()) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(body.data(), body.data() + body.size(), &out, &errors) && out.isObject();
}

std::string trimSpaces(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// "*" or "" subscribe everything; otherwise tags joined by "||".
std::set<std::string> parseExpression(const std::string& expression) {
  std::set<std::string> tags;
  if (expression.empty() || expression == "*") return tags;
  std::size_t at = 0;
  while (at <= expression.size()) {
    std::size_t end = expression.find("||", at);
    if (end == std::string::npos) end = expression.size();
    const std::string tag = trimSpaces(expression.substr(at, end - at));
    if (!tag.empty()) tags.insert(tag);
    at = end + 2;
  }
  return tags;
}

bool validTopicName(const std::string& topic) {
  if (topic.empty() || topic.size() > 127) return false;
  return std::all_of(topic.begin(), topic.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '%' || c == '|' || c == '.';
  });
}

}  // namespace

LocalBroker::Impl::Impl(asio::io_context& io, const LocalClusterOptions& options, const BrokerOptions& broker)
    : m_io(io),
      m_options(options),
      m_name(broker.name),
      m_withSlave(broker.withSlave),
      m_masterPort(broker.port),
      m_slavePort(broker.slavePort) {}

LocalBroker::Impl::~Impl() { stop(); }

std::int64_t LocalBroker::Impl::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LocalBroker::Impl::openStore() {
  auto store = std::make_unique<MessageStore>(m_options.maxMessagesPerQueue, m_options.maxBytesPerQueue);
  if (!m_options.dataDir.empty()) store->open(m_options.dataDir + "/" + m_name);
  if (!store->topic(DEFAULT_TOPIC)) store->putTopic(TopicConfig{DEFAULT_TOPIC, 8, 8, PERM_READ | PERM_WRITE});
  for (const auto& t : m_options.topics) {
    const bool here = t.brokers.empty() || std::find(t.brokers.begin(), t.brokers.end(), m_name) != t.brokers.end();
    if (here && !store->topic(t.name)) store->putTopic(TopicConfig{t.name, t.readQueueNums, t.writeQueueNums, t.perm});
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_store = std::move(store);
}

void LocalBroker::Impl::start() {
  if (m_running.load()) return;
  openStore();
  // The listeners live as long as the broker: connections of an earlier run may still call them.
  auto closeHandler = [this](Connection* c) { onClose(c); };
  if (!m_master) {
    m_master = std::make_unique<Listener>(
        m_io, m_options.maxFrameSize,
        [this](const std::shared_ptr<Connection>& c, Command r) { onRequest(c, std::move(r), false); }, closeHandler);
  }
  m_master->start(m_masterPort);
  m_masterPort = m_master->port();
  if (m_withSlave) {
    if (!m_slave) {
      m_slave = std::make_unique<Listener>(
          m_io, m_options.maxFrameSize,
          [this](const std::shared_ptr<Connection>& c, Command r) { onRequest(c, std::move(r), true); }, closeHandler);
    }
    m_slave->start(m_slavePort);
    m_slavePort = m_slave->port();
  }
  m_running = true;
  scheduleExpiry(++m_generation);
}

void LocalBroker::Impl::stop() {
  if (!m_running.exchange(false)) return;
  ++m_generation;
  if (m_master) m_master->stop();
  if (m_slave) m_slave->stop();
  std::vector<std::shared_ptr<PendingPull>> pulls;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& kv : m_pendingPulls) pulls.insert(pulls.end(), kv.second.begin(), kv.second.end());
    m_pendingPulls.clear();
    // Messages waiting out their delay are stored now, so that a stop loses none of them.
    for (auto& kv : m_delayed) m_store->append(kv.second, storeIp(), m_masterPort, nowMillis());
    m_delayed.clear();
    // Group membership and locks live in the broker process: a stop forgets them.
    m_consumers.clear();
    m_producers.clear();
    m_channels.clear();
    m_locks.clear();
  }
  for (auto& p : pulls) {
    if (p->done.exchange(true)) continue;
    asio::post(p->reply.conn->strand(), [p] { p->timer.cancel(); });
  }
}

void LocalBroker::Impl::restart() {
  stop();
  start();
}

std::string LocalBroker::Impl::masterAddress() const { return "127.0.0.1:" + std::to_string(m_masterPort); }

std::string LocalBroker::Impl::slaveAddress() const {
  return m_withSlave ? "127.0.0.1:" + std::to_string(m_slavePort) : "";
}

std::optional<TopicConfig> LocalBroker::Impl::topicConfig(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_store) return std::nullopt;
  const TopicConfig* c = m_store->topic(topic);
  if (!c) return std::nullopt;
  return *c;
}

std::vector<std::string> LocalBroker::Impl::topicNames() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_store ? m_store->topicNames() : std::vector<std::string>();
}

int LocalBroker::Impl::permission() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_perm;
}

void LocalBroker::Impl::setPermission(int perm) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_perm = perm;
}

void LocalBroker::Impl::setSuggestedBrokerId(std::int64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_suggestedBrokerId = id;
}

void LocalBroker::Impl::createTopic(const TopicConfig& config) {
  if (!validTopicName(config.name)) throw std::invalid_argument("invalid topic name: " + config.name);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_store) throw std::logic_error("broker " + m_name + " has not been started");
  m_store->putTopic(config);
}

std::int64_t LocalBroker::Impl::minOffset(const std::string& topic, int queueId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_store ? m_store->minOffset(topic, queueId) : 0;
}

std::int64_t LocalBroker::Impl::maxOffset(const std::string& topic, int queueId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_store ? m_store->maxOffset(topic, queueId) : 0;
}

std::vector<StoredMessage> LocalBroker::Impl::messages(const std::string& topic, int queueId) const {
  std::vector<std::shared_ptr<const StoredRecord>> records;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_store) records = m_store->records(topic, queueId);
  }
  std::vector<StoredMessage> out;
  for (const auto& r : records) {
    if (auto m = readRecord(r->bytes)) out.push_back(std::move(*m));
  }
  return out;
}

StoredMessage LocalBroker::Impl::putMessage(const RecordInput& in) {
  std::shared_ptr<const StoredRecord> record;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_store) throw std::logic_error("broker " + m_name + " has not been started");
    const TopicConfig* c = m_store->topic(in.topic);
    if (!c) throw std::invalid_argument("no topic " + in.topic + " on " + m_name);
    if (in.queueId < 0 || in.queueId >= c->writeQueueNums) throw std::invalid_argument("no such queue");
    record = m_store->append(in, storeIp(), m_masterPort, nowMillis());
  }
  wakePulls(in.topic, in.queueId);
  return *readRecord(record->bytes);
}

std::optional<std::int64_t> LocalBroker::Impl::consumerOffset(const std::string& group, const std::string& topic,
                                                              int queueId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_store) return std::nullopt;
  return m_store->consumerOffset(group, topic, queueId);
}

void LocalBroker::Impl::setConsumerOffset(const std::string& group, const std::string& topic, int queueId,
                                          std::int64_t offset) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_store) m_store->setConsumerOffset(group, topic, queueId, offset);
}

std::vector<std::string> LocalBroker::Impl::consumerIds(const std::string& group) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> ids;
  auto it = m_consumers.find(group);
  if (it != m_consumers.end()) {
    for (const auto& kv : it->second) ids.push_back(kv.first);
  }
  return ids;
}

std::vector<std::string> LocalBroker::Impl::producerIds(const std::string& group) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> ids;
  auto it = m_producers.find(group);
  if (it != m_producers.end()) {
    for (const auto& kv : it->second) ids.push_back(kv.first);
  }
  return ids;
}

std::optional<std::string> LocalBroker::Impl::lockHolder(const std::string& group, const std::string& topic,
                                                         int queueId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_locks.find(LockKey(group, topic, queueId));
  if (it == m_locks.end() || Clock::now() - it->second.since >= m_options.lockExpiry) return std::nullopt;
  return it->second.clientId;
}

std::size_t LocalBroker::Impl::requestCount(int code) const {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  auto it = m_requestCounts.find(code);
  return it == m_requestCounts.end() ? 0 : it->second;
}

// ---- requests to clients

std::shared_ptr<Connection> LocalBroker::Impl::channelOf(const std::string& clientId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_channels.find(clientId);
  if (it == m_channels.end()) return nullptr;
  auto conn = it->second.conn.lock();
  if (!conn || conn->closed()) return nullptr;
  return conn;
}

std::vector<std::shared_ptr<Connection>> LocalBroker::Impl::memberConnections(const std::string& group) const {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> lock(m_mutex);
  auto g = m_consumers.find(group);
  if (g == m_consumers.end()) return out;
  for (const auto& member : g->second) {
    auto ch = m_channels.find(member.first);
    if (ch == m_channels.end()) continue;
    if (auto conn = ch->second.conn.lock()) {
      if (!conn->closed()) out.push_back(conn);
    }
  }
  return out;
}

std::size_t LocalBroker::Impl::notifyConsumerIdsChanged(const std::string& group) {
  std::size_t reached = 0;
  for (const auto& conn : memberConnections(group)) {
    Command c;
    c.code = RequestCode::NOTIFY_CONSUMER_IDS_CHANGED;
    c.ext["consumerGroup"] = group;
    if (conn->requestOneway(c)) ++reached;
  }
  return reached;
}

void LocalBroker::Impl::notifyGroups(const std::set<std::string>& groups) {
  if (!m_options.notifyOnMembershipChange) return;
  for (const auto& g : groups) notifyConsumerIdsChanged(g);
}

std::size_t LocalBroker::Impl::resetOffset(const std::string& group, const std::string& topic,
                                           std::int64_t timestamp, bool isForce) {
  Json::Value table(Json::arrayValue);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_store) return 0;
    const TopicConfig* c = m_store->topic(topic);
    if (!c) return 0;
    for (int q = 0; q < c->readQueueNums; ++q) {
      const std::int64_t offset = m_store->searchOffset(topic, q, timestamp);
      m_store->setConsumerOffset(group, topic, q, offset);
      Json::Value entry(Json::objectValue);
      entry["brokerName"] = m_name;
      entry["queueId"] = q;
      entry["topic"] = topic;
      entry["offset"] = Json::Int64(offset);
      table.append(entry);
    }
  }
  Json::Value body(Json::objectValue);
  body["offsetTable"] = table;
  const std::string text = compactJson(body);
  std::size_t reached = 0;
  for (const auto& conn : memberConnections(group)) {
    Command c;
    c.code = RequestCode::RESET_OFFSET;
    c.ext["topic"] = topic;
    c.ext["group"] = group;
    c.ext["timestamp"] = std::to_string(timestamp);
    c.ext["isForce"] = isForce ? "1" : "0";
    c.body = text;
    if (conn->requestOneway(c)) ++reached;
  }
  return reached;
}

std::optional<ClientReply> LocalBroker::Impl::sendToClient(const std::string& clientId, int code,
                                                           const std::map<std::string, std::string>& extFields,
                                                           const std::string& body, bool oneway,
                                                           std::chrono::milliseconds timeout) {
  auto conn = channelOf(clientId);
  if (!conn) return std::nullopt;
  Command c;
  c.code = code;
  c.ext = extFields;
  c.body = body;
  if (oneway) {
    if (!conn->requestOneway(c)) return std::nullopt;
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
  Reply reply = Reply::to(conn, request);
  if (auto fault = m_faults.take(request.code)) {
    switch (fault->kind()) {
      case Fault::Kind::kCloseConnection:
        conn->close();
        return;
      case Fault::Kind::kErrorCode:
        reply.send(errorResponse(fault->code(), fault->remark()));
        return;
      case Fault::Kind::kDropResponse:
        reply.drop = true;
        break;
      case Fault::Kind::kDelay: {
        auto timer = std::make_shared<asio::steady_timer>(m_io, fault->delayTime());
        const std::uint64_t generation = m_generation.load();
        timer->async_wait(asio::bind_executor(
            conn->strand(), [this, timer, reply, request = std::move(request), slave, generation](
                                const boost::system::error_code&) {
              if (generation != m_generation.load() || reply.conn->closed()) return;
              process(reply, request, slave);
            }));
        return;
      }
    }
  }
  process(reply, request, slave);
}

void LocalBroker::Impl::process(const Reply& reply, const Command& request, bool slave) {
  std::optional<Command> response;
  try {
    if (!m_options.accessKey.empty() && !m_options.secretKey.empty()) {
      const std::string why = checkSignature(request, m_options.accessKey, m_options.secretKey);
      if (!why.empty()) {
        reply.send(errorResponse(ResponseCode::NO_PERMISSION, "request signature check failed: " + why));
        return;
      }
    }
    response = handle(reply, request, slave);
  } catch (const BadRequest& e) {
    response = errorResponse(ResponseCode::SYSTEM_ERROR, e.what());
  } catch (const std::exception& e) {
    response = errorResponse(ResponseCode::SYSTEM_ERROR, std::string("broker failure: ") + e.what());
  }
  if (response) reply.send(std::move(*response));
}

std::optional<Command> LocalBroker::Impl::handle(const Reply& reply, const Command& request, bool slave) {
  switch (request.code) {
    case RequestCode::SEND_MESSAGE:
      return handleSend(reply, request, slave);
    case RequestCode::PULL_MESSAGE:
      return handlePull(reply, request, slave);
    case RequestCode::HEARTBEAT:
      return handleHeartbeat(reply, request, slave);
    case RequestCode::UNREGISTER_CLIENT:
      return handleUnregister(request);
    case RequestCode::CONSUMER_SEND_MESSAGE_BACK:
      if (slave) return errorResponse(ResponseCode::SERVICE_NOT_AVAILABLE, "the broker[" + m_name + "] slave stores no messages");
      return handleSendBack(request);
    case RequestCode::LOCK_BATCH_MQ:
      return handleLock(request);
    case RequestCode::UNLOCK_BATCH_MQ:
      return handleUnlock(request);
    case RequestCode::GET_CONSUMER_ID_LIST_BY_GROUP:
      return handleConsumerList(request);
    case RequestCode::CREATE_TOPIC:
      return handleCreateTopic(request);
    case RequestCode::QUERY_CONSUMER_OFFSET:
    case RequestCode::UPDATE_CONSUMER_OFFSET:
    case RequestCode::SEARCH_OFFSET:
    case RequestCode::GET_MAX_OFFSET:
    case RequestCode::GET_MIN_OFFSET:
    case RequestCode::GET_EARLIEST_MSG_STORETIME:
    case RequestCode::VIEW_MESSAGE:
      return handleOffsetQuery(request);
    default:
      return errorResponse(ResponseCode::REQUEST_CODE_NOT_SUPPORTED,
                           "request code " + std::to_string(request.code) + " not supported");
  }
}

void LocalBroker::Impl::ensureTopicLocked(const std::string& topic, int queues) {
  if (!m_store->topic(topic)) m_store->putTopic(TopicConfig{topic, queues, queues, PERM_READ | PERM_WRITE});
}

Command LocalBroker::Impl::handleSend(const Reply& reply, const Command& request, bool slave) {
  if (slave) {
    return errorResponse(ResponseCode::SERVICE_NOT_AVAILABLE, "the broker[" + m_name + "] slave stores no messages");
  }
  RecordInput in;
  in.topic = requireString(request, "topic");
  int queueId = static_cast<int>(requireInt(request, "queueId"));
  in.flag = static_cast<int>(optionalInt(request, "flag", 0));
  in.sysFlag = static_cast<int>(optionalInt(request, "sysFlag", 0));
  in.bornTimestamp = optionalInt(request, "bornTimestamp", 0);
  in.reconsumeTimes = static_cast<int>(optionalInt(request, "reconsumeTimes", 0));
  in.properties = request.get("properties");
  in.body = request.body;
  in.bornIp = reply.conn->peerIp();
  in.bornPort = reply.conn->peerPort();
  const std::string defaultTopic = request.get("defaultTopic");
  const std::int64_t defaultQueues = optionalInt(request, "defaultTopicQueueNums", 0);

  if (!validTopicName(in.topic)) {
    return errorResponse(ResponseCode::MESSAGE_ILLEGAL, "the topic[" + in.topic + "] is not a valid topic name");
  }
  if (in.topic == DEFAULT_TOPIC) {
    return errorResponse(ResponseCode::MESSAGE_ILLEGAL, "the topic[" + in.topic + "] is reserved for topic creation");
  }
  if (in.body.size() > m_options.maxMessageSize) {
    return errorResponse(ResponseCode::MESSAGE_ILLEGAL,
                         "the message body size over max value, MAX: " + std::to_string(m_options.maxMessageSize));
  }
  if (in.properties.size() > 32767) {
    return errorResponse(ResponseCode::MESSAGE_ILLEGAL, "the message properties are longer than 32767 bytes");
  }

  std::shared_ptr<const StoredRecord> record;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!(m_perm & PERM_WRITE)) {
      return errorResponse(ResponseCode::NO_PERMISSION, "the broker[" + m_name + "] sending message is forbidden");
    }
    const TopicConfig* config = m_store->topic(in.topic);
    if (!config) {
      const TopicConfig* model = defaultTopic.empty() ? nullptr : m_store->topic(defaultTopic);
      if (!model) {
        return errorResponse(ResponseCode::TOPIC_NOT_EXIST, "topic[" + in.topic + "] not exist, apply first please!");
      }
      int queues = model->writeQueueNums;
      if (defaultQueues > 0 && defaultQueues < queues) queues = static_cast<int>(defaultQueues);
      if (queues <= 0) queues = 1;
      m_store->putTopic(TopicConfig{in.topic, queues, queues, PERM_READ | PERM_WRITE});
      config = m_store->topic(in.topic);
    }
    if (!(config->perm & PERM_WRITE)) {
      return errorResponse(ResponseCode::NO_PERMISSION, "the topic[" + in.topic + "] sending message is forbidden");
    }
    if (queueId < 0) queueId = static_cast<int>(m_roundRobin++ % static_cast<unsigned>(config->writeQueueNums));
    if (queueId >= config->writeQueueNums) {
      return errorResponse(ResponseCode::SYSTEM_ERROR, "queueId[" + std::to_string(queueId) + "] is illegal, topic:[" +
                                                           in.topic + "] writeQueueNums:[" +
                                                           std::to_string(config->writeQueueNums) + "]");
    }
    in.queueId = queueId;
    record = m_store->append(in, storeIp(), m_masterPort, nowMillis());
  }
  wakePulls(in.topic, in.queueId);

  Command response;
  response.code = ResponseCode::SUCCESS;
  response.ext["msgId"] = offsetMessageId(storeIp(), m_masterPort, record->commitLogOffset);
  response.ext["queueId"] = std::to_string(record->queueId);
  response.ext["queueOffset"] = std::to_string(record->queueOffset);
  return response;
}

void LocalBroker::Impl::wakePulls(const std::string& topic, int queueId) {
  std::vector<std::shared_ptr<PendingPull>> woken;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pendingPulls.find(QueueKey(topic, queueId));
    if (it == m_pendingPulls.end()) return;
    woken.swap(it->second);
    m_pendingPulls.erase(it);
  }
  for (auto& p : woken) {
    if (p->done.exchange(true)) continue;
    asio::post(p->reply.conn->strand(), [this, p] {
      p->timer.cancel();
      if (p->reply.conn->closed()) return;
      try {
        if (auto response = answerPull(p->reply, p->args, false)) p->reply.send(std::move(*response));
      } catch (const std::exception& e) {
        p->reply.send(errorResponse(ResponseCode::SYSTEM_ERROR, std::string("broker failure: ") + e.what()));
      }
    });
  }
}

std::optional<Command> LocalBroker::Impl::handlePull(const Reply& reply, const Command& request, bool slave) {
  PullArgs args;
  args.group = requireString(request, "consumerGroup");
  args.topic = requireString(request, "topic");
  args.queueId = static_cast<int>(requireInt(request, "queueId"));
  args.queueOffset = requireInt(request, "queueOffset");
  args.maxMsgNums = static_cast<int>(requireInt(request, "maxMsgNums"));
  args.sysFlag = static_cast<int>(requireInt(request, "sysFlag"));
  args.subscription = request.get("subscription");
  args.commitOffset = optionalInt(request, "commitOffset", 0);
  args.suspendMillis = optionalInt(request, "suspendTimeoutMillis", 0);
  args.slave = slave;
  if (args.maxMsgNums <= 0) args.maxMsgNums = 1;
  args.maxMsgNums = std::min(args.maxMsgNums, 1024);
  return answerPull(reply, args, true);
}

std::optional<Command> LocalBroker::Impl::answerPull(const Reply& reply, const PullArgs& args, bool firstTime) {
  PullOutcome outcome;
  std::int64_t suggested = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!(m_perm & PERM_READ)) {
      return errorResponse(ResponseCode::NO_PERMISSION, "the broker[" + m_name + "] pulling message is forbidden");
    }
    const TopicConfig* config = m_store->topic(args.topic);
    if (!config) {
      return errorResponse(ResponseCode::TOPIC_NOT_EXIST, "topic[" + args.topic + "] not exist, apply first please!");
    }
    if (!(config->perm & PERM_READ)) {
      return errorResponse(ResponseCode::NO_PERMISSION, "the topic[" + args.topic + "] pulling message is forbidden");
    }
    if (args.queueId < 0 || args.queueId >= config->readQueueNums) {
      return errorResponse(ResponseCode::SYSTEM_ERROR, "queueId[" + std::to_string(args.queueId) +
                                                           "] is illegal, topic:[" + args.topic + "] readQueueNums:[" +
                                                           std::to_string(config->readQueueNums) + "]");
    }
    // Only a master commits, and only once per request (not again when a long poll wakes up).
    if (firstTime && !args.slave && (args.sysFlag & PULL_FLAG_COMMIT_OFFSET) && args.commitOffset >= 0) {
      m_store->setConsumerOffset(args.group, args.topic, args.queueId, args.commitOffset);
    }
    std::set<std::string> tags;
    if (args.sysFlag & PULL_FLAG_SUBSCRIPTION) {
      tags = parseExpression(args.subscription);
    } else {
      auto g = m_consumers.find(args.group);
      if (g != m_consumers.end()) {
        for (const auto& member : g->second) {
          auto s = member.second.subscriptions.find(args.topic);
          if (s != member.second.subscriptions.end()) {
            tags = s->second;
            break;
          }
        }
      }
    }
    outcome = m_store->read(args.topic, args.queueId, args.queueOffset, args.maxMsgNums, tags);
    suggested = args.slave ? 0 : m_suggestedBrokerId;

    if (outcome.status == PullStatus::kNoNewMessage && firstTime && (args.sysFlag & PULL_FLAG_SUSPEND) &&
        args.suspendMillis > 0) {
      auto pending = std::make_shared<PendingPull>(m_io, reply, args);
      m_pendingPulls[QueueKey(args.topic, args.queueId)].push_back(pending);
      const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(args.suspendMillis),
                                                            m_options.maxSuspend);
      // Runs on the connection's strand (this request's handler), like every other use of the timer.
      pending->timer.expires_after(wait);
      pending->timer.async_wait(asio::bind_executor(reply.conn->strand(), [this, pending](
                                                                              const boost::system::error_code&) {
        if (pending->done.exchange(true)) return;
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          auto it = m_pendingPulls.find(QueueKey(pending->args.topic, pending->args.queueId));
          if (it != m_pendingPulls.end()) {
            auto& list = it->second;
            list.erase(std::remove(list.begin(), list.end(), pending), list.end());
            if (list.empty()) m_pendingPulls.erase(it);
          }
        }
        if (pending->reply.conn->closed()) return;
        try {
          if (auto response = answerPull(pending->reply, pending->args, false)) {
            pending->reply.send(std::move(*response));
          }
        } catch (const std::exception& e) {
          pending->reply.send(errorResponse(ResponseCode::SYSTEM_ERROR, std::string("broker failure: ") + e.what()));
        }
      }));
      return std::nullopt;
    }
  }

  Command response;
  switch (outcome.status) {
    case PullStatus::kFound:
      response.code = ResponseCode::SUCCESS;
      response.body = std::move(outcome.body);
      break;
    case PullStatus::kNoNewMessage:
      response.code = ResponseCode::PULL_NOT_FOUND;
      response.remark = "no new message";
      break;
    case PullStatus::kNoMatchedMessage:
      response.code = ResponseCode::PULL_NO_MATCHED_MSG;
      response.remark = "no message matched the subscription";
      break;
    case PullStatus::kOffsetIllegal:
      response.code = ResponseCode::PULL_OFFSET_MOVED;
      response.remark = "offset " + std::to_string(args.queueOffset) + " is out of range";
      break;
  }
  response.ext["nextBeginOffset"] = std::to_string(outcome.nextBeginOffset);
  response.ext["minOffset"] = std::to_string(outcome.minOffset);
  response.ext["maxOffset"] = std::to_string(outcome.maxOffset);
  response.ext["suggestWhichBrokerId"] = std::to_string(suggested);
  return response;
}

Command LocalBroker::Impl::handleHeartbeat(const Reply& reply, const Command& request, bool slave) {
  Json::Value body;
  if (!parseBody(request.body, body)) throw BadRequest("heartbeat body is not a JSON object");
  const std::string clientId = body["clientID"].isString() ? body["clientID"].asString() : "";
  if (clientId.empty()) throw BadRequest("heartbeat without \"clientID\"");

  std::set<std::string> changed;
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& p : body["producerDataSet"]) {
      const std::string group = p["groupName"].asString();
      if (!group.empty()) m_producers[group][clientId] = now;
    }
    for (const auto& c : body["consumerDataSet"]) {
      const std::string group = c["groupName"].asString();
      if (group.empty()) continue;
      auto& members = m_consumers[group];
      if (members.find(clientId) == members.end()) changed.insert(group);
      Member& m = members[clientId];
      m.lastSeen = now;
      m.subscriptions.clear();
      for (const auto& s : c["subscriptionDataSet"]) {
        std::set<std::string> tags;
        if (s["tagsSet"].isArray() && !s["tagsSet"].empty()) {
          for (const auto& t : s["tagsSet"]) {
            if (t.isString() && !t.asString().empty()) tags.insert(t.asString());
          }
        } else {
          tags = parseExpression(s["subString"].asString());
        }
        m.subscriptions[s["topic"].asString()] = tags;
      }
      // Consumers of a group take back what they failed to consume from its retry topic.
      ensureTopicLocked(RETRY_PREFIX + group, 1);
    }
    Channel& ch = m_channels[clientId];
    auto current = ch.conn.lock();
    // Requests to a client go over its master connection when it has one.
    if (!current || current->closed() || !slave || ch.slave) {
      ch.conn = reply.conn;
      ch.raw = reply.conn.get();
      ch.slave = slave;
    }
  }
  notifyGroups(changed);
  Command response;
  response.code = ResponseCode::SUCCESS;
  return response;
}

Command LocalBroker::Impl::handleUnregister(const Command& request) {
  const std::string clientId = requireString(request, "clientID");
  const std::string producerGroup = request.get("producerGroup");
  const std::string consumerGroup = request.get("consumerGroup");
  std::set<std::string> changed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!producerGroup.empty()) {
      auto it = m_producers.find(producerGroup);
      if (it != m_producers.end()) {
        it->second.erase(clientId);
        if (it->second.empty()) m_producers.erase(it);
      }
    }
    if (!consumerGroup.empty()) {
      auto it = m_consumers.find(consumerGroup);
      if (it != m_consumers.end() && it->second.erase(clientId) > 0) {
        changed.insert(consumerGroup);
        if (it->second.empty()) m_consumers.erase(it);
      }
    }
  }
  notifyGroups(changed);
  Command response;
  response.code = ResponseCode::SUCCESS;
  return response;
}

void LocalBroker::Impl::onClose(Connection* conn) {
  std::set<std::string> changed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_channels.begin(); it != m_channels.end();) {
      if (it->second.raw != conn) {
        ++it;
        continue;
      }
      const std::string clientId = it->first;
      it = m_channels.erase(it);
      for (auto g = m_consumers.begin(); g != m_consumers.end();) {
        if (g->second.erase(clientId) > 0) changed.insert(g->first);
        g = g->second.empty() ? m_consumers.erase(g) : std::next(g);
      }
      for (auto g = m_producers.begin(); g != m_producers.end();) {
        g->second.erase(clientId);
        g = g->second.empty() ? m_producers.erase(g) : std::next(g);
      }
    }
  }
  if (m_running.load()) notifyGroups(changed);
}

void LocalBroker::Impl::scheduleExpiry(std::uint64_t generation) {
  auto interval = m_options.clientExpiry / 4;
  interval = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10),
                                                 std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(1000)));
  auto timer = std::make_shared<asio::steady_timer>(m_io, interval);
  timer->async_wait([this, timer, generation](const boost::system::error_code&) {
    if (generation != m_generation.load()) return;
    expireClients();
    scheduleExpiry(generation);
  });
}

void LocalBroker::Impl::expireClients() {
  std::set<std::string> changed;
  const auto deadline = Clock::now() - m_options.clientExpiry;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto g = m_consumers.begin(); g != m_consumers.end();) {
      for (auto m = g->second.begin(); m != g->second.end();) {
        if (m->second.lastSeen < deadline) {
          changed.insert(g->first);
          m = g->second.erase(m);
        } else {
          ++m;
        }
      }
      g = g->second.empty() ? m_consumers.erase(g) : std::next(g);
    }
    for (auto g = m_producers.begin(); g != m_producers.end();) {
      for (auto m = g->second.begin(); m != g->second.end();) {
        m = m->second < deadline ? g->second.erase(m) : std::next(m);
      }
      g = g->second.empty() ? m_producers.erase(g) : std::next(g);
    }
  }
  notifyGroups(changed);
}

Command LocalBroker::Impl::handleSendBack(const Command& request) {
  const std::string group = requireString(request, "group");
  const int delayLevel = static_cast<int>(optionalInt(request, "delayLevel", 0));
  const std::int64_t offset = requireInt(request, "offset");
  const int maxTimes = static_cast<int>(optionalInt(request, "maxReconsumeTimes", m_options.maxReconsumeTimes));

  std::shared_ptr<const StoredRecord> stored;
  std::int64_t delayMillis = 0;
  RecordInput in;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!(m_perm & PERM_WRITE)) {
      return errorResponse(ResponseCode::NO_PERMISSION, "the broker[" + m_name + "] sending message is forbidden");
    }
    auto original = m_store->byCommitLogOffset(offset);
    if (!original) {
      return errorResponse(ResponseCode::SYSTEM_ERROR, "no message at commit log offset " + std::to_string(offset));
    }
    const StoredMessage m = *readRecord(original->bytes);
    auto properties = parseProperties(m.properties);
    if (properties["RETRY_TOPIC"].empty()) properties["RETRY_TOPIC"] = m.topic;
    if (properties["ORIGIN_MESSAGE_ID"].empty()) {
      const std::string uniq = properties["UNIQ_KEY"];
      properties["ORIGIN_MESSAGE_ID"] = uniq.empty() ? m.offsetMsgId : uniq;
    }
    for (auto it = properties.begin(); it != properties.end();) {
      it = it->second.empty() ? properties.erase(it) : std::next(it);
    }
    in.flag = m.flag;
    in.sysFlag = m.sysFlag;
    in.bornTimestamp = m.bornTimestamp;
    in.bornIp = static_cast<std::uint32_t>(getInt32(m.record.data() + 48));
    in.bornPort = static_cast<std::uint16_t>(getInt32(m.record.data() + 52));
    in.reconsumeTimes = m.reconsumeTimes + 1;
    in.body = m.body;
    in.queueId = 0;
    if (in.reconsumeTimes > maxTimes || delayLevel < 0) {
      in.topic = DLQ_PREFIX + group;
    } else {
      in.topic = RETRY_PREFIX + group;
      int level = delayLevel == 0 ? 3 + m.reconsumeTimes : delayLevel;
      level = std::max(1, std::min(level, 18));
      delayMillis = static_cast<std::int64_t>(static_cast<double>(DELAY_LEVELS[level - 1]) * m_options.delayTimeScale);
      properties["DELAY"] = std::to_string(level);
    }
    in.properties = writeProperties(properties);
    ensureTopicLocked(in.topic, 1);
    if (delayMillis <= 0) {
      stored = m_store->append(in, storeIp(), m_masterPort, nowMillis());
    } else {
      const std::uint64_t id = m_nextDelayedId++;
      m_delayed.emplace(id, in);
      auto timer = std::make_shared<asio::steady_timer>(m_io, std::chrono::milliseconds(delayMillis));
      timer->async_wait([this, timer, id](const boost::system::error_code&) { deliverDue(id); });
    }
  }
  if (stored) wakePulls(in.topic, in.queueId);
  Command response;
  response.code = ResponseCode::SUCCESS;
  return response;
}

void LocalBroker::Impl::deliverDue(std::uint64_t id) {
  std::string topic;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_delayed.find(id);
    if (it == m_delayed.end()) return;  // delivered when the broker stopped
    m_store->append(it->second, storeIp(), m_masterPort, nowMillis());
    topic = it->second.topic;
    m_delayed.erase(it);
  }
  wakePulls(topic, 0);
}

Command LocalBroker::Impl::handleLock(const Command& request) {
  Json::Value body;
  if (!parseBody(request.body, body)) throw BadRequest("lock body is not a JSON object");
  const std::string group = body["consumerGroup"].asString();
  const std::string clientId = body["clientId"].asString();
  if (group.empty() || clientId.empty()) throw BadRequest("lock body without \"consumerGroup\" or \"clientId\"");
  Json::Value granted(Json::arrayValue);
  const auto now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& mq : body["mqSet"]) {
      const LockKey key(group, mq["topic"].asString(), mq["queueId"].asInt());
      auto it = m_locks.find(key);
      if (it != m_locks.end() && it->second.clientId != clientId && now - it->second.since < m_options.lockExpiry) {
        continue;
      }
      m_locks[key] = QueueLock{clientId, now};
      granted.append(mq);
    }
  }
  Json::Value out(Json::objectValue);
  out["lockOKMQSet"] = granted;
  Command response;
  response.code = ResponseCode::SUCCESS;
  response.body = compactJson(out);
  return response;
}

Command LocalBroker::Impl::handleUnlock(const Command& request) {
  Json::Value body;
  if (!parseBody(request.body, body)) throw BadRequest("unlock body is not a JSON object");
  const std::string group = body["consumerGroup"].asString();
  const std::string clientId = body["clientId"].asString();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& mq : body["mqSet"]) {
      auto it = m_locks.find(LockKey(group, mq["topic"].asString(), mq["queueId"].asInt()));
      if (it != m_locks.end() && it->second.clientId == clientId) m_locks.erase(it);
    }
  }
  Command response;
  response.code = ResponseCode::SUCCESS;
  return response;
}

Command LocalBroker::Impl::handleConsumerList(const Command& request) {
  const std::string group = requireString(request, "consumerGroup");
  const auto ids = consumerIds(group);
  if (ids.empty()) return errorResponse(ResponseCode::SYSTEM_ERROR, "no consumer of group " + group);
  Json::Value list(Json::arrayValue);
  for (const auto& id : ids) list.append(id);
  Json::Value out(Json::objectValue);
  out["consumerIdList"] = list;
  Command response;
  response.code = ResponseCode::SUCCESS;
  response.body = compactJson(out);
  return response;
}

Command LocalBroker::Impl::handleCreateTopic(const Command& request) {
  TopicConfig config;
  config.name = requireString(request, "topic");
  config.readQueueNums = static_cast<int>(requireInt(request, "readQueueNums"));
  config.writeQueueNums = static_cast<int>(requireInt(request, "writeQueueNums"));
  config.perm = static_cast<int>(optionalInt(request, "perm", PERM_READ | PERM_WRITE));
  if (!validTopicName(config.name) || config.name == DEFAULT_TOPIC) {
    return errorResponse(ResponseCode::SYSTEM_ERROR, "the topic[" + config.name + "] cannot be created");
  }
  if (config.readQueueNums <= 0 || config.writeQueueNums <= 0 || config.readQueueNums > 1024 ||
      config.writeQueueNums > 1024) {
    return errorResponse(ResponseCode::SYSTEM_ERROR, "queue counts must be between 1 and 1024");
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store->putTopic(config);
  }
  Command response;
  response.code = ResponseCode::SUCCESS;
  return response;
}

Command LocalBroker::Impl::handleOffsetQuery(const Command& request) {
  Command response;
  response.code = ResponseCode::SUCCESS;
  if (request.code == RequestCode::VIEW_MESSAGE) {
    const std::int64_t offset = requireInt(request, "offset");
    std::lock_guard<std::mutex> lock(m_mutex);
    auto record = m_store->byCommitLogOffset(offset);
    if (!record) return errorResponse(ResponseCode::SYSTEM_ERROR, "no message at commit log offset " + std::to_string(offset));
    response.body = record->bytes;
    return response;
  }
  const std::string topic = requireString(request, "topic");
  const int queueId = static_cast<int>(requireInt(request, "queueId"));
  switch (request.code) {
    case RequestCode::QUERY_CONSUMER_OFFSET: {
      const std::string group = requireString(request, "consumerGroup");
      std::lock_guard<std::mutex> lock(m_mutex);
      auto offset = m_store->consumerOffset(group, topic, queueId);
      if (!offset) {
        return errorResponse(ResponseCode::QUERY_NOT_FOUND, "no offset of group " + group + " for topic " + topic +
                                                                " queue " + std::to_string(queueId));
      }
      response.ext["offset"] = std::to_string(*offset);
      return response;
    }
    case RequestCode::UPDATE_CONSUMER_OFFSET: {
      const std::string group = requireString(request, "consumerGroup");
      const std::int64_t offset = requireInt(request, "commitOffset");
      std::lock_guard<std::mutex> lock(m_mutex);
      m_store->setConsumerOffset(group, topic, queueId, offset);
      return response;
    }
    case RequestCode::SEARCH_OFFSET: {
      const std::int64_t timestamp = requireInt(request, "timestamp");
      std::lock_guard<std::mutex> lock(m_mutex);
      response.ext["offset"] = std::to_string(m_store->searchOffset(topic, queueId, timestamp));
      return response;
    }
    case RequestCode::GET_MAX_OFFSET: {
      std::lock_guard<std::mutex> lock(m_mutex);
      response.ext["offset"] = std::to_string(m_store->maxOffset(topic, queueId));
      return response;
    }
    case RequestCode::GET_MIN_OFFSET: {
      std::lock_guard<std::mutex> lock(m_mutex);
      response.ext["offset"] = std::to_string(m_store->minOffset(topic, queueId));
      return response;
    }
    default: {  // GET_EARLIEST_MSG_STORETIME
      std::lock_guard<std::mutex> lock(m_mutex);
      auto time = m_store->earliestStoreTime(topic, queueId);
      if (!time) return errorResponse(ResponseCode::SYSTEM_ERROR, "no message in topic " + topic + " queue " + std::to_string(queueId));
      response.ext["timestamp"] = std::to_string(*time);
      return response;
    }
  }
}

}  // namespace localbroker
}  // namespace ostrevia
