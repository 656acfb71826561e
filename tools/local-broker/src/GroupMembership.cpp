/*
 * Tracks which clients belong to which groups, and over which connection each client can be
 * reached. Heartbeats add or refresh members; unregistering, a closed connection and the expiry
 * timer remove them. These paths share one pattern: change the tables under m_mutex, collect the
 * consumer groups whose membership changed, release the mutex, then notify the members that are
 * left. Groups are erased with their last member, so a group in the tables has at least one
 * client.
 */
#include "GroupMembership.h"

#include <algorithm>

#include "BrokerRules.h"

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;

namespace {
// The client ids of one group of a table keyed by group, then client id; sorted.
template <typename GroupTable>
std::vector<std::string> clientIdsOf(const GroupTable& table, const std::string& group) {
  std::vector<std::string> ids;
  auto it = table.find(group);
  if (it != table.end()) {
    for (const auto& kv : it->second) ids.push_back(kv.first);
  }
  return ids;
}
}  // namespace

// Checks the whole consumer list before touching a table, so a refused heartbeat leaves no
// half-registered client. Entries with an empty group name are skipped, not refused.
Command GroupMembership::handleHeartbeat(const Reply& reply, const Command& request, bool slave) {
  Json::Value body;
  if (!parseBody(request.body, body)) throw BadRequest("heartbeat body is not a JSON object");
  const std::string clientId = body["clientID"].isString() ? body["clientID"].asString() : "";
  if (clientId.empty()) throw BadRequest("heartbeat without \"clientID\"");

  // Consumers of a group take back what they failed to consume from its retry topic; a group
  // whose retry topic could not be stored is refused before anything changes.
  std::set<std::string> retryTopics;
  for (const auto& c : body["consumerDataSet"]) {
    const std::string group = c["groupName"].asString();
    if (group.empty()) continue;
    const std::string retryTopic = RETRY_PREFIX + group;
    if (retryTopic.size() > MAX_TOPIC_LENGTH) {
      return errorResponse(ResponseCode::MESSAGE_ILLEGAL, "the consumer group[" + group +
                                                              "] is too long: its retry topic would be longer than " +
                                                              std::to_string(MAX_TOPIC_LENGTH) + " bytes");
    }
    retryTopics.insert(retryTopic);
  }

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
      // Only a client new to the group counts as a change. A repeated heartbeat refreshes the time
      // and the subscriptions without notifying anyone, even if the subscriptions differ.
      if (members.find(clientId) == members.end()) changed.insert(group);
      Member& m = members[clientId];
      m.lastSeen = now;
      // Each heartbeat carries the full set, so a topic missing from this one is no longer
      // subscribed.
      m.subscriptions.clear();
      for (const auto& s : c["subscriptionDataSet"]) {
        std::set<std::string> tags;
        // A non-empty tag array takes precedence; the expression string is parsed only when the
        // array is absent or empty.
        if (s["tagsSet"].isArray() && !s["tagsSet"].empty()) {
          for (const auto& t : s["tagsSet"]) {
            if (t.isString() && !t.asString().empty()) tags.insert(t.asString());
          }
        } else {
          tags = parseTagExpression(s["subString"].asString());
        }
        m.subscriptions[s["topic"].asString()] = tags;
      }
    }
    Channel& ch = m_channels[clientId];
    auto current = ch.conn.lock();
    // Requests to a client go over its master connection when it has one.
    if (!current || current->closed() || !slave || ch.slave) {
      ch.conn = reply.conn;
      // The plain pointer serves only for comparison in onClose(), which must still match when the
      // weak pointer can no longer be locked.
      ch.raw = reply.conn.get();
      ch.slave = slave;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    // Done before the notification below, so the retry topics exist by the time members hear of
    // the change.
    for (const auto& topic : retryTopics) m_state.ensureTopicLocked(topic, 1);
  }
  notifyGroups(changed);
  return successResponse();
}

// Removes the client only from the groups the request names. Its channel stays, as the same
// connection may still serve it in other groups.
Command GroupMembership::handleUnregister(const Command& request) {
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
      // The erase count keeps an unknown client from causing a notification.
      if (it != m_consumers.end() && it->second.erase(clientId) > 0) {
        changed.insert(consumerGroup);
        if (it->second.empty()) m_consumers.erase(it);
      }
    }
  }
  notifyGroups(changed);
  return successResponse();
}

Command GroupMembership::handleConsumerList(const Command& request) {
  const std::string group = requireString(request, "consumerGroup");
  const auto ids = consumerIds(group);
  // An unknown group and one without members look the same here, and both are answered with an
  // error instead of an empty list.
  if (ids.empty()) return errorResponse(ResponseCode::SYSTEM_ERROR, "no consumer of group " + group);
  Json::Value list(Json::arrayValue);
  for (const auto& id : ids) list.append(id);
  Json::Value out(Json::objectValue);
  out["consumerIdList"] = list;
  return successResponse(compactJson(out));
}

// Removes the clients whose current channel is this connection. A client that has since moved to
// another connection no longer matches and keeps its memberships. The loop goes on after a match,
// since several client ids may share one connection. When running is false the tables are still
// tidied, but nobody is notified.
void GroupMembership::onClose(Connection* conn, bool running) {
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
  if (running) notifyGroups(changed);
}

// Arms one wait, and its handler arms the next, so a single chain runs per generation. The counter
// is held by reference and must outlive the pending wait.
void GroupMembership::scheduleExpiry(const std::atomic<std::uint64_t>& current, std::uint64_t generation) {
  auto interval = m_state.options.clientExpiry / 4;
  // A quarter of the expiry time, kept between 10 and 1000 ms: 2 s gives 500 ms, 120 s would give
  // 30 s and is cut to 1000 ms, and 20 ms would give 5 ms and is raised to 10 ms.
  interval = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10),
                                                 std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(1000)));
  auto timer = std::make_shared<asio::steady_timer>(m_state.io, interval);
  timer->async_wait([this, timer, &current, generation](const boost::system::error_code&) {
    // A changed generation ends this chain without rearming, so a chain started later does not run
    // beside it.
    if (generation != current.load()) return;
    expireClients();
    scheduleExpiry(current, generation);
  });
}

// Drops members whose last heartbeat is older than the expiry time. Channels are left alone, so
// channelOf() can still find an expired client while its connection is open.
void GroupMembership::expireClients() {
  std::set<std::string> changed;
  const auto deadline = Clock::now() - m_state.options.clientExpiry;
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

void GroupMembership::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_consumers.clear();
  m_producers.clear();
  m_channels.clear();
}

std::vector<std::string> GroupMembership::consumerIds(const std::string& group) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return clientIdsOf(m_consumers, group);
}

std::vector<std::string> GroupMembership::producerIds(const std::string& group) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return clientIdsOf(m_producers, group);
}

// Takes the answer from the first member, in client id order, that subscribed to the topic; the
// tags of different members are not merged. An unknown group or an unsubscribed topic also gives
// the empty set.
std::set<std::string> GroupMembership::subscribedTags(const std::string& group, const std::string& topic) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto g = m_consumers.find(group);
  if (g == m_consumers.end()) return {};
  for (const auto& member : g->second) {
    auto s = member.second.subscriptions.find(topic);
    if (s != member.second.subscriptions.end()) return s->second;
  }
  return {};
}

std::shared_ptr<Connection> GroupMembership::channelOf(const std::string& clientId) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_channels.find(clientId);
  if (it == m_channels.end()) return nullptr;
  auto conn = it->second.conn.lock();
  if (!conn || conn->closed()) return nullptr;
  return conn;
}

// Hands out owning pointers, so the connections stay alive for the caller after the mutex is
// released. Members whose connection is gone or closed are left out.
std::vector<std::shared_ptr<Connection>> GroupMembership::memberConnections(const std::string& group) const {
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

// Returns how many of the one-way requests were reported as sent, which can be fewer than the
// group's members.
std::size_t GroupMembership::notifyConsumerIdsChanged(const std::string& group) {
  std::size_t reached = 0;
  for (const auto& conn : memberConnections(group)) {
    Command c;
    c.code = RequestCode::NOTIFY_CONSUMER_IDS_CHANGED;
    c.ext["consumerGroup"] = group;
    if (conn->requestOneway(c)) ++reached;
  }
  return reached;
}

void GroupMembership::notifyGroups(const std::set<std::string>& groups) {
  // The option silences only these automatic notices; a direct call of notifyConsumerIdsChanged()
  // still sends.
  if (!m_state.options.notifyOnMembershipChange) return;
  for (const auto& g : groups) notifyConsumerIdsChanged(g);
}

}  // namespace localbroker
}  // namespace ostrevia
