#include "producer/DeadlineSend.h"

#include "producer/ProducerCounters.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "DefaultMQProducer.h"
#include "MQClientAPIImpl.h"
#include "MQClientFactory.h"
#include "common/AsyncCallbackWrap.h"
#include "common/UtilAll.h"
#include "log/Logging.h"
#include "producer/ProducerCounters.h"
#include "producer/TopicPublishInfo.h"
#include "protocol/CommandHeader.h"
#include "protocol/RemotingCommand.h"
#include "transport/ResponseFuture.h"
#include "transport/TcpRemotingClient.h"
#include "transport/TcpTransport.h"

namespace ostrevia {

const MQException& innermostCause(const MQException& e) {
  const MQException* at = &e;
  while (at->GetCause() != nullptr) at = at->GetCause();
  return *at;
}

const char* sendStatusName(SendStatus status) {
  switch (status) {
    case SEND_OK:
      return "SEND_OK";
    case SEND_FLUSH_DISK_TIMEOUT:
      return "SEND_FLUSH_DISK_TIMEOUT";
    case SEND_FLUSH_SLAVE_TIMEOUT:
      return "SEND_FLUSH_SLAVE_TIMEOUT";
    case SEND_SLAVE_NOT_AVAILABLE:
      return "SEND_SLAVE_NOT_AVAILABLE";
  }
  return "unknown";
}

const char* const DeadlineSend::SHUTDOWN_TEXT = "the producer was shut down before the send ended";

namespace {

typedef std::chrono::steady_clock::time_point Deadline;

MQClientException clientFailure(const std::string& text, int line) {
  return MQClientException(text, -1, sourcePathOf(__FILE__).c_str(), line);
}

// A route lookup that ran out of time (no answer from the name server in time, or no time left
// for one) is a time-out; one the name server answered without a usable route, or that found
// no name server, is a missing route.
SendFailureKind routeFailureKind(const std::string& why) {
  if (why.find("no response from the name server within") != std::string::npos ||
      why.find("not answered within the send's deadline") != std::string::npos ||
      why.find("no time left for the route lookup") != std::string::npos) {
    return SEND_FAILURE_TIMEOUT;
  }
  return SEND_FAILURE_NO_ROUTE;
}

// The answer (or its absence) of one attempt's request, handed to its send. Owned by the
// request's response future; the future lets one of the three through.
class DeadlineSendWrap : public AsyncCallbackWrap {
 public:
  DeadlineSendWrap(std::shared_ptr<DeadlineSend> send, int attempt, std::string addr,
                   std::weak_ptr<TcpTransport> transport, int timeoutMillis)
      : AsyncCallbackWrap(nullptr, nullptr),
        m_send(std::move(send)),
        m_attempt(attempt),
        m_addr(std::move(addr)),
        m_transport(std::move(transport)),
        m_timeoutMillis(timeoutMillis) {}

  // "networkTP".
  void operationComplete(ResponseFuture* future, bool /*produceNext*/) override {
    std::unique_ptr<RemotingCommand> response(future->getCommand());
    future->setResponse(nullptr);  // the future must not point at what we delete
    if (!claimCompletion()) return;
    if (response) {
      m_send->onAnswer(m_attempt, std::move(response));
    } else {
      noAnswer();
    }
  }
  // The time-out thread: the time-out, a write that failed, a connection lost.
  void onException() override {
    if (claimCompletion()) noAnswer();
  }
  // The thread that stops the remoting client.
  void onShutdown() override {
    if (claimCompletion()) {
      m_send->onNoAnswer(m_attempt, "the client was shut down before a response came", SEND_FAILURE_SHUT_DOWN);
    }
  }
  asyncCallBackType getCallbackType() override { return sendCallbackWrap; }
  // The answer's handling: the result decoded, the completion run (which must be short).
  bool handlesAnswerQuickly() const override { return true; }

 private:
  void noAnswer() {
    std::shared_ptr<TcpTransport> transport = m_transport.lock();
    if (!transport || transport->getTcpConnectStatus() != TCP_CONNECT_SUCCESS) {
      m_send->onNoAnswer(m_attempt, "connection to " + m_addr + " lost before the response came",
                         SEND_FAILURE_CONNECTION_LOST);
    } else {
      m_send->onNoAnswer(m_attempt,
                         "no response from " + m_addr + " within " +
                             UtilAll::to_string(static_cast<int64_t>(m_timeoutMillis)) + " ms",
                         SEND_FAILURE_TIMEOUT);
    }
  }

  std::shared_ptr<DeadlineSend> m_send;
  int m_attempt;
  std::string m_addr;
  std::weak_ptr<TcpTransport> m_transport;
  int m_timeoutMillis;
};

// Runs an application's completion; nothing it throws reaches the library's threads.
void runCompletion(const SendCompletion& completion, SendResult* result, MQException* failure, SendFailureKind kind) {
  try {
    completion(result, failure, kind);
  } catch (const std::exception& e) {
    LOG_ERROR("send completion threw:%s", e.what());
  } catch (...) {
    LOG_ERROR("send completion threw an unknown exception");
  }
}

}  // namespace

DeadlineSend::DeadlineSend(DefaultMQProducer& producer, MQClientFactory& factory, std::shared_ptr<void> hold,
                           const MQMessage& msg, SendCompletion completion, bool activeBroker, Deadline deadline)
    : m_producer(producer),
      m_factory(factory),
      m_hold(std::move(hold)),
      m_msg(msg),
      m_completion(std::move(completion)),
      m_activeBroker(activeBroker),
      m_deadline(deadline),
      m_deadlineTimer(0),
      m_deadlineArmed(false),
      m_attempt(0),
      m_queueIndex(0),
      m_completed(false),
      m_steps(0),
      m_released(false),
      m_waiting(Waiting::NOTHING),
      m_waitMillis(0),
      m_counted(false) {}

DeadlineSend::~DeadlineSend() = default;

bool DeadlineSend::start(bool onCallersThread, bool counted) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_completed) return false;  // ended (by shutdown, or in the start queue) before its first step ran
    if (onCallersThread) m_starter = std::this_thread::get_id();
    m_counted = counted;
    ++m_steps;
  }
  try {
    run();
  } catch (const std::exception& e) {
    // Nothing of the attempts is meant to throw; should it, the send still ends once.
    LOG_ERROR("send of topic:%s failed to start: %s", m_msg.getTopic().c_str(), e.what());
    MQClientException failure = clientFailure(std::string("send failed: ") + e.what(), __LINE__);
    fail(failure, SEND_FAILURE_CONNECT_FAILED);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_starter = std::thread::id();
  }
  endStep();
  return true;
}

void DeadlineSend::armDeadline() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_deadlineArmed) return;
    m_deadlineArmed = true;
  }
  std::weak_ptr<DeadlineSend> weak(shared_from_this());
  const uint64_t timer = m_factory.getMQClientAPIImpl()->getRemotingClient()->runAt(m_deadline, [weak]() {
    std::shared_ptr<DeadlineSend> send = weak.lock();
    if (send) send->onDeadline();
  });
  std::lock_guard<std::mutex> lock(m_mutex);
  m_deadlineTimer = timer;
}

bool DeadlineSend::beginStep() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_completed) return false;
  ++m_steps;
  return true;
}

void DeadlineSend::endStep() {
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_steps;
    if (m_completed && m_steps == 0 && !m_released) {
      m_released = true;
      release = true;
    }
  }
  if (release) this->release();
}

void DeadlineSend::release() {
  std::shared_ptr<DeadlineSend> self = shared_from_this();  // the table may hold the last other reference
  m_info.reset();
  m_producer.m_deadlineSends->remove(this);
  bool counted;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    counted = m_counted;
  }
  if (counted) m_producer.m_deadlineSends->startedEnded(*m_factory.getMQClientAPIImpl()->getRemotingClient());
  // Last: once the hold is gone the producer may shut down and the factory go.
  m_hold.reset();
}

void DeadlineSend::run() {
  while (true) {
    if (m_attempt >= m_producer.getRetryTimes()) {
      SendFailureKind kind;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        kind = m_lastFailure.kind;
      }
      failNoRoute(kind, std::string());
      return;
    }
    if (UtilAll::millisLeft(m_deadline) == 0) {
      LOG_WARN("send of topic:%s out of time after %d attempts", m_msg.getTopic().c_str(), m_attempt);
      // Out of time before anything failed (a slow start): say so rather than report no cause.
      std::string why;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_lastFailure.exception) why = "no time left for the route lookup of topic " + m_msg.getTopic();
      }
      failNoRoute(SEND_FAILURE_TIMEOUT, why);
      return;
    }
    ++m_attempt;
    if (m_attempt > 1) m_producer.m_counters->attemptRetried();
    const int attempt = m_attempt;
    std::shared_ptr<DeadlineSend> self = shared_from_this();
    waitingFor(Waiting::ROUTE, std::string(), 0);
    std::shared_ptr<TopicPublishInfo> info = m_factory.findTopicPublishInfoNoWait(
        m_msg.getTopic(), m_producer.getSessionCredentials(), m_deadline,
        [self, attempt](std::shared_ptr<TopicPublishInfo> found, const std::string& why) {
          self->onRoute(attempt, found, why);
        });
    if (!info) {
      armDeadline();
      return;  // the lookup's end goes on
    }
    waitingFor(Waiting::NOTHING, std::string(), 0);
    if (attemptWith(info)) {
      return;
    }
  }
}

void DeadlineSend::onRoute(int attempt, const std::shared_ptr<TopicPublishInfo>& info, const std::string& why) {
  if (!beginStep()) return;
  if (attempt == m_attempt) {
    waitingFor(Waiting::NOTHING, std::string(), 0);
    bool waiting = false;
    if (!info) {
      LOG_WARN("Retry many times, still failed");
      MQClientException failure = clientFailure(why.empty() ? "route lookup of topic " + m_msg.getTopic() + " failed" : why, __LINE__);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lastFailure.exception.reset(new MQException(failure));
      m_lastFailure.kind = routeFailureKind(why);
    } else {
      waiting = attemptWith(info);
    }
    if (!waiting) run();
  }
  endStep();
}

bool DeadlineSend::attemptWith(const std::shared_ptr<TopicPublishInfo>& info) {
  if (m_attempt == 1) {
    m_queueIndex = info->getSendWhichQueue();
  } else {
    ++m_queueIndex;
  }
  MQMessageQueue mq = m_activeBroker ? info->selectOneActiveMessageQueue(m_lastQueue, m_queueIndex)
                                     : info->selectOneMessageQueue(m_lastQueue, m_queueIndex);
  m_lastQueue = mq;
  if (mq.getQueueId() == -1) {
    MQClientException failure = clientFailure("no queue of topic " + m_msg.getTopic() + " to send to", __LINE__);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastFailure.exception.reset(new MQException(failure));
    m_lastFailure.kind = SEND_FAILURE_NO_ROUTE;
    return false;
  }
  m_queue = mq;
  m_info = info;
  LOG_DEBUG("send to brokerName:%s", mq.getBrokerName().c_str());
  const std::string addr = m_factory.findBrokerAddressInPublish(mq.getBrokerName());
  if (addr.empty()) {
    attemptFailed("The broker[" + mq.getBrokerName() + "] not exist", SEND_FAILURE_NO_ROUTE);
    return false;
  }
  waitingFor(Waiting::CONNECT, addr, 0);
  std::shared_ptr<DeadlineSend> self = shared_from_this();
  const int attempt = m_attempt;
  std::shared_ptr<TcpTransport> transport;
  std::string failure;
  switch (m_factory.getMQClientAPIImpl()->getRemotingClient()->getTransportNoWait(
      addr, m_deadline, transport, failure,
      [self, attempt, addr](const std::shared_ptr<TcpTransport>& connected, const std::string& why) {
        self->onConnected(attempt, addr, connected, why);
      })) {
    case TcpRemotingClient::Connection::READY:
      return sendOn(addr, transport);
    case TcpRemotingClient::Connection::PENDING:
      armDeadline();
      return true;
    case TcpRemotingClient::Connection::FAILED:
    default:
      attemptFailed(failure, SEND_FAILURE_CONNECT_FAILED);
      return false;
  }
}

void DeadlineSend::onConnected(int attempt, const std::string& addr, const std::shared_ptr<TcpTransport>& transport,
                               const std::string& why) {
  if (!beginStep()) return;
  if (attempt == m_attempt) {
    bool waiting = false;
    if (!transport) {
      attemptFailed(why, SEND_FAILURE_CONNECT_FAILED);
    } else {
      waiting = sendOn(addr, transport);
    }
    if (!waiting) run();
  }
  endStep();
}

bool DeadlineSend::sendOn(const std::string& addr, const std::shared_ptr<TcpTransport>& transport) {
  // The request waits only for what is left of the send's time.
  const int left = UtilAll::millisLeft(m_deadline);
  if (left == 0) {
    // The time ran out between the attempts: the failure before it stays the cause.
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      first = !m_lastFailure.exception;
    }
    if (first) {
      attemptFailed("send to broker " + m_queue.getBrokerName() + " not started: sendMsgTimeout of " +
                        UtilAll::to_string(static_cast<int64_t>(m_producer.getSendMsgTimeout())) + " ms used up",
                    SEND_FAILURE_TIMEOUT);
    }
    return false;
  }
  MQMessage wire;
  const MQMessage* sent = nullptr;
  std::unique_ptr<SendMessageRequestHeader> header(m_producer.prepareSendRequest(m_msg, m_queue, wire, sent));
  waitingFor(Waiting::ANSWER, addr, left);
  m_requestAt = std::chrono::steady_clock::now();
  std::unique_ptr<AsyncCallbackWrap> wrap(new DeadlineSendWrap(shared_from_this(), m_attempt, addr, transport, left));
  if (!m_factory.getMQClientAPIImpl()->sendMessageNoWait(addr, transport, *sent, header.release(), left, wrap.get(),
                                                         m_producer.getSessionCredentials())) {
    attemptFailed("the client was shut down before a response came", SEND_FAILURE_SHUT_DOWN);
    return false;
  }
  wrap.release();  // the response future owns it now; it may already have reported
  return true;
}

void DeadlineSend::onAnswer(int attempt, std::unique_ptr<RemotingCommand> response) {
  if (!beginStep()) return;
  if (attempt == m_attempt) {
    waitingFor(Waiting::NOTHING, std::string(), 0);
    SendResult result;
    bool answered = false;
    try {
      m_producer.m_counters->answered(m_queue.getBrokerName(), std::chrono::steady_clock::now() - m_requestAt);
      result = m_factory.getMQClientAPIImpl()->processSendResponse(m_queue.getBrokerName(), m_msg, response.get());
      answered = true;
    } catch (const MQException& e) {
      // The broker's remark and code, as the synchronous send reports them.
      attemptFailed(e, SEND_FAILURE_BROKER_REFUSED);
    }
    if (answered && result.getSendStatus() == SEND_OK) {
      succeed(result);
    } else {
      if (answered) {
        attemptFailed("broker " + m_queue.getBrokerName() + " answered the send with status " +
                          sendStatusName(result.getSendStatus()),
                      SEND_FAILURE_BROKER_REFUSED);
      }
      run();
    }
  }
  endStep();
}

void DeadlineSend::onNoAnswer(int attempt, const std::string& why, SendFailureKind kind) {
  if (!beginStep()) return;
  // Told on the time-out thread (or a stopping one): the next attempt runs on the pool.
  std::shared_ptr<DeadlineSend> self = shared_from_this();
  auto step = [self, attempt, why, kind]() {
    if (!self->beginStep()) return;
    if (attempt == self->m_attempt) {
      self->attemptFailed(why, kind);
      self->run();
    }
    self->endStep();
  };
  if (!m_factory.getMQClientAPIImpl()->getRemotingClient()->post(step)) {
    step();
  }
  endStep();
}

void DeadlineSend::onDeadline() {
  if (!beginStep()) return;
  std::string pending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    pending = pendingCauseLocked();
  }
  LOG_WARN("send of topic:%s out of time after %d attempts", m_msg.getTopic().c_str(), m_attempt);
  failNoRoute(SEND_FAILURE_TIMEOUT, pending);
  endStep();
}

void DeadlineSend::shutdown() {
  if (!beginStep()) return;
  MQClientException failure = clientFailure(SHUTDOWN_TEXT, __LINE__);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_lastFailure.exception) failure.SetCause(*m_lastFailure.exception);
  }
  MQException reported(failure);
  LOG_ERROR("%s", reported.what());
  complete(nullptr, &reported, SEND_FAILURE_SHUT_DOWN);
  endStep();
}

void DeadlineSend::expire(const std::string& why) {
  if (!beginStep()) return;
  LOG_WARN("send of topic:%s out of time in the start queue", m_msg.getTopic().c_str());
  failNoRoute(SEND_FAILURE_TIMEOUT, why);
  endStep();
}

bool DeadlineSend::withClient(const std::function<void(TcpRemotingClient&)>& fn) {
  std::shared_ptr<void> hold;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_released) hold = m_hold;
  }
  if (!hold) return false;
  fn(*m_factory.getMQClientAPIImpl()->getRemotingClient());
  return true;
}

void DeadlineSend::attemptFailed(const std::string& text, SendFailureKind kind) {
  attemptFailed(clientFailure(text.empty() ? std::string("send failed") : text, __LINE__), kind);
}

void DeadlineSend::attemptFailed(const MQException& e, SendFailureKind kind) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastFailure.exception.reset(new MQException(innermostCause(e)));
    m_lastFailure.kind = kind;
    m_waiting = Waiting::NOTHING;
  }
  LOG_ERROR("send failed of times:%d,brokerName:%s", m_attempt, m_queue.getBrokerName().c_str());
  if (m_activeBroker && m_info) {
    m_info->updateNonServiceMessageQueue(m_queue, m_producer.getSendMsgTimeout());
  }
}

void DeadlineSend::waitingFor(Waiting what, const std::string& addr, int millis) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_waiting = what;
  if (what != Waiting::NOTHING && what != Waiting::ROUTE) m_waitAddr = addr;
  m_waitMillis = millis;
}

std::string DeadlineSend::pendingCauseLocked() const {
  switch (m_waiting) {
    case Waiting::ROUTE:
      return "route lookup of topic " + m_msg.getTopic() + " not answered within the send's deadline";
    case Waiting::CONNECT:
      return "connect to " + m_waitAddr + " still under way at the call's deadline";
    case Waiting::ANSWER:
      return "no response from " + m_waitAddr + " within " + UtilAll::to_string(static_cast<int64_t>(m_waitMillis)) +
             " ms";
    case Waiting::NOTHING:
    default:
      return std::string();
  }
}

void DeadlineSend::succeed(SendResult& result) {
  m_producer.m_counters->traced(result.getMsgId(), m_queue.getBrokerName(), m_attempt);
  complete(&result, nullptr, SEND_FAILURE_NONE);
}

void DeadlineSend::failNoRoute(SendFailureKind kind, const std::string& pendingCause) {
  MQClientException failure = clientFailure("No route info of this topic, " + m_msg.getTopic(), __LINE__);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!pendingCause.empty()) {
      failure.SetCause(clientFailure(pendingCause, __LINE__));
    } else if (m_lastFailure.exception) {
      failure.SetCause(*m_lastFailure.exception);
    } else if (kind == SEND_FAILURE_TIMEOUT) {
      // Out of time between steps, with nothing failed yet: a time-out still says what it was.
      failure.SetCause(clientFailure("the send's deadline passed before an attempt ended", __LINE__));
    }
  }
  // What the synchronous send throws: a copy with the base class.
  MQException reported(failure);
  fail(reported, kind);
}

void DeadlineSend::fail(MQException& failure, SendFailureKind kind) {
  LOG_ERROR("%s", failure.what());
  complete(nullptr, &failure, kind);
}

void DeadlineSend::complete(SendResult* result, MQException* failure, SendFailureKind kind) {
  SendCompletion completion;
  bool handOff = false;
  uint64_t timer = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_completed) return;
    m_completed = true;
    m_producer.m_counters->sendEnded(result != nullptr, result == nullptr && kind == SEND_FAILURE_TIMEOUT);
    m_producer.m_deadlineSends->ended();
    completion.swap(m_completion);
    timer = m_deadlineTimer;
    handOff = m_starter == std::this_thread::get_id();
    if (handOff) ++m_steps;  // the hand-off is a step: the hold lasts until it ran
  }
  TcpRemotingClient* remoting = m_factory.getMQClientAPIImpl()->getRemotingClient();
  remoting->cancelTimer(timer);
  if (!handOff) {
    runCompletion(completion, result, failure, kind);
    return;
  }
  // Still inside the application's call: the completion must not run on its thread.
  std::shared_ptr<SendResult> resultCopy(result != nullptr ? new SendResult(*result) : nullptr);
  std::shared_ptr<MQException> failureCopy(failure != nullptr ? new MQException(*failure) : nullptr);
  std::shared_ptr<DeadlineSend> self = shared_from_this();
  auto deliver = [self, completion, resultCopy, failureCopy, kind]() {
    runCompletion(completion, resultCopy.get(), failureCopy.get(), kind);
    self->endStep();
  };
  if (!remoting->post(deliver)) {
    deliver();
  }
}

DeadlineSends::DeadlineSends() : m_starts(std::make_shared<Starts>()) {}

namespace {

// This thread's start batch (DeadlineSends::beginStartBatch .. endStartBatch): its depth, and
// the start queues it left to wake.
thread_local int t_startBatchDepth = 0;
thread_local std::vector<std::shared_ptr<void>>* t_startBatch = nullptr;

// Writes what this thread queued since the last flush; a write that failed shows as its
// connection lost.
void flushWrites() {
  try {
    TcpRemotingClient::endWriteBatch();
  } catch (const std::exception& e) {
    LOG_ERROR("writing started sends failed: %s", e.what());
  } catch (...) {
    LOG_ERROR("writing started sends failed");
  }
}

}  // namespace

void DeadlineSends::beginStartBatch() {
  if (t_startBatchDepth++ == 0) t_startBatch = new std::vector<std::shared_ptr<void>>();
}

void DeadlineSends::endStartBatch() {
  if (t_startBatchDepth == 0 || --t_startBatchDepth > 0) return;
  std::unique_ptr<std::vector<std::shared_ptr<void>>> batch(t_startBatch);
  t_startBatch = nullptr;
  for (const std::shared_ptr<void>& entry : *batch) {
    std::shared_ptr<Starts> starts = std::static_pointer_cast<Starts>(entry);
    // Woken through a queued send that still holds its client: the sends of a producer shut down
    // meanwhile have all ended and let go, and nothing is left to wake.
    // Only sends a shutdown ended sit in the queue without a hold, and behind them no other
    // comes: a look at the first few is enough.
    std::vector<std::shared_ptr<DeadlineSend>> queued;
    {
      std::lock_guard<std::mutex> lock(starts->mutex);
      for (size_t i = 0; i < starts->queue.size() && i < 8; ++i) queued.push_back(starts->queue[i]);
    }
    for (const std::shared_ptr<DeadlineSend>& send : queued) {
      if (send->withClient([&starts](TcpRemotingClient& remoting) { kick(starts, remoting); })) break;
    }
  }
}

bool DeadlineSends::startOnPool(TcpRemotingClient& remoting, const std::shared_ptr<DeadlineSend>& send) {
  std::shared_ptr<Starts> starts = m_starts;
  {
    std::lock_guard<std::mutex> lock(starts->mutex);
    starts->queue.push_back(send);
  }
  if (t_startBatch != nullptr) {
    bool listed = false;
    for (const std::shared_ptr<void>& entry : *t_startBatch) listed = listed || entry == starts;
    if (!listed) t_startBatch->push_back(starts);
    return true;
  }
  kick(starts, remoting);
  return true;
}

void DeadlineSends::kick(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting, Deadline notBefore) {
  int wake = 0;
  bool arm = false;
  Deadline earliest = Deadline::max();
  {
    std::lock_guard<std::mutex> lock(starts->mutex);
    if (starts->queue.empty()) return;
    if (starts->started >= MAX_STARTED) {
      // Held back: the ends of those under way start the next; meanwhile the deadlines count.
      arm = starts->claimSweepLocked(earliest);
    } else {
      // One starter per WRITE_EVERY sends waiting, up to MAX_STARTERS at work.
      const int wanted = static_cast<int>(std::min<size_t>(
          MAX_STARTERS, (starts->queue.size() + WRITE_EVERY - 1) / WRITE_EVERY));
      wake = std::max(0, wanted - starts->starters);
      starts->starters += wake;
    }
  }
  if (arm) armSweep(starts, remoting, std::max(earliest, notBefore));
  for (int i = 0; i < wake; ++i) {
    if (remoting.post([starts, &remoting]() { runStarts(starts, remoting); })) continue;
    // Stopped: no task takes from the queue any more. Its sends were ended by the producer's
    // shutdown before the client stopped; whatever is left starts here (and finds itself ended).
    {
      std::lock_guard<std::mutex> lock(starts->mutex);
      starts->starters -= wake - i;
    }
    while (true) {
      std::shared_ptr<DeadlineSend> next;
      {
        std::lock_guard<std::mutex> lock(starts->mutex);
        if (starts->queue.empty()) return;
        next = std::move(starts->queue.front());
        starts->queue.pop_front();
      }
      next->start(true);
    }
  }
}

void DeadlineSends::runStarts(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting) {
  // The requests of one pass are written together, at least every WRITE_EVERY starts.
  TcpRemotingClient::beginWriteBatch();
  int sinceWrite = 0;
  bool arm = false;
  Deadline earliest = Deadline::max();
  while (true) {
    std::shared_ptr<DeadlineSend> next;
    {
      std::lock_guard<std::mutex> lock(starts->mutex);
      if (starts->queue.empty() || starts->started >= MAX_STARTED) {
        --starts->starters;
        arm = starts->claimSweepLocked(earliest);
        break;
      }
      next = std::move(starts->queue.front());
      starts->queue.pop_front();
      ++starts->started;
    }
    // Does nothing for a send that ended meanwhile (a shutdown, its deadline in the queue).
    if (!next->start(false, true)) {
      std::lock_guard<std::mutex> lock(starts->mutex);
      --starts->started;
    }
    if (++sinceWrite == WRITE_EVERY) {
      flushWrites();
      TcpRemotingClient::beginWriteBatch();
      sinceWrite = 0;
    }
  }
  flushWrites();
  if (arm) armSweep(starts, remoting, earliest);
}

void DeadlineSends::startedEnded(TcpRemotingClient& remoting) {
  std::shared_ptr<Starts> starts = m_starts;
  {
    std::lock_guard<std::mutex> lock(starts->mutex);
    --starts->started;
    // Woken again once a batch's worth of room is free, not on every end.
    if (starts->queue.empty() || starts->starters > 0 || starts->started > MAX_STARTED - WRITE_EVERY) return;
  }
  kick(starts, remoting);
}

bool DeadlineSends::Starts::claimSweepLocked(Deadline& earliest) {
  if (queue.empty() || sweepArmed) return false;
  sweepArmed = true;
  for (const auto& queued : queue) earliest = std::min(earliest, queued->deadline());
  return true;
}

void DeadlineSends::armSweep(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting, Deadline when) {
  if (remoting.runAt(when, [starts, &remoting]() { sweep(starts, remoting); }) != 0) return;
  // Stopped: the producer's shutdown ended what is queued.
  std::lock_guard<std::mutex> lock(starts->mutex);
  starts->sweepArmed = false;
}

void DeadlineSends::sweep(const std::shared_ptr<Starts>& starts, TcpRemotingClient& remoting) {
  const Deadline now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<DeadlineSend>> expired;
  int started = 0;
  {
    std::lock_guard<std::mutex> lock(starts->mutex);
    starts->sweepArmed = false;
    std::deque<std::shared_ptr<DeadlineSend>> waiting;
    for (auto& queued : starts->queue) {
      if (queued->deadline() <= now) {
        expired.push_back(std::move(queued));
      } else {
        waiting.push_back(std::move(queued));
      }
    }
    starts->queue.swap(waiting);
    started = starts->started;
  }
  const std::string why = "the send waited in the producer's start queue behind " + UtilAll::to_string(
                              static_cast<int64_t>(started)) + " sends under way until its deadline and was not sent";
  for (const auto& send : expired) send->expire(why);
  // What is left: started if there is room, else swept again, not more often than every 10 ms
  // (a queue of many deadlines is swept in rounds).
  kick(starts, remoting, now + std::chrono::milliseconds(10));
}

bool DeadlineSends::add(const std::shared_ptr<DeadlineSend>& send) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_closed) return false;
  m_sends[send.get()] = send;
  m_unended.fetch_add(1);
  return true;
}

void DeadlineSends::ended() { m_unended.fetch_sub(1); }

size_t DeadlineSends::unended() const {
  const long n = m_unended.load();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void DeadlineSends::remove(const DeadlineSend* send) {
  std::shared_ptr<DeadlineSend> removed;  // released outside the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_sends.find(send);
  if (it != m_sends.end()) {
    removed = std::move(it->second);
    m_sends.erase(it);
  }
}

void DeadlineSends::closeAndEnd() {
  std::vector<std::shared_ptr<DeadlineSend>> sends;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    for (auto& entry : m_sends) sends.push_back(entry.second);
  }
  for (auto& send : sends) send->shutdown();
}

size_t DeadlineSends::size() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sends.size();
}

}  // namespace ostrevia
