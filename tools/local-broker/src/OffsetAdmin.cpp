/*
 * Serves offset queries and updates, viewing of single records, topic creation and offset resets
 * on top of the broker's store. Request handlers read their header members first, where a missing
 * or malformed one throws BadRequest, then take the state mutex for the store call and return the
 * answer as a Command. A reset is started by a direct call instead: it writes the new offsets
 * under the mutex and afterwards pushes them to the group's connected members.
 */
#include "OffsetAdmin.h"

#include "BrokerRules.h"

namespace ostrevia {
namespace localbroker {

// Works in two phases: the offsets are found, stored and collected in one table under the mutex,
// then the table is sent with the mutex released. A result of 0 can mean a closed store, an
// unknown topic, or a reset that was stored but reached no member.
std::size_t OffsetAdmin::resetOffset(const std::string& group, const std::string& topic, std::int64_t timestamp,
                                     bool isForce) {
  Json::Value table(Json::arrayValue);
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    if (!m_state.store) return 0;
    const TopicConfig* c = m_state.store->topic(topic);
    if (!c) return 0;
    // Queue ids run from 0 to readQueueNums - 1, so a topic with 4 read queues gets entries for
    // queues 0 to 3.
    for (int q = 0; q < c->readQueueNums; ++q) {
      // A queue with nothing stored at or after the timestamp yields its maxOffset, so the group
      // skips what that queue holds now.
      const std::int64_t offset = m_state.store->searchOffset(topic, q, timestamp);
      m_state.store->setConsumerOffset(group, topic, q, offset);
      Json::Value entry(Json::objectValue);
      entry["brokerName"] = m_state.name;
      entry["queueId"] = q;
      entry["topic"] = topic;
      entry["offset"] = Json::Int64(offset);
      table.append(entry);
    }
  }
  Json::Value body(Json::objectValue);
  body["offsetTable"] = table;
  // Serialized once, since each member receives the same table, whichever queues it is consuming.
  const std::string text = compactJson(body);
  std::size_t reached = 0;
  for (const auto& conn : m_groups.memberConnections(group)) {
    Command c;
    c.code = RequestCode::RESET_OFFSET;
    c.ext["topic"] = topic;
    c.ext["group"] = group;
    c.ext["timestamp"] = std::to_string(timestamp);
    c.ext["isForce"] = isForce ? "1" : "0";
    c.body = text;
    // One-way, so no answer is awaited; the count covers the connections whose requestOneway call
    // returned true.
    if (conn->requestOneway(c)) ++reached;
  }
  return reached;
}

Command OffsetAdmin::handleCreateTopic(const Command& request) {
  TopicConfig config;
  config.name = requireString(request, "topic");
  config.readQueueNums = static_cast<int>(requireInt(request, "readQueueNums"));
  config.writeQueueNums = static_cast<int>(requireInt(request, "writeQueueNums"));
  // Only an absent "perm" falls back to read and write; one that is present but not a number
  // throws BadRequest.
  config.perm = static_cast<int>(optionalInt(request, "perm", PERM_READ | PERM_WRITE));
  // DEFAULT_TOPIC is refused even though its name might pass the name check, so a request cannot
  // replace its configuration.
  if (!validTopicName(config.name) || config.name == DEFAULT_TOPIC) {
    return errorResponse(ResponseCode::SYSTEM_ERROR, "the topic[" + config.name + "] cannot be created");
  }
  // Both bounds are inclusive: 1 and 1024 are accepted, 0 and 1025 are refused before the store is
  // touched.
  if (config.readQueueNums <= 0 || config.writeQueueNums <= 0 || config.readQueueNums > 1024 ||
      config.writeQueueNums > 1024) {
    return errorResponse(ResponseCode::SYSTEM_ERROR, "queue counts must be between 1 and 1024");
  }
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    m_state.store->putTopic(config);
  }
  return successResponse();
}

Command OffsetAdmin::handleOffsetQuery(const Command& request) {
  Command response;
  response.code = ResponseCode::SUCCESS;
  // Handled ahead of the switch because this request is located by commit-log offset alone;
  // reading "topic" and "queueId" first would reject it with BadRequest.
  if (request.code == RequestCode::VIEW_MESSAGE) {
    const std::int64_t offset = requireInt(request, "offset");
    std::lock_guard<std::mutex> lock(m_state.mutex);
    auto record = m_state.store->byCommitLogOffset(offset);
    if (!record) return errorResponse(ResponseCode::SYSTEM_ERROR, "no message at commit log offset " + std::to_string(offset));
    response.body = record->bytes;
    return response;
  }
  const std::string topic = requireString(request, "topic");
  const int queueId = static_cast<int>(requireInt(request, "queueId"));
  switch (request.code) {
    case RequestCode::QUERY_CONSUMER_OFFSET: {
      const std::string group = requireString(request, "consumerGroup");
      std::lock_guard<std::mutex> lock(m_state.mutex);
      auto offset = m_state.store->consumerOffset(group, topic, queueId);
      // A group that has no stored offset gets QUERY_NOT_FOUND, which keeps it apart from a group
      // whose stored offset is 0.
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
      std::lock_guard<std::mutex> lock(m_state.mutex);
      // The offset is handed on as sent, without comparing it here with the earlier one or with
      // the queue's range.
      m_state.store->setConsumerOffset(group, topic, queueId, offset);
      return response;
    }
    case RequestCode::SEARCH_OFFSET: {
      const std::int64_t timestamp = requireInt(request, "timestamp");
      std::lock_guard<std::mutex> lock(m_state.mutex);
      // When no kept message is that recent, the answer is the queue's maxOffset and not an error.
      response.ext["offset"] = std::to_string(m_state.store->searchOffset(topic, queueId, timestamp));
      return response;
    }
    case RequestCode::GET_MAX_OFFSET: {
      std::lock_guard<std::mutex> lock(m_state.mutex);
      response.ext["offset"] = std::to_string(m_state.store->maxOffset(topic, queueId));
      return response;
    }
    case RequestCode::GET_MIN_OFFSET: {
      std::lock_guard<std::mutex> lock(m_state.mutex);
      response.ext["offset"] = std::to_string(m_state.store->minOffset(topic, queueId));
      return response;
    }
    // Any code not named above ends up here, so a new query code needs its own case before it is
    // routed to this method.
    default: {  // GET_EARLIEST_MSG_STORETIME
      std::lock_guard<std::mutex> lock(m_state.mutex);
      auto time = m_state.store->earliestStoreTime(topic, queueId);
      // An empty queue has no oldest message, so it is answered with an error and not with a
      // made-up timestamp.
      if (!time) return errorResponse(ResponseCode::SYSTEM_ERROR, "no message in topic " + topic + " queue " + std::to_string(queueId));
      response.ext["timestamp"] = std::to_string(*time);
      return response;
    }
  }
}

}  // namespace localbroker
}  // namespace ostrevia
