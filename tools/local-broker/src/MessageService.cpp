/*
 * Stores messages and answers pulls for one broker. Sends, direct puts and messages sent back are
 * appended under m_state.mutex, and after it is released wakePulls() answers the pulls waiting on
 * that queue. A pull that finds nothing new may be parked in m_pendingPulls until a message
 * arrives, its timer ends or the broker stops; its done flag lets just one of these take it. A
 * message sent back with a delay waits in m_delayed until deliverDue() or stop() stores it.
 */
#include "MessageService.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "BrokerRules.h"

namespace ostrevia {
namespace localbroker {

namespace asio = boost::asio;

namespace {

// Bits of a pull's sysFlag, tested one by one in answerPull(). For example, 6 is 2 + 4: the pull
// may wait and carries its own subscription, but commits no offset.
constexpr int PULL_FLAG_COMMIT_OFFSET = 0x1;
constexpr int PULL_FLAG_SUSPEND = 0x2;
constexpr int PULL_FLAG_SUBSCRIPTION = 0x4;
// Delay levels 1..18 of messages sent back for another attempt, in milliseconds.
constexpr std::int64_t DELAY_LEVELS[] = {1000,   5000,   10000,  30000,  60000,   120000,
                                         180000, 240000, 300000, 360000, 420000,  480000,
                                         540000, 600000, 1200000, 1800000, 3600000, 7200000};

Command writeForbidden(const std::string& broker) {
  return errorResponse(ResponseCode::NO_PERMISSION, "the broker[" + broker + "] sending message is forbidden");
}

}  // namespace

// The caller holds m_state.mutex. The delayed paths in stop() and deliverDue() append to the store
// directly instead, since handleSendBack() checked the same limits before it put the message into
// m_delayed.
std::shared_ptr<const StoredRecord> MessageService::appendLocked(const RecordInput& in) {
  // The last guard before bytes no client could decode would be stored.
  const std::string why = recordLimitError(in.topic, in.properties);
  if (!why.empty()) throw std::length_error(why);
  return m_state.store->append(in, m_state.storeIp(), m_state.masterPort, BrokerState::nowMillis());
}

// Stores a message for the cluster's owner and reports failures by throwing instead of by a
// response. The topic must exist already, as it is not created from a model the way handleSend()
// does it, and the permissions of broker and topic are not consulted.
StoredMessage MessageService::putMessage(const RecordInput& in) {
  std::shared_ptr<const StoredRecord> record;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    if (!m_state.store) throw std::logic_error("broker " + m_state.name + " has not been started");
    const TopicConfig* c = m_state.store->topic(in.topic);
    if (!c) throw std::invalid_argument("no topic " + in.topic + " on " + m_state.name);
    if (in.queueId < 0 || in.queueId >= c->writeQueueNums) throw std::invalid_argument("no such queue");
    record = appendLocked(in);
  }
  // Called after the block above because wakePulls() locks m_state.mutex itself, and a std::mutex
  // must not be locked twice by one thread.
  wakePulls(in.topic, in.queueId);
  // Decoded from the stored bytes, so the result carries what the store assigned, such as the
  // offset. The shared pointer keeps the bytes alive although the mutex is released.
  return *readRecord(record->bytes);
}

// Empties both waiting tables under one lock. Parked pulls are dropped without an answer, and the
// timers of delayed messages are left alone: when one fires later, deliverDue() finds its entry
// gone.
void MessageService::stop() {
  std::vector<std::shared_ptr<PendingPull>> pulls;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    for (auto& kv : m_pendingPulls) pulls.insert(pulls.end(), kv.second.begin(), kv.second.end());
    m_pendingPulls.clear();
    // Messages waiting out their delay are stored now, so that a stop loses none of them.
    for (auto& kv : m_delayed) {
      m_state.store->append(kv.second, m_state.storeIp(), m_state.masterPort, BrokerState::nowMillis());
    }
    m_delayed.clear();
  }
  for (auto& p : pulls) {
    // True here means the pull's timer has already claimed it: that handler sets done before it
    // locks the mutex to take the pull off the list, so a claimed pull can still be found in the
    // table.
    if (p->done.exchange(true)) continue;
    // An asio timer must not be used from two threads at once, so the cancel runs on the strand
    // where the timer was set. The captured pointer keeps the pull alive until then.
    asio::post(p->reply.conn->strand(), [p] { p->timer.cancel(); });
  }
}

// Checks what needs no store first, then takes the lock once for permission, topic, queue choice
// and append, so none of these can change between the check and the write.
Command MessageService::handleSend(const Reply& reply, const Command& request) {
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
  // Counts the body alone, and a body of exactly the maximum size is accepted.
  if (in.body.size() > m_state.options.maxMessageSize) {
    return errorResponse(ResponseCode::MESSAGE_ILLEGAL,
                         "the message body size over max value, MAX: " + std::to_string(m_state.options.maxMessageSize));
  }
  // appendLocked() makes the same check but throws. Checking here gives the client
  // MESSAGE_ILLEGAL, and does so before a topic could be created for a message that is then
  // refused.
  const std::string tooLong = recordLimitError(in.topic, in.properties);
  if (!tooLong.empty()) return errorResponse(ResponseCode::MESSAGE_ILLEGAL, tooLong);

  std::shared_ptr<const StoredRecord> record;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    if (!(m_state.perm & PERM_WRITE)) return writeForbidden(m_state.name);
    const TopicConfig* config = m_state.store->topic(in.topic);
    if (!config) {
      // An unknown topic is created on its first send, provided the request names an existing
      // topic as the model. Without one the send fails with TOPIC_NOT_EXIST.
      const TopicConfig* model = defaultTopic.empty() ? nullptr : m_state.store->topic(defaultTopic);
      if (!model) {
        return errorResponse(ResponseCode::TOPIC_NOT_EXIST, "topic[" + in.topic + "] not exist, apply first please!");
      }
      // The model's write queue count is an upper limit for the client's wish. With a model of 8
      // queues, a request for 4 gives 4, while 16 or 0 gives 8; a model without write queues gives
      // 1.
      int queues = model->writeQueueNums;
      if (defaultQueues > 0 && defaultQueues < queues) queues = static_cast<int>(defaultQueues);
      if (queues <= 0) queues = 1;
      m_state.store->putTopic(TopicConfig{in.topic, queues, queues, PERM_READ | PERM_WRITE});
      config = m_state.store->topic(in.topic);
    }
    if (!(config->perm & PERM_WRITE)) {
      return errorResponse(ResponseCode::NO_PERMISSION, "the topic[" + in.topic + "] sending message is forbidden");
    }
    // A negative queue id leaves the choice to the broker. The counter is shared by the broker's
    // topics: with 4 write queues and the counter at 6 the message goes to queue 2, and a next
    // send to that topic at 7 goes to queue 3.
    if (queueId < 0) queueId = static_cast<int>(m_state.roundRobin++ % static_cast<unsigned>(config->writeQueueNums));
    if (queueId >= config->writeQueueNums) {
      return errorResponse(ResponseCode::SYSTEM_ERROR, "queueId[" + std::to_string(queueId) + "] is illegal, topic:[" +
                                                           in.topic + "] writeQueueNums:[" +
                                                           std::to_string(config->writeQueueNums) + "]");
    }
    in.queueId = queueId;
    record = appendLocked(in);
  }
  wakePulls(in.topic, in.queueId);

  Command response;
  response.code = ResponseCode::SUCCESS;
  // Built from the store address and the commit log offset. handleSendBack() finds a message again
  // by that same kind of offset.
  response.ext["msgId"] = offsetMessageId(m_state.storeIp(), m_state.masterPort, record->commitLogOffset);
  response.ext["queueId"] = std::to_string(record->queueId);
  response.ext["queueOffset"] = std::to_string(record->queueOffset);
  return response;
}

// Answers the pulls parked on one queue after a message was stored there. The caller must not hold
// m_state.mutex. A woken pull is not parked again, even when the new message does not match its
// tags: it then gets the answer for that outcome.
void MessageService::wakePulls(const std::string& topic, int queueId) {
  std::vector<std::shared_ptr<PendingPull>> woken;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    auto it = m_pendingPulls.find(QueueKey(topic, queueId));
    if (it == m_pendingPulls.end()) return;
    // The whole list is taken out under the lock and answered without it, since answering locks
    // the mutex again. A pull that arrives meanwhile starts a new list.
    woken.swap(it->second);
    m_pendingPulls.erase(it);
  }
  for (auto& p : woken) {
    if (p->done.exchange(true)) continue;
    // Answered on the thread that stored the message, right after the answers of the frames it
    // handles (the send's own first): the answer goes out at once when the pull's connection
    // has nothing else to write (Connection::writeBytes), with no hand-off to that connection's
    // thread. Its timer is left to that thread, where every use of it runs.
    auto answer = [this, p] {
      answerLater(p);
      asio::post(p->reply.conn->strand(), [p] { p->timer.cancel(); });
    };
    // When the answer cannot be deferred on this thread, it is given now. The lambda holds its own
    // copy of the pull pointer, so it may also run after this function has returned.
    if (!Connection::afterAnswers(answer)) answer();
  }
}

// Answers a parked pull after a message or a timeout. Passing false for firstTime means the offset
// is not committed again and the pull cannot be parked again, so a value comes back even when
// there is still nothing to read.
void MessageService::answerLater(const std::shared_ptr<PendingPull>& pending) {
  if (pending->reply.conn->closed()) return;
  try {
    if (auto response = answerPull(pending->reply, pending->args, false)) pending->reply.send(std::move(*response));
  } catch (const std::exception& e) {
    // This runs outside the handling of the original request, so an exception leaving here would
    // leave the client waiting without an answer.
    pending->reply.send(errorResponse(ResponseCode::SYSTEM_ERROR, std::string("broker failure: ") + e.what()));
  }
}

// Returns no value when the pull was parked; the answer is then sent later through reply, and the
// caller must not send one itself.
std::optional<Command> MessageService::handlePull(const Reply& reply, const Command& request, bool slave) {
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
  // Together with the line above this keeps the count in 1..1024: 0 becomes 1 and 5000 becomes
  // 1024.
  args.maxMsgNums = std::min(args.maxMsgNums, 1024);
  return answerPull(reply, args, true);
}

// Called once for a new pull and once more if it was parked. Permissions, topic and queue are
// checked each time, as they may have changed during the wait.
std::optional<Command> MessageService::answerPull(const Reply& reply, const PullArgs& args, bool firstTime) {
  // The tags come from the request, or else from what the group's members subscribed.
  const std::set<std::string> tags = (args.sysFlag & PULL_FLAG_SUBSCRIPTION)
                                         ? parseTagExpression(args.subscription)
                                         : m_groups.subscribedTags(args.group, args.topic);
  // The tags were looked up before the store is locked on purpose: the mutex of the group tables
  // is a leaf and must not be held together with m_state.mutex.
  PullOutcome outcome;
  std::int64_t suggested = 0;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    if (!(m_state.perm & PERM_READ)) {
      return errorResponse(ResponseCode::NO_PERMISSION, "the broker[" + m_state.name + "] pulling message is forbidden");
    }
    const TopicConfig* config = m_state.store->topic(args.topic);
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
      m_state.store->setConsumerOffset(args.group, args.topic, args.queueId, args.commitOffset);
    }
    outcome = m_state.store->read(args.topic, args.queueId, args.queueOffset, args.maxMsgNums, tags);
    suggested = args.slave ? 0 : m_state.suggestedBrokerId;

    // Only a queue without new messages makes a pull wait. The pull is parked under the same lock
    // as the read; otherwise a message stored between the two would find no pull to wake, and the
    // client would wait out its whole time.
    if (outcome.status == PullStatus::kNoNewMessage && firstTime && (args.sysFlag & PULL_FLAG_SUSPEND) &&
        args.suspendMillis > 0) {
      auto pending = std::make_shared<PendingPull>(m_state.io, reply, args);
      m_pendingPulls[QueueKey(args.topic, args.queueId)].push_back(pending);
      // The client's wait is capped by the broker's: asking for 15000 ms under a cap of 5000 waits
      // 5000.
      const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(args.suspendMillis),
                                                            m_state.options.maxSuspend);
      // Runs on the connection's strand (this request's handler), like every other use of the timer.
      pending->timer.expires_after(wait);
      pending->timer.async_wait(asio::bind_executor(reply.conn->strand(), [this, pending](
                                                                              const boost::system::error_code&) {
        // Reached on expiry and also when the timer is cancelled, which is why the error code is
        // not looked at: the places that cancel have set done first, so the handler ends here.
        // Capturing pending keeps the timer alive during the wait.
        if (pending->done.exchange(true)) return;
        {
          std::lock_guard<std::mutex> guard(m_state.mutex);
          auto it = m_pendingPulls.find(QueueKey(pending->args.topic, pending->args.queueId));
          if (it != m_pendingPulls.end()) {
            auto& list = it->second;
            // Removes this pull alone; others on the queue keep waiting. The list may also be
            // gone, or be a newer one without this pull, if wakePulls() took it in the meantime.
            list.erase(std::remove(list.begin(), list.end(), pending), list.end());
            if (list.empty()) m_pendingPulls.erase(it);
          }
        }
        answerLater(pending);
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
  // Sent with all four outcomes, not just with messages, so a client whose offset was out of range
  // or whose tags matched nothing learns where to pull next.
  response.ext["nextBeginOffset"] = std::to_string(outcome.nextBeginOffset);
  response.ext["minOffset"] = std::to_string(outcome.minOffset);
  response.ext["maxOffset"] = std::to_string(outcome.maxOffset);
  response.ext["suggestWhichBrokerId"] = std::to_string(suggested);
  return response;
}

// Stores a copy of an already stored message for another attempt by the group, in the group's
// retry topic or, once its attempts are used up, in its dead letter topic. The original record
// stays as it is. Success may mean that the copy is still waiting out its delay.
Command MessageService::handleSendBack(const Command& request) {
  const std::string group = requireString(request, "group");
  const int delayLevel = static_cast<int>(optionalInt(request, "delayLevel", 0));
  const std::int64_t offset = requireInt(request, "offset");
  const int maxTimes = static_cast<int>(optionalInt(request, "maxReconsumeTimes", m_state.options.maxReconsumeTimes));

  std::shared_ptr<const StoredRecord> stored;
  std::int64_t delayMillis = 0;
  RecordInput in;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    if (!(m_state.perm & PERM_WRITE)) return writeForbidden(m_state.name);
    auto original = m_state.store->byCommitLogOffset(offset);
    if (!original) {
      return errorResponse(ResponseCode::SYSTEM_ERROR, "no message at commit log offset " + std::to_string(offset));
    }
    const StoredMessage m = *readRecord(original->bytes);
    auto properties = parseProperties(m.properties);
    // Set on the first return only. A message that fails again comes from the retry topic, and
    // must still name the topic it was first sent to.
    if (properties["RETRY_TOPIC"].empty()) properties["RETRY_TOPIC"] = m.topic;
    if (properties["ORIGIN_MESSAGE_ID"].empty()) {
      const std::string uniq = properties["UNIQ_KEY"];
      properties["ORIGIN_MESSAGE_ID"] = uniq.empty() ? m.offsetMsgId : uniq;
    }
    // Reading a missing key with [] above inserts it with an empty value, UNIQ_KEY for instance.
    // Empty entries are removed so that they are not written into the copy.
    for (auto it = properties.begin(); it != properties.end();) {
      it = it->second.empty() ? properties.erase(it) : std::next(it);
    }
    in.flag = m.flag;
    in.sysFlag = m.sysFlag;
    in.bornTimestamp = m.bornTimestamp;
    // The producer's address and port are taken from the raw record, at bytes 48 and 52, so the
    // copy still names the original sender and not the consumer that returned it.
    in.bornIp = static_cast<std::uint32_t>(getInt32(m.record.data() + 48));
    in.bornPort = static_cast<std::uint16_t>(getInt32(m.record.data() + 52));
    in.reconsumeTimes = m.reconsumeTimes + 1;
    in.body = m.body;
    in.queueId = 0;
    // With a maximum of 16, a message at 15 attempts becomes 16 and is retried, and one at 16
    // becomes 17 and goes to the dead letter topic. A negative delay level sends it there at once.
    // delayMillis stays 0 on this path, so it is stored without waiting.
    if (in.reconsumeTimes > maxTimes || delayLevel < 0) {
      in.topic = DLQ_PREFIX + group;
    } else {
      in.topic = RETRY_PREFIX + group;
      // Level 0 lets the delay grow with the attempts: the first return gets level 3 (10 s), a
      // message already retried twice gets level 5 (60 s). The clamp to 1..18 keeps the table
      // index in range.
      int level = delayLevel == 0 ? 3 + m.reconsumeTimes : delayLevel;
      level = std::max(1, std::min(level, 18));
      // The scale shortens or stretches the waits: 0.5 turns 10000 ms into 5000. A result of 0
      // stores the copy right away.
      delayMillis = static_cast<std::int64_t>(static_cast<double>(DELAY_LEVELS[level - 1]) * m_state.options.delayTimeScale);
      properties["DELAY"] = std::to_string(level);
    }
    in.properties = writeProperties(properties);
    // Refused before the topic is made: a topic or properties past their length fields would be
    // stored as a record no client can decode.
    const std::string tooLong = recordLimitError(in.topic, in.properties);
    if (!tooLong.empty()) {
      return errorResponse(ResponseCode::MESSAGE_ILLEGAL, "the message cannot be sent back: " + tooLong);
    }
    // Done for a delayed copy too, so the topic is in place before the timer or a stop appends to
    // it.
    m_state.ensureTopicLocked(in.topic, 1);
    if (delayMillis <= 0) {
      stored = appendLocked(in);
    } else {
      const std::uint64_t id = m_nextDelayedId++;
      m_delayed.emplace(id, in);
      auto timer = std::make_shared<asio::steady_timer>(m_state.io, std::chrono::milliseconds(delayMillis));
      // The handler holds the timer, which would otherwise be destroyed and cancelled when this
      // block ends. It passes on just the id, because the message itself may be gone from
      // m_delayed by then.
      timer->async_wait([this, timer, id](const boost::system::error_code&) { deliverDue(id); });
    }
  }
  // stored is null for a delayed copy; deliverDue() wakes the pulls for that one.
  if (stored) wakePulls(in.topic, in.queueId);
  return successResponse();
}

// Appends and removes the message under one lock, so that it and stop() cannot both store the same
// copy.
void MessageService::deliverDue(std::uint64_t id) {
  std::string topic;
  {
    std::lock_guard<std::mutex> lock(m_state.mutex);
    auto it = m_delayed.find(id);
    if (it == m_delayed.end()) return;  // delivered when the broker stopped
    m_state.store->append(it->second, m_state.storeIp(), m_state.masterPort, BrokerState::nowMillis());
    topic = it->second.topic;
    m_delayed.erase(it);
  }
  // Queue 0 is right for each delayed message, as handleSendBack() sets that queue on the copies
  // it makes. The topic was copied out because the entry is erased by now.
  wakePulls(topic, 0);
}

}  // namespace localbroker
}  // namespace ostrevia
