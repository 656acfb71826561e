/*
 * Answers two name server requests, the route of a topic and the list of topics, from what the
 * brokers report at that moment; no route is cached. A command goes from the listener to
 * onRequest, through the gate, and then to process, which checks the signature, picks the answer
 * by request code and sends it through the Reply it was handed. The state changed here after
 * construction is the table of order configurations, which setOrderTopicConf writes and routeBody
 * reads under the mutex.
 */
#include "NameServer.h"

#include <json/json.h>

#include <algorithm>
#include <set>

#include "Signature.h"

namespace ostrevia {
namespace localbroker {

namespace {
std::string quoted(const std::string& s) { return Json::valueToQuotedString(s.c_str()); }
}  // namespace

// The options are kept by reference and the brokers as plain pointers, so both must outlive this
// object.
NameServer::NameServer(IoPool& pool, const LocalClusterOptions& options,
                       std::vector<LocalBroker::Impl*> brokers)
    : m_options(options),
      m_brokers(std::move(brokers)),
      m_gate(pool.main(), m_faults),
      m_listener(pool, options.maxFrameSize,
                 [this](const std::shared_ptr<Connection>& c, Command r) { onRequest(c, std::move(r)); }) {
  // Sorting by name makes a route list its brokers in the same order whatever order the caller
  // passed them in.
  std::sort(m_brokers.begin(), m_brokers.end(),
            [](LocalBroker::Impl* a, LocalBroker::Impl* b) { return a->name() < b->name(); });
}

void NameServer::start(std::uint16_t port) { m_listener.start(port); }

void NameServer::stop() { m_listener.stop(); }

void NameServer::setOrderTopicConf(const std::string& topic, const std::string& conf) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (conf.empty()) {
    // An empty configuration removes the entry, so the route then has no "orderTopicConf" member
    // at all, instead of one with an empty string.
    m_orderTopicConf.erase(topic);
  } else {
    m_orderTopicConf[topic] = conf;
  }
}

// Builds the broker list and the queue list side by side in one pass, so both name the same
// brokers in the same order; a broker without the topic appears in neither.
std::string NameServer::routeBody(const std::string& topic) const {
  // Written by hand: name servers write the broker ids of "brokerAddrs" as bare integers,
  // which no strict JSON writer produces.
  std::string brokerDatas;
  std::string queueDatas;
  for (auto* broker : m_brokers) {
    auto config = broker->topicConfig(topic);
    if (!config) continue;
    // The topic's permission is cut down to what the broker allows: a read and write topic on a
    // read-only broker is published as read-only. PERM_INHERIT is added to the mask so that the
    // broker's setting cannot strip that bit from the topic.
    const int perm = config->perm & (broker->permission() | PERM_INHERIT);
    if (!brokerDatas.empty()) brokerDatas += ",";
    brokerDatas += "{\"brokerAddrs\":{0:" + quoted(broker->masterAddress());
    // Id 0 is the master and id 1 the slave; without a slave address the map holds id 0 alone.
    if (!broker->slaveAddress().empty()) brokerDatas += ",1:" + quoted(broker->slaveAddress());
    brokerDatas += "},\"brokerName\":" + quoted(broker->name()) + ",\"cluster\":\"LocalCluster\"}";
    if (!queueDatas.empty()) queueDatas += ",";
    queueDatas += "{\"brokerName\":" + quoted(broker->name()) + ",\"perm\":" + std::to_string(perm) +
                  ",\"readQueueNums\":" + std::to_string(config->readQueueNums) +
                  ",\"topicSysFlag\":0,\"writeQueueNums\":" + std::to_string(config->writeQueueNums) + "}";
  }
  // The empty string is the signal that process turns into TOPIC_NOT_EXIST.
  if (brokerDatas.empty()) return "";
  std::string body = "{\"brokerDatas\":[" + brokerDatas + "]";
  {
    // Taken only after the loop over the brokers, so m_mutex is not held while their accessors
    // take their own locks.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_orderTopicConf.find(topic);
    if (it != m_orderTopicConf.end()) body += ",\"orderTopicConf\":" + quoted(it->second);
  }
  body += ",\"queueDatas\":[" + queueDatas + "]}";
  return body;
}

void NameServer::onRequest(const std::shared_ptr<Connection>& conn, Command request) {
  // A drop or garble mark on the Reply takes effect inside Reply::send, so process needs no fault
  // handling of its own.
  m_gate.pass(conn, std::move(request), [this](const Reply& reply, const Command& r) { process(reply, r); });
}

void NameServer::process(const Reply& reply, const Command& request) {
  // The check runs only when both keys are configured; if either is empty, requests go on
  // unsigned.
  if (!m_options.accessKey.empty() && !m_options.secretKey.empty()) {
    const std::string why = checkSignature(request, m_options.accessKey, m_options.secretKey);
    if (!why.empty()) {
      reply.send(errorResponse(ResponseCode::NO_PERMISSION, "request signature check failed: " + why));
      return;
    }
  }
  Command response;
  response.code = ResponseCode::SUCCESS;
  switch (request.code) {
    case RequestCode::GET_TOPIC_ROUTE_INFO: {
      auto it = request.ext.find("topic");
      if (it == request.ext.end() || it->second.empty()) {
        reply.send(errorResponse(ResponseCode::SYSTEM_ERROR, "missing header member \"topic\""));
        return;
      }
      response.body = routeBody(it->second);
      if (response.body.empty()) {
        reply.send(errorResponse(ResponseCode::TOPIC_NOT_EXIST, "no route of topic " + it->second));
        return;
      }
      break;
    }
    case RequestCode::GET_TOPIC_LIST: {
      // The set merges a topic held by several brokers into one entry and gives the list a sorted
      // order.
      std::set<std::string> topics;
      for (auto* broker : m_brokers) {
        for (auto& t : broker->topicNames()) topics.insert(t);
      }
      Json::Value list(Json::arrayValue);
      for (const auto& t : topics) list.append(t);
      Json::Value body(Json::objectValue);
      body["topicList"] = list;
      Json::StreamWriterBuilder builder;
      builder["indentation"] = "";
      response.body = Json::writeString(builder, body);
      break;
    }
    default:
      reply.send(errorResponse(ResponseCode::REQUEST_CODE_NOT_SUPPORTED,
                               "request code " + std::to_string(request.code) + " not supported"));
      return;
  }
  reply.send(std::move(response));
}

}  // namespace localbroker
}  // namespace ostrevia
