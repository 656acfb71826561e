#include "DefaultMQProducer.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "MQClientAPIImpl.h"
#include "MQClientException.h"
#include "MQClientFactory.h"
#include "common/UtilAll.h"
#include "common/Validators.h"
#include "log/Logging.h"
#include "message/MQDecoder.h"
#include "message/MessageSysFlag.h"
#include "message/StringIdMaker.h"
#include "producer/DeadlineSend.h"
#include "producer/ProducerCounters.h"
#include "producer/TopicPublishInfo.h"
#include "protocol/CommandHeader.h"
#include "transport/TcpRemotingClient.h"

namespace ostrevia {

namespace {

const int DEFAULT_TOPIC_QUEUE_NUMS = 4;
// A deadline send starts on the calling thread while at most this many of the producer's are
// under way (itself included), on "networkTP" beyond.
const size_t INLINE_START_LIMIT = 16;
const int DEFAULT_RETRY_TIMES = 5;
const int MAX_RETRY_TIMES = 15;

// Names the message in log lines by topic, flag and tags only; the body is left out.
std::string describe(const MQMessage& msg) {
  return "Message [topic=" + msg.getTopic() + ", flag=" + UtilAll::to_string(msg.getFlag()) +
         ", tag=" + msg.getTags() + "]";
}

// How an attempt names its target in the log: the default path by broker name, the selector
// path by the queue's text form.
enum class AttemptLog { BY_BROKER_NAME, BY_QUEUE };

typedef std::chrono::steady_clock::time_point Deadline;

// The last failure of a retrying send, carried as the cause of the exception that ends it.
class LastFailure {
 public:
  void set(const MQException& e) { m_failure.reset(new MQException(innermostCause(e))); }
  void set(const std::string& text, int line) {
    set(MQClientException(text.empty() ? std::string("send failed") : text, -1, sourcePathOf(__FILE__).c_str(),
                          line));
  }
  // "No route info of this topic, " and the topic, with the last failure as its cause.
  [[noreturn]] void throwNoRoute(const std::string& topic, int line) const {
    MQClientException e("No route info of this topic, " + topic, -1, sourcePathOf(__FILE__).c_str(), line);
    if (m_failure) e.SetCause(*m_failure);
    throw e;
  }

 private:
  std::unique_ptr<MQException> m_failure;
};

// The route of one attempt of a retrying send; null, with why recorded in failure, when there is none.
std::shared_ptr<TopicPublishInfo> attemptRoute(MQClientFactory& factory, const std::string& topic,
                                               const SessionCredentials& credentials, Deadline deadline,
                                               LastFailure& failure) {
  std::string routeFailure;
  std::shared_ptr<TopicPublishInfo> info = factory.tryToFindTopicPublishInfo(topic, credentials, deadline, &routeFailure);
  if (!info) {
    LOG_WARN("Retry many times, still failed");
    // An empty routeFailure still leaves a cause, since set() puts "send failed" in its place.
    failure.set(routeFailure, __LINE__);
  }
  return info;
}

// One attempt of a retrying send. True when the send is over: handed off (asynchronous,
// one-way) or stored (synchronous SEND_OK), with result set. False when the next attempt should
// run, with failure telling why this one did not end it; with bActiveMQ the queue is set aside
// first, so the next selection avoids its broker.
template <typename Send>
bool attemptSend(Send send, TopicPublishInfo& info, const MQMessageQueue& mq, int times, AttemptLog log,
                 int communicationMode, bool bActiveMQ, int64_t setAsideMillis, SendResult& result,
                 LastFailure& failure) {
  // The handlers only record the reason; this flag lets all three share the logging and set-aside
  // steps below.
  bool threw = true;
  try {
    if (log == AttemptLog::BY_BROKER_NAME) {
      LOG_DEBUG("send to brokerName:%s", mq.getBrokerName().c_str());
    } else {
      LOG_DEBUG("send to broker:%s", mq.toString().c_str());
    }
    // For an asynchronous send this covers only the hand-off: what happens later is not caught
    // here and starts no further attempt in this loop.
    result = send();
    threw = false;
  } catch (const MQException& e) {
    failure.set(e);
  } catch (const std::exception& e) {
    failure.set(e.what(), __LINE__);
  } catch (...) {
    // Covers thrown types outside both hierarchies, which have no text to quote, so the broker
    // name stands in.
    failure.set("send to broker " + mq.getBrokerName() + " failed", __LINE__);
  }
  if (threw) {
    if (log == AttemptLog::BY_BROKER_NAME) {
      LOG_ERROR("send failed of times:%d,brokerName:%s", times, mq.getBrokerName().c_str());
    } else {
      LOG_ERROR("send failed of times:%d,mq:%s", times, mq.toString().c_str());
    }
    // Without bActiveMQ the queue is not set aside, and avoiding the failed one is left to the
    // lastmq argument of the next selection.
    if (bActiveMQ) info.updateNonServiceMessageQueue(mq, setAsideMillis);
    return false;
  }
  // Only a synchronous result has its status examined; the other modes end at the first send that
  // does not throw.
  if (communicationMode != COMMUNICATION_MODE_SYNC || result.getSendStatus() == SEND_OK) return true;
  // A synchronous answer such as SEND_FLUSH_DISK_TIMEOUT is retried like an exception. If it was
  // the last attempt, the caller gets an exception with this text as cause, not a SendResult with
  // that status.
  failure.set("broker " + mq.getBrokerName() + " answered the send with status " +
                  sendStatusName(result.getSendStatus()),
              __LINE__);
  if (bActiveMQ) info.updateNonServiceMessageQueue(mq, setAsideMillis);
  return false;
}

}  // namespace

DefaultMQProducer::DefaultMQProducer(const std::string& groupname)
    : m_sendMsgTimeout(3000),
      m_compressMsgBodyOverHowmuch(4096),
      m_maxMessageSize(1024 * 128),
      m_compressLevel(5),
      m_retryTimes(DEFAULT_RETRY_TIMES),
      m_deadlineSends(new DeadlineSends()),
      m_counters(new ProducerCounters()) {
  setGroupName(groupname.empty() ? DEFAULT_PRODUCER_GROUP : groupname);
}

DefaultMQProducer::~DefaultMQProducer() {
  // A running producer left registered would leave the factory a dangling pointer.
  try {
    // Does nothing unless the producer is running, so destroying one that was never started or is
    // already shut down is harmless.
    shutdown();
  } catch (const std::exception& e) {
    LOG_ERROR("DefaultMQProducer shutdown in destructor failed:%s", e.what());
  }
}

// Ignoring SIGPIPE holds for the whole process: writing to a connection the peer has closed then
// returns an error instead of ending the program.
void DefaultMQProducer::start() {
  ::signal(SIGPIPE, SIG_IGN);
  LifecycleState expected = STATE_CREATED;
  // The exchange lets one caller through. A second start(), at the same time or later, returns
  // without error, and so does a start() after shutdown.
  if (!m_serviceState.compare_exchange_strong(expected, STATE_STARTING)) {
    return;
  }
  MQClient::start();
  LOG_INFO("DefaultMQProducer:%s start", m_groupName.c_str());
  // Kept in a local because the failure paths below still need the factory after
  // MQClient::shutdown().
  MQClientFactory* factory = m_clientFactory;
  if (!factory->registerProducer(this)) {
    // Give the factory back, so a renamed (or re-instanced) producer starts afresh.
    MQClient::shutdown();
    factory->shutdown();
    // Back to the initial state, so start() can be called again after the group name is changed.
    m_serviceState = STATE_CREATED;
    THROW_MQEXCEPTION(MQClientException,
                      "The producer group[" + getGroupName() + "] has been created before, specify another name please.",
                      -1);
  }
  try {
    factory->start();
    factory->sendHeartbeatToAllBroker();
  } catch (...) {
    // Leave no registration behind a failed start; the state stays STATE_STARTING.
    factory->unregisterProducer(this);
    // The factory is shut down last, after the registration that points at this object is gone.
    // From STATE_STARTING both start() and shutdown() return at once, so this cleanup can't run
    // twice.
    MQClient::shutdown();
    factory->shutdown();
    throw;
  }
  // Set before the gate opens, so a send let through does not find the producer still starting.
  m_serviceState = STATE_RUNNING;
  openCallGate();
}

void DefaultMQProducer::shutdown() {
  LifecycleState expected = STATE_RUNNING;
  if (!m_serviceState.compare_exchange_strong(expected, STATE_SHUTDOWN)) {
    return;
  }
  LOG_INFO("DefaultMQProducer shutdown");
  // New sends are refused from here; the deadline sends under way end now (their completions
  // on this thread), the other sends in progress finish before the factory goes.
  m_deadlineSends->closeAndEnd();
  closeCallGate();
  MQClientFactory* factory = m_clientFactory;
  MQClient::shutdown();
  try {
    factory->unregisterProducer(this);
  } catch (...) {
    factory->shutdown();
    throw;
  }
  factory->shutdown();
}

std::string DefaultMQProducer::notRunningText() const {
  // A producer that is still starting, or whose start failed, gets the "not started" text.
  if (m_serviceState.load() == STATE_SHUTDOWN) {
    return "The producer group[" + m_groupName + "] has been shut down, send refused";
  }
  return "The producer group[" + m_groupName + "] is not started, send refused";
}

void DefaultMQProducer::setRetryTimes(int times) {
  // Out-of-range values are replaced, not refused: 0 gives 5, 20 gives 15, 7 stays 7. The count is
  // the total number of attempts in sendDefaultImpl(), the first included; the selector path with
  // retries takes its own count as an argument.
  if (times <= 0) {
    LOG_WARN("set retry times illegal, use default value:5");
    m_retryTimes = DEFAULT_RETRY_TIMES;
    return;
  }
  if (times > MAX_RETRY_TIMES) {
    LOG_WARN("set retry times illegal, use max value:15");
    m_retryTimes = MAX_RETRY_TIMES;
    return;
  }
  LOG_WARN("set retry times to:%d", times);
  m_retryTimes = times;
}

template <typename Work>
SendResult DefaultMQProducer::runSend(Work work, bool counted) {
  // Taken before the call gate: the whole call, waits included, ends by this deadline.
  const Deadline deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(getSendMsgTimeout(), 0));
  if (counted) m_counters->sendBegan();
  try {
    FactoryCall call(this);
    SendResult result = work(call.factory(), deadline);
    if (counted) m_counters->sendEnded(true, false);
    return result;
  } catch (MQException& e) {
    // Ended by its deadline when no time is left of it.
    if (counted) m_counters->sendEnded(false, UtilAll::millisLeft(deadline) == 0);
    LOG_ERROR("%s", e.what());
    throw MQException(e);
  } catch (...) {
    if (counted) m_counters->sendEnded(false, false);
    throw;
  }
}

// Runs before compression, so the size limit applies to the body as the application supplied it.
void DefaultMQProducer::checkMessage(const MQMessage& msg) { Validators::checkMessage(msg, getMaxMessageSize()); }

// ---------------------------------------------------------------------------------------
// Public send operations

SendResult DefaultMQProducer::send(MQMessage& msg, bool bSelectActiveBroker) {
  return runSend([&](MQClientFactory* factory, Deadline deadline) {
    checkMessage(msg);
    return sendDefaultImpl(factory, msg, COMMUNICATION_MODE_SYNC, nullptr, bSelectActiveBroker, deadline);
  }, true);
}

void DefaultMQProducer::send(MQMessage& msg, SendCallback* pSendCallback, bool bSelectActiveBroker) {
  // The SendResult is dropped here; an asynchronous caller learns the outcome through the
  // callback. Failures before the hand-off are still thrown from this call.
  runSend([&](MQClientFactory* factory, Deadline deadline) {
    checkMessage(msg);
    return sendDefaultImpl(factory, msg, COMMUNICATION_MODE_ASYNC, pSendCallback, bSelectActiveBroker, deadline);
  });
}

void DefaultMQProducer::sendOneway(MQMessage& msg, bool bSelectActiveBroker) {
  runSend([&](MQClientFactory* factory, Deadline deadline) {
    checkMessage(msg);
    return sendDefaultImpl(factory, msg, COMMUNICATION_MODE_ONEWAY, nullptr, bSelectActiveBroker, deadline);
  });
}

SendResult DefaultMQProducer::send(MQMessage& msg, const MQMessageQueue& mq) {
  return runSend([&](MQClientFactory* factory, Deadline deadline) {
    checkMessage(msg);
    if (msg.getTopic() != mq.getTopic()) {
      LOG_WARN("message's topic not equal mq's topic");
    }
    return sendKernelImpl(factory, msg, mq, COMMUNICATION_MODE_SYNC, nullptr, deadline);
  }, true);
}

void DefaultMQProducer::send(MQMessage& msg, const MQMessageQueue& mq, SendCallback* pSendCallback) {
  runSend([&](MQClientFactory* factory, Deadline deadline) {
    checkMessage(msg);
    if (msg.getTopic() != mq.getTopic()) {
      LOG_WARN("message's topic not equal mq's topic");
    }
    return sendKernelImpl(factory, msg, mq, COMMUNICATION_MODE_ASYNC, pSendCallback, deadline);
  });
}

void DefaultMQProducer::sendOneway(MQMessage& msg, const MQMessageQueue& mq) {
  runSend([&](MQClientFactory* factory, Deadline deadline) {
    checkMessage(msg);
    if (msg.getTopic() != mq.getTopic()) {
      LOG_WARN("message's topic not equal mq's topic");
    }
    return sendKernelImpl(factory, msg, mq, COMMUNICATION_MODE_ONEWAY, nullptr, deadline);
  });
}

SendResult DefaultMQProducer::send(MQMessage& msg, MessageQueueSelector* pSelector, void* arg) {
  return runSend([&](MQClientFactory* factory, Deadline deadline) {
    return sendSelectImpl(factory, msg, pSelector, arg, COMMUNICATION_MODE_SYNC, nullptr, deadline);
  }, true);
}

SendResult DefaultMQProducer::send(MQMessage& msg, MessageQueueSelector* pSelector, void* arg, int autoRetryTimes,
                                   bool bActiveBroker) {
  return runSend([&](MQClientFactory* factory, Deadline deadline) {
    return sendAutoRetrySelectImpl(factory, msg, pSelector, arg, COMMUNICATION_MODE_SYNC, nullptr, autoRetryTimes,
                                   bActiveBroker, deadline);
  }, true);
}

void DefaultMQProducer::send(MQMessage& msg, MessageQueueSelector* pSelector, void* arg,
                             SendCallback* pSendCallback) {
  runSend([&](MQClientFactory* factory, Deadline deadline) {
    return sendSelectImpl(factory, msg, pSelector, arg, COMMUNICATION_MODE_ASYNC, pSendCallback, deadline);
  });
}

void DefaultMQProducer::sendOneway(MQMessage& msg, MessageQueueSelector* pSelector, void* arg) {
  runSend([&](MQClientFactory* factory, Deadline deadline) {
    return sendSelectImpl(factory, msg, pSelector, arg, COMMUNICATION_MODE_ONEWAY, nullptr, deadline);
  });
}

void DefaultMQProducer::sendWithDeadline(MQMessage& msg, SendCompletion completion, bool bSelectActiveBroker) {
  sendWithTimeout(msg, std::move(completion), getSendMsgTimeout(), bSelectActiveBroker);
}

void DefaultMQProducer::sendWithTimeout(MQMessage& msg, SendCompletion completion, int timeoutMillis,
                                        bool bSelectActiveBroker) {
  // Taken first, as for the other sends: the deadline counts from the call.
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMillis, 0));
  if (!completion) {
    THROW_MQEXCEPTION(MQClientException, "the send completion is empty", -1);
  }
  // A send refused at once counts as begun and failed.
  auto refuse = [this, &completion](MQException& e, SendFailureKind kind, bool counted) {
    if (!counted) m_counters->sendBegan();
    m_counters->sendEnded(false, false);
    LOG_ERROR("%s", e.what());
    MQException reported(e);
    try {
      completion(nullptr, &reported, kind);
    } catch (const std::exception& thrown) {
      LOG_ERROR("send completion threw:%s", thrown.what());
    } catch (...) {
      LOG_ERROR("send completion threw an unknown exception");
    }
  };
  std::shared_ptr<FactoryCall> call;
  try {
    call = std::make_shared<FactoryCall>(this);
  } catch (MQException& e) {
    refuse(e, SEND_FAILURE_SHUT_DOWN, false);
    return;
  }
  try {
    checkMessage(msg);
  } catch (MQException& e) {
    refuse(e, SEND_FAILURE_INVALID, false);
    return;
  }
  MQClientFactory* factory = call->factory();
  std::shared_ptr<DeadlineSend> send = std::make_shared<DeadlineSend>(*this, *factory, std::move(call), msg,
                                                                      completion, bSelectActiveBroker, deadline);
  // Begun before it can end: from here on DeadlineSend::complete ends it (shutdown may already).
  m_counters->sendBegan();
  if (!m_deadlineSends->add(send)) {
    // Shutdown began after the call was admitted.
    MQClientException e(notRunningText(), -1, sourcePathOf(__FILE__).c_str(), __LINE__);
    refuse(e, SEND_FAILURE_SHUT_DOWN, true);
    return;
  }
  // Few sends under way: the first steps run here, which spares a hand-off: a send's round trip
  // is shortest so, and with a few in flight the caller is not kept busy by them. Many: a thread
  // that makes them (an event loop) would spend its time encoding, signing and writing
  // requests, so they go to "networkTP" and run there side by side; the caller pays for the
  // copy and the queueing only, and inside a send batch wakes the pool once for all of them.
  // Counted without those that ended: a send made from the completion of the last one is alone.
  if (m_deadlineSends->unended() > INLINE_START_LIMIT) {
    TcpRemotingClient* remoting = factory->getMQClientAPIImpl()->getRemotingClient();
    if (m_deadlineSends->startOnPool(*remoting, send)) return;
  }
  send->start(true);
}

// ---------------------------------------------------------------------------------------
// Send paths

SendResult DefaultMQProducer::sendDefaultImpl(MQClientFactory* factory, MQMessage& msg, int communicationMode,
                                              SendCallback* pSendCallback, bool bActiveMQ, Deadline deadline) {
  MQMessageQueue lastmq;
  int mq_index = 0;
  LastFailure failure;
  // Attempts go on while time is left: a send ends by its deadline whatever the peers do.
  for (int times = 1; times <= m_retryTimes; ++times) {
    if (UtilAll::millisLeft(deadline) == 0) {
      LOG_WARN("send of topic:%s out of time after %d attempts", msg.getTopic().c_str(), times - 1);
      break;
    }
    if (times > 1 && communicationMode == COMMUNICATION_MODE_SYNC) m_counters->attemptRetried();
    std::shared_ptr<TopicPublishInfo> info =
        attemptRoute(*factory, msg.getTopic(), getSessionCredentials(), deadline, failure);
    if (!info) {
      continue;
    }
    if (times == 1) {
      mq_index = info->getSendWhichQueue();
    } else {
      mq_index++;
    }
    MQMessageQueue mq =
        bActiveMQ ? info->selectOneActiveMessageQueue(lastmq, mq_index) : info->selectOneMessageQueue(lastmq, mq_index);
    lastmq = mq;
    if (mq.getQueueId() == -1) {
      failure.set("no queue of topic " + msg.getTopic() + " to send to", __LINE__);
      continue;
    }
    SendResult sendResult;
    if (attemptSend([&] { return sendKernelImpl(factory, msg, mq, communicationMode, pSendCallback, deadline); },
                    *info, mq, times, AttemptLog::BY_BROKER_NAME, communicationMode, bActiveMQ, getSendMsgTimeout(),
                    sendResult, failure)) {
      if (communicationMode == COMMUNICATION_MODE_SYNC) m_counters->traced(sendResult.getMsgId(), mq.getBrokerName(), times);
      return sendResult;
    }
  }
  failure.throwNoRoute(msg.getTopic(), __LINE__);
}

SendResult DefaultMQProducer::sendSelectImpl(MQClientFactory* factory, MQMessage& msg,
                                             MessageQueueSelector* pSelector, void* arg, int communicationMode,
                                             SendCallback* pSendCallback, Deadline deadline) {
  checkMessage(msg);
  if (pSelector == nullptr) {
    THROW_MQEXCEPTION(MQClientException, "The message queue selector is null", -1);
  }
  // This lookup passes no place for a failure text, so the exception below names only the topic.
  std::shared_ptr<TopicPublishInfo> info =
      factory->tryToFindTopicPublishInfo(msg.getTopic(), getSessionCredentials(), deadline);
  if (!info) {
    THROW_MQEXCEPTION(MQClientException, "No route info for this topic, " + msg.getTopic(), -1);
  }
  // The selector runs on the sending thread and its time counts against the deadline. An exception
  // it throws ends the send, as there is no loop here to catch it.
  MQMessageQueue mq = pSelector->select(info->getQueueList(), msg, arg);
  return sendKernelImpl(factory, msg, mq, communicationMode, pSendCallback, deadline);
}

SendResult DefaultMQProducer::sendAutoRetrySelectImpl(MQClientFactory* factory, MQMessage& msg,
                                                      MessageQueueSelector* pSelector, void* arg,
                                                      int communicationMode, SendCallback* pSendCallback,
                                                      int autoRetryTimes, bool bActiveMQ, Deadline deadline) {
  checkMessage(msg);
  if (pSelector == nullptr) {
    THROW_MQEXCEPTION(MQClientException, "The message queue selector is null", -1);
  }
  MQMessageQueue lastmq;
  MQMessageQueue mq;
  int mq_index = 0;
  LastFailure failure;
  // 64 bits, so the largest int count gives no attempt instead of overflowing.
  const int64_t attempts = static_cast<int64_t>(autoRetryTimes) + 1;
  for (int times = 1; autoRetryTimes >= 0 && autoRetryTimes < INT32_MAX && times <= attempts; ++times) {
    if (UtilAll::millisLeft(deadline) == 0) {
      LOG_WARN("send of topic:%s out of time after %d attempts", msg.getTopic().c_str(), times - 1);
      break;
    }
    if (times > 1 && communicationMode == COMMUNICATION_MODE_SYNC) m_counters->attemptRetried();
    std::shared_ptr<TopicPublishInfo> info =
        attemptRoute(*factory, msg.getTopic(), getSessionCredentials(), deadline, failure);
    if (!info) {
      continue;
    }
    if (times == 1) {
      mq = pSelector->select(info->getQueueList(), msg, arg);
    } else {
      LOG_INFO("sendAutoRetrySelectImpl with times:%d", times);
      const std::vector<MQMessageQueue>& queues = info->getQueueList();
      for (size_t i = 0; i < queues.size(); ++i) {
        if (queues[i] == lastmq) {
          mq_index = static_cast<int>(i);
        }
      }
      mq = bActiveMQ ? info->selectOneActiveMessageQueue(lastmq, mq_index)
                     : info->selectOneMessageQueue(lastmq, mq_index);
      if (mq.getQueueId() == -1) {
        lastmq = mq;
        failure.set("no queue of topic " + msg.getTopic() + " to send to", __LINE__);
        continue;
      }
    }
    lastmq = mq;
    SendResult sendResult;
    if (attemptSend([&] { return sendKernelImpl(factory, msg, mq, communicationMode, pSendCallback, deadline); },
                    *info, mq, times, AttemptLog::BY_QUEUE, communicationMode, bActiveMQ, getSendMsgTimeout(),
                    sendResult, failure)) {
      if (communicationMode == COMMUNICATION_MODE_SYNC) m_counters->traced(sendResult.getMsgId(), mq.getBrokerName(), times);
      return sendResult;
    }
  }
  failure.throwNoRoute(msg.getTopic(), __LINE__);
}

SendResult DefaultMQProducer::sendKernelImpl(MQClientFactory* factory, MQMessage& msg, const MQMessageQueue& mq,
                                             int communicationMode, SendCallback* pSendCallback,
                                             Deadline deadline) {
  std::string brokerAddr = factory->findBrokerAddressInPublish(mq.getBrokerName());
  if (brokerAddr.empty()) {
    factory->tryToFindTopicPublishInfo(mq.getTopic(), getSessionCredentials(), deadline);
    brokerAddr = factory->findBrokerAddressInPublish(mq.getBrokerName());
  }
  if (brokerAddr.empty()) {
    THROW_MQEXCEPTION(MQClientException, "The broker[" + mq.getBrokerName() + "] not exist", -1);
  }
  // The request waits only for what is left of the send's time.
  const int requestTimeout = UtilAll::millisLeft(deadline);
  if (requestTimeout == 0) {
    THROW_MQEXCEPTION(MQClientException,
                      "send to broker " + mq.getBrokerName() + " not started: sendMsgTimeout of " +
                          UtilAll::to_string(static_cast<int64_t>(getSendMsgTimeout())) + " ms used up",
                      -1);
  }
  try {
    MQMessage wire;
    const MQMessage* sent = nullptr;
    SendMessageRequestHeader* header = prepareSendRequest(msg, mq, wire, sent);
    const auto requestAt = ProducerCounters::Clock::now();
    SendResult result = factory->getMQClientAPIImpl()->sendMessage(brokerAddr, mq.getBrokerName(), *sent, header,
                                                                   requestTimeout, communicationMode, pSendCallback,
                                                                   getSessionCredentials());
    if (communicationMode == COMMUNICATION_MODE_SYNC) {
      m_counters->answered(mq.getBrokerName(), ProducerCounters::Clock::now() - requestAt);
    }
    return result;
  } catch (MQException& e) {
    throw MQException(e);
  }
}

SendMessageRequestHeader* DefaultMQProducer::prepareSendRequest(MQMessage& msg, const MQMessageQueue& mq,
                                                                MQMessage& wire, const MQMessage*& sent) {
  msg.setProperty(MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX,
                  StringIdMaker::get_mutable_instance().get_unique_id());
  LOG_DEBUG("produce before:%s to %s", describe(msg).c_str(), mq.toString().c_str());

  // The wire copy carries the compressed body, so the application's message keeps its
  // own and every retry compresses the original once, flagged the same way. A body too
  // small to compress is sent from the message itself, not copied.
  int sysFlag = 0;
  sent = &msg;
  if (static_cast<int64_t>(msg.getBody().size()) >= m_compressMsgBodyOverHowmuch) {
    wire = msg;
    if (tryToCompressMessage(wire)) {
      sysFlag |= MessageSysFlag::CompressedFlag;
      sent = &wire;
    }
  }
  if (msg.getProperty(MQMessage::PROPERTY_TRANSACTION_PREPARED) == "true") {
    sysFlag |= MessageSysFlag::TransactionPreparedType;
  }

  std::unique_ptr<SendMessageRequestHeader> header(new SendMessageRequestHeader());
  header->producerGroup = getGroupName();
  header->topic = msg.getTopic();
  header->defaultTopic = DEFAULT_TOPIC;
  header->defaultTopicQueueNums = DEFAULT_TOPIC_QUEUE_NUMS;
  header->queueId = mq.getQueueId();
  header->sysFlag = sysFlag;
  header->bornTimestamp = UtilAll::currentTimeMillis();
  header->flag = msg.getFlag();
  header->properties = MQDecoder::messageProperties2String(msg.getProperties());
  header->setReconsumeTimes(0);
  return header.release();
}

bool DefaultMQProducer::tryToCompressMessage(MQMessage& msg) {
  const std::string& body = msg.getBody();
  if (static_cast<int64_t>(body.size()) < m_compressMsgBodyOverHowmuch) {
    return false;
  }
  std::string compressed;
  // An incompressible body (already compressed, encrypted, random) comes out of deflate a little
  // larger; sent so, it would only cost the broker more and could pass its size limit where
  // the body itself does not. Only a smaller form replaces the body.
  if (UtilAll::deflate(body, compressed, getCompressLevel()) && compressed.size() < body.size()) {
    msg.setBody(std::move(compressed));
    return true;
  }
  return false;
}

}  // namespace ostrevia
