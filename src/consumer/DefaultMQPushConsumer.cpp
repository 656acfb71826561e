/*
 * Runs the push side of a consumer: each queue has a chain of pulls in which a finished pull
 * stores its messages in the queue's PullRequest, hands them to the consume service and queues the
 * next pull. start() builds the components, registers with the client factory and then lets
 * rebalancing supply queues. A pull task passes preparePull, goes out blocking or asynchronously,
 * and either continues its chain, retries after a delay, is parked by a pause, or ends. Start,
 * shutdown and destruction are serialised by m_shutdownMutex, and threads that feed others are
 * stopped before those they feed.
 */
#include "DefaultMQPushConsumer.h"

#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "MQClientAPIImpl.h"
#include "MQClientFactory.h"
#include "MQClientManager.h"
#include "common/AsyncCallbackWrap.h"
#include "common/FilterAPI.h"
#include "common/ThreadUtil.h"
#include "common/UtilAll.h"
#include "common/Validators.h"
#include "consumer/AsyncPullCallback.h"
#include "consumer/ConsumeMessageConcurrentlyService.h"
#include "consumer/ConsumeMessageOrderlyService.h"
#include "consumer/ConsumeMsgService.h"
#include "consumer/InFlightPulls.h"
#include "consumer/LocalFileOffsetStore.h"
#include "consumer/OffsetStore.h"
#include "consumer/PauseGate.h"
#include "consumer/PullAPIWrapper.h"
#include "consumer/PullRequest.h"
#include "consumer/PullSysFlag.h"
#include "consumer/QueueStall.h"
#include "consumer/QueueStats.h"
#include "consumer/RebalancePush.h"
#include "consumer/RemoteBrokerOffsetStore.h"
#include "consumer/SubscriptionData.h"
#include "consumer/taskqueue/TaskQueue.h"
#include "log/Logging.h"
#include "message/MessageQueue.h"
#include "protocol/ConsumerRunningInfo.h"
#include "protocol/ProcessQueueInfo.h"
#include "protocol/RemotingSerializable.h"

namespace ostrevia {

namespace {

// Upper bound of messages asked for in one pull; preparePull tests the cache limits before the
// pull, so a queue can exceed them by one such batch.
const int PULL_BATCH_SIZE = 32;
// The broker holds a pull with nothing new this long (long polling).
const int BROKER_SUSPEND_MAX_TIME_MILLIS = 15000;
const int SYNC_PULL_TIMEOUT_MILLIS = 30000;
// Wait before a queue whose cache is over a limit is looked at again; nothing is requested from
// the broker meanwhile.
const int FLOW_CONTROL_DELAY_MILLIS = 1000;
const int SEND_BACK_TIMEOUT_MILLIS = 3000;
// Exclusive bound: 65534 is the largest per-queue message count setMaxCacheMsgSizePerQueue
// accepts.
const int MAX_CACHE_SIZE_LIMIT = 65535;
// 64 << 20 is 67108864 bytes, or 64 MiB. With the 512 MiB total below, eight queues can fill up to
// their own limit before the consumer-wide limit holds back the others.
const int64_t DEFAULT_MAX_CACHE_BYTES_PER_QUEUE = 64LL << 20;
const int64_t DEFAULT_MAX_CACHE_BYTES = 512LL << 20;

// hardware_concurrency() may return 0 when the count is unknown; 1 is used then, so that neither
// the consume pool nor the pull pool defaults to no threads.
int hardwareThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

// The delayed-pull timers: one service and its thread, running from construction (a work
// guard keeps it up while idle) until stop().
struct DefaultMQPushConsumer::AsyncIoService {
  IoServiceThreads threads;

  // The thread starts in the constructor body, when the threads member that its lambda uses is
  // already built.
  AsyncIoService() {
    threads.startThread("", [this]() {
      LOG_INFO("DefaultMQPushConsumer::boost asio async service runing");
      threads.service().run();
    });
  }

  // Runs twice in the usual life of a consumer, from shutdownLocked() and again from the
  // destructor, so it has to bear a repeated call. A wait that has not fired by then does not
  // produce its pull.
  void stop() {
    threads.stop();
    threads.join();
  }
};

// Only the timer thread starts here; the rebalance, pull wrapper, offset store, consume service
// and pull queue stay null until startLocked() builds them. That is why many methods below test
// these pointers: they can be called before start().
DefaultMQPushConsumer::DefaultMQPushConsumer(const std::string& groupName)
    : m_messageModel(CLUSTERING),
      m_startTimestamp(UtilAll::currentTimeMillis()),
      m_startedAtMillis(0),
      m_consumeFromWhere(CONSUME_FROM_LAST_OFFSET),
      m_consumeTimestamp(-1),
      m_consumeThreadCount(hardwareThreads()),
      m_offsetStore(nullptr),
      m_rebalance(nullptr),
      m_pullApiWrapper(nullptr),
      m_consumeService(nullptr),
      m_messageListener(nullptr),
      m_consumeMessageBatchMaxSize(1),
      m_maxCacheMsgSizePerQueue(1000),
      m_maxCacheBytesPerQueue(DEFAULT_MAX_CACHE_BYTES_PER_QUEUE),
      m_maxCacheBytes(DEFAULT_MAX_CACHE_BYTES),
      m_skipUndecodable(false),
      m_asyncIoService(nullptr),
      m_asyncPull(true),
      m_asyncPullTimeout(30000),
      m_pullMsgThreadPoolCount(hardwareThreads()),
      m_pullTaskQueue(nullptr),
      m_shuttingDown(false),
      m_inFlightPulls(new InFlightPulls()),
      m_queueStalls(new QueueStalls()),
      m_pauseGate(new PauseGate()),
      m_consumeCounters(new ConsumeCounters()) {
  // An empty name becomes DEFAULT_CONSUMER_GROUP, which checkConfig() refuses, so the object can
  // be built without a name but not started until one is set.
  setGroupName(groupName.empty() ? DEFAULT_CONSUMER_GROUP : groupName);
  m_asyncIoService = new AsyncIoService();
}

// Ends the consumer whatever state it is in: a running one is shut down first, and one stuck in a
// failed start gives its factory back. Only then are the components freed, in an order that stops
// each thread before the objects it uses go. The requests, the pull wrapper and the callbacks are
// not deleted directly, because a pull still out may use them.
DefaultMQPushConsumer::~DefaultMQPushConsumer() {
  {
    std::lock_guard<std::mutex> guard(m_shutdownMutex);
    // The state is read under the mutex, so a shutdown() on another thread has either finished or
    // not begun. shutdownLocked() is called rather than shutdown(), which would lock the same
    // mutex a second time.
    if (m_serviceState.load() == STATE_RUNNING) {
      shutdownLocked();
    } else {
      releaseAfterFailedStart();
    }
  }
  // The listener is only forgotten, not deleted: it belongs to the application.
  m_messageListener = nullptr;
  // Parked work refers to the components deleted below.
  m_pauseGate->close();
  // The threads that use the components go first: timers, pull dispatcher, consume pool.
  if (m_asyncIoService != nullptr) {
    m_asyncIoService->stop();
  }
  stopPullTaskQueue();
  if (m_consumeService != nullptr) {
    m_consumeService->stopThreadPool();
  }
  delete m_pullTaskQueue;
  m_pullTaskQueue = nullptr;
  delete m_consumeService;
  m_consumeService = nullptr;
  // What a late pull completion still touches goes to m_inFlightPulls, which frees it with
  // the last completion (at once when no pull is out).
  std::vector<std::function<void()>> retired;
  // The requests are taken out of the table before the rebalance object is deleted, so that their
  // lifetime no longer depends on it. Each lambda holds its own pointer, as the table is gone when
  // it runs.
  if (m_rebalance != nullptr) {
    for (auto& entry : m_rebalance->takePullRequestTable()) {
      PullRequest* request = entry.second;
      retired.push_back([request]() { delete request; });
    }
  }
  delete m_rebalance;
  m_rebalance = nullptr;
  delete m_offsetStore;
  m_offsetStore = nullptr;
  PullAPIWrapper* wrapper = m_pullApiWrapper;
  m_pullApiWrapper = nullptr;
  retired.push_back([wrapper]() { delete wrapper; });
  {
    // m_asyncCallbackLock guards the map here as in getAsyncPullCallBack(). Clearing it drops only
    // the pointers; the callbacks are deleted by the lambdas just collected.
    std::lock_guard<std::mutex> lock(m_asyncCallbackLock);
    for (auto& entry : m_asyncPullCallbacks) {
      AsyncPullCallback* callback = entry.second;
      retired.push_back([callback]() { delete callback; });
    }
    m_asyncPullCallbacks.clear();
  }
  m_inFlightPulls->retire(std::move(retired));
  m_inFlightPulls = nullptr;
  delete m_asyncIoService;
  m_asyncIoService = nullptr;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void DefaultMQPushConsumer::checkConfig() {
  // These checks run at start rather than in the setters, since the settings may be made in any
  // order and some are only wrong in combination, such as CONSUME_FROM_TIMESTAMP without a time.
  Validators::checkGroup(getGroupName());
  if (getGroupName() == DEFAULT_CONSUMER_GROUP) {
    THROW_MQEXCEPTION(MQClientException, "consumerGroup can not equal DEFAULT_CONSUMER", -1);
  }
  if (m_messageModel != BROADCASTING && m_messageModel != CLUSTERING) {
    THROW_MQEXCEPTION(MQClientException, "messageModel is valid ", -1);
  }
  if (m_messageListener == nullptr) {
    THROW_MQEXCEPTION(MQClientException, "messageListener is null ", -1);
  }
  // Without a time every new queue of the topics would stay unstarted, silently.
  if (m_consumeFromWhere == CONSUME_FROM_TIMESTAMP && m_consumeTimestamp < 0) {
    THROW_MQEXCEPTION(MQClientException, "consumeTimestamp is not set, CONSUME_FROM_TIMESTAMP needs one", -1);
  }
}

// Starts a consumer that is in STATE_CREATED and returns silently in any other state, so a second
// call does nothing. SIGPIPE is ignored for the whole process, since a write to a connection
// closed by its peer would otherwise end it. An exception from startLocked() leaves before the
// first rebalance.
void DefaultMQPushConsumer::start() {
  ::signal(SIGPIPE, SIG_IGN);
  std::lock_guard<std::mutex> guard(m_shutdownMutex);
  if (m_serviceState.load() != STATE_CREATED) {
    return;
  }
  startLocked();
  if (m_serviceState.load() == STATE_RUNNING && m_clientFactory != nullptr &&
      !m_clientFactory->rebalanceImmediately()) {
    // The factory's first pass ran before this consumer registered: take this consumer's
    // queues now rather than at the next periodic pass, up to 10 s later.
    doRebalance();
  }
}

// Builds the components in the order they depend on each other, registers, loads the offsets and
// starts the factory. It ends in one of four ways: running; STATE_CREATED after a group name
// clash, when start() may be tried again; STATE_STARTING after another failure; or STATE_SHUTDOWN
// when only loading the offsets failed. The caller holds m_shutdownMutex.
void DefaultMQPushConsumer::startLocked() {
  m_serviceState = STATE_STARTING;
  m_startedAtMillis = UtilAll::currentTimeMillis();
  MQClient::start();
  LOG_INFO("DefaultMQPushConsumer:%s start", getGroupName().c_str());
  // Read after MQClient::start() and kept in a local, so that the failure paths below go on using
  // the same factory after MQClient::shutdown().
  MQClientFactory* factory = m_clientFactory;
  bool registered = false;
  // Holds a failure of the offset store until the start is complete; see the end of this method.
  std::unique_ptr<MQClientException> loadFailure;
  try {
    checkConfig();
    m_rebalance = new RebalancePush(this, factory);
    m_pullApiWrapper = new PullAPIWrapper(factory, getGroupName());
    // The listener's type is asked once here and fixes the service for the life of the consumer.
    if (m_messageListener->getMessageListenerType() == LISTENER_ORDERLY) {
      LOG_INFO("start orderly consume service:%s", getGroupName().c_str());
      m_consumeService = new ConsumeMessageOrderlyService(this, m_consumeThreadCount, m_messageListener);
    } else {
      LOG_INFO("start concurrently consume service:%s", getGroupName().c_str());
      m_consumeService = new ConsumeMessageConcurrentlyService(this, m_consumeThreadCount, m_messageListener);
    }
    m_pullTaskQueue = new TaskQueue(m_pullMsgThreadPoolCount);
    // The dispatcher thread captures this local pointer and not the member, so it does not depend
    // on when m_pullTaskQueue is set to null. The queue itself must outlive run(), which is why
    // stopPullTaskQueue() comes before each delete.
    TaskQueue* queue = m_pullTaskQueue;
    m_pullTaskThread = std::thread([queue]() { queue->run(); });
    // The subscriptions are in place before registration, because from then on the factory knows
    // this consumer and can ask for them.
    copySubscription();

    // Refused when the group name is already taken in this factory. This branch cleans up by
    // itself and leaves m_shuttingDown false, unlike releaseFactory(), which would block a later
    // start.
    if (!factory->registerConsumer(this)) {
      // Nothing of this start may stay behind: the consumer can be renamed and started again.
      discardComponents();
      MQClient::shutdown();
      factory->shutdown();
      m_serviceState = STATE_CREATED;
      THROW_MQEXCEPTION(MQClientException,
                        "The cousumer group[" + getGroupName() + "] has been created before, specify another name please.",
                        -1);
    }
    registered = true;

    // Broadcasting keeps its offsets in a local file, since each consumer reads every queue at its
    // own pace. Clustering keeps them at the broker, where another member of the group finds them
    // when it takes over a queue.
    if (m_messageModel == BROADCASTING) {
      m_offsetStore = new LocalFileOffsetStore(getGroupName(), factory);
    } else {
      m_offsetStore = new RemoteBrokerOffsetStore(getGroupName(), factory);
    }
    // A failed load does not break off here: the start goes on to STATE_RUNNING, so that
    // shutdownLocked() can undo everything by its normal path.
    try {
      m_offsetStore->load();
    } catch (MQClientException& e) {
      loadFailure.reset(new MQClientException(e));
    }
    // The offset store and the consume service are ready before the factory's own work starts, so
    // whatever the factory sets off finds them in place.
    m_consumeService->start();
    factory->start();

    // A topic without a route does not fail the start; it is logged and remembered, and only retry
    // topics are asked for again after the heartbeat.
    std::vector<std::string> missing;
    for (const auto& entry : m_rebalance->getSubscriptionInner()) {
      if (!factory->updateTopicRouteInfoFromNameServer(entry.first, getSessionCredentials(), false)) {
        LOG_WARN("The topic:[%s] not exist", entry.first.c_str());
        missing.push_back(entry.first);
      }
    }
    factory->sendHeartbeatToAllBroker();
    // The broker creates the group's retry topic on the first heartbeat: learn its route now
    // rather than at the next periodic refresh.
    for (const std::string& topic : missing) {
      if (UtilAll::startsWith_retry(topic)) {
        factory->updateTopicRouteInfoFromNameServer(topic, getSessionCredentials(), false);
      }
    }
  } catch (MQClientException& e) {
    // STATE_CREATED can only come from the refused registration above, which has already given the
    // factory back; releasing it here again would shut it down twice.
    if (m_serviceState.load() == STATE_CREATED) {
      throw;
    }
    releaseFactory(registered);
    throw;
  } catch (...) {
    releaseFactory(registered);
    throw;
  }

  // The state changes before the gate opens, so a call let through the gate finds the consumer
  // running.
  m_serviceState = STATE_RUNNING;
  openCallGate();
  // The consumer ends in STATE_SHUTDOWN, so it cannot be started again, and the caller gets the
  // exception only after the threads have been stopped and the factory given back.
  if (loadFailure) {
    // The store's own exception, text and origin unchanged.
    shutdownLocked();
    throw MQClientException(*loadFailure);
  }
}

// A start that failed after taking the factory: stop what runs and give the factory back.
// The consumer stays in STATE_STARTING.
void DefaultMQPushConsumer::releaseFactory(bool registered) {
  // Setting m_shuttingDown first makes isServiceStateOk() false, so that no pull or rebalance
  // begins while the parts are stopped. The components are not deleted here; the destructor does
  // that. registered tells whether this consumer got as far as the factory's table.
  MQClientFactory* factory = m_clientFactory;
  m_shuttingDown = true;
  stopPullTaskQueue();
  if (m_consumeService != nullptr) {
    m_consumeService->shutdown();
  }
  if (factory == nullptr) {
    return;
  }
  if (registered) {
    factory->unregisterConsumer(this);
  }
  MQClient::shutdown();
  factory->shutdown();
}

// Called from the destructor, where startLocked()'s registered flag no longer exists. The factory
// is asked which consumer holds the group name, and comparing it with this keeps another consumer
// of the same name from being unregistered.
void DefaultMQPushConsumer::releaseAfterFailedStart() {
  if (m_serviceState.load() == STATE_STARTING && m_clientFactory != nullptr) {
    releaseFactory(m_clientFactory->selectConsumer(getGroupName()) == this);
  }
}

// Undoes what startLocked() built before registration. The offset store is not among it, as it is
// created only once registration has succeeded. The pull thread is joined first because it runs on
// the queue deleted next.
void DefaultMQPushConsumer::discardComponents() {
  stopPullTaskQueue();
  delete m_pullTaskQueue;
  m_pullTaskQueue = nullptr;
  delete m_consumeService;
  m_consumeService = nullptr;
  delete m_pullApiWrapper;
  m_pullApiWrapper = nullptr;
  delete m_rebalance;
  m_rebalance = nullptr;
}

// Closes the queue so that run() can return, then waits for the dispatcher thread. The two tests
// allow repeated calls: after the first one the thread is no longer joinable. joinOrDetach is used
// instead of a plain join because a thread that joins itself would fail.
void DefaultMQPushConsumer::stopPullTaskQueue() {
  if (m_pullTaskQueue != nullptr) {
    m_pullTaskQueue->close();
  }
  if (m_pullTaskThread.joinable()) {
    joinOrDetach(m_pullTaskThread);
  }
}

// Turns the topics given to subscribe() into the subscription data the rebalance works with. In
// clustering the group's retry topic is added with SUB_ALL, without the application asking for it;
// broadcasting gets no such subscription.
void DefaultMQPushConsumer::copySubscription() {
  for (const auto& entry : m_topicExpressions) {
    LOG_INFO("buildSubscriptionData,:%s,%s", entry.first.c_str(), entry.second.c_str());
    m_rebalance->setSubscriptionData(entry.first, FilterAPI::buildSubscriptionData(entry.first, entry.second));
  }
  if (m_messageModel == CLUSTERING) {
    std::string retryTopic = UtilAll::getRetryTopic(getGroupName());
    m_rebalance->setSubscriptionData(retryTopic, FilterAPI::buildSubscriptionData(retryTopic, SUB_ALL));
  }
}

void DefaultMQPushConsumer::shutdown() {
  std::lock_guard<std::mutex> guard(m_shutdownMutex);
  if (m_serviceState.load() != STATE_RUNNING) {
    return;
  }
  shutdownLocked();
}

// Needs m_shutdownMutex and a consumer with all its components built. The timers stop before the
// pull queue they post to, and the pull queue before the consume service its tasks submit to, so
// that no stage receives work after it has stopped.
void DefaultMQPushConsumer::shutdownLocked() {
  LOG_INFO("DefaultMQPushConsumer shutdown");
  // From here no pull is queued and no rebalance pass starts; what a pause holds is dropped
  // (its messages stay unacknowledged).
  m_shuttingDown = true;
  m_pauseGate->close();
  m_asyncIoService->stop();
  stopPullTaskQueue();
  m_consumeService->shutdown();
  try {
    // Runs after the consume service has stopped, so that offsets of batches finished last are
    // included. The rebalance is called directly because this class's persistConsumerOffset() does
    // nothing once m_shuttingDown is set.
    m_rebalance->persistConsumerOffset();
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
  }
  shutdownAsyncPullCallBack();

  MQClientFactory* factory = m_clientFactory;
  // The gate closes before the factory is given up, so that calls made through FactoryCall do not
  // begin on a factory this consumer is leaving.
  closeCallGate();
  factory->unregisterConsumer(this);
  MQClient::shutdown();
  // The count still includes this consumer, so more than 1 means that another client shares the
  // factory. With a count of 2 and one pull out, factory->shutdown() waits for that completion;
  // with nothing out it is called at once.
  if (MQClientManager::getInstance()->getHolderCount(factory->getClientId()) > 1 &&
      m_inFlightPulls->inFlight() > 0) {
    // Other clients keep the factory: the pulls still out will complete on it (a broker holds
    // one up to 15 s). Keep it until they have, so that what they use is freed then.
    m_inFlightPulls->holdFactory([factory]() { factory->shutdown(); });
  } else if (factory->shutdown()) {
    // The factory is gone with its connections: the pulls still out will never complete.
    m_inFlightPulls->abandon();
  }
  m_serviceState = STATE_SHUTDOWN;
}

// Turns false at the first step of a shutdown, long before the state becomes STATE_SHUTDOWN.
// Producing pulls, rebalancing and the periodic offset saving all test it.
bool DefaultMQPushConsumer::isServiceStateOk() { return !m_shuttingDown.load() && MQClient::isServiceStateOk(); }

std::string DefaultMQPushConsumer::notRunningText() const {
  return "The push consumer of group[" + m_groupName + "] is not running";
}

// ---------------------------------------------------------------------------------------
// Configuration

void DefaultMQPushConsumer::subscribe(const std::string& topic, const std::string& subExpression) {
  m_topicExpressions[topic] = subExpression;
}

// A null listener is ignored and the earlier one kept. The pointer must stay valid while the
// consume service runs, as it is handed on to that service.
void DefaultMQPushConsumer::registerMessageListener(MQMessageListener* messageListener) {
  if (messageListener != nullptr) {
    m_messageListener = messageListener;
  }
}

MessageListenerType DefaultMQPushConsumer::getMessageListenerType() {
  return m_messageListener == nullptr ? LISTENER_DEFAULT : m_messageListener->getMessageListenerType();
}

void DefaultMQPushConsumer::setMessageModel(MessageModel messageModel) { m_messageModel = messageModel; }

// Takes any number; a value that is neither BROADCASTING nor CLUSTERING is refused by
// checkConfig() at start.
void DefaultMQPushConsumer::setMessageModel(int messageModel) { m_messageModel = messageModel; }

MessageModel DefaultMQPushConsumer::getMessageModel() const { return static_cast<MessageModel>(m_messageModel); }

void DefaultMQPushConsumer::setConsumeFromWhere(ConsumeFromWhere consumeFromWhere) {
  m_consumeFromWhere = consumeFromWhere;
}

ConsumeFromWhere DefaultMQPushConsumer::getConsumeFromWhere() { return m_consumeFromWhere; }

// 0 is a valid time. Negative values are refused because -1 is the initial value that
// checkConfig() reads as not set.
void DefaultMQPushConsumer::setConsumeTimestamp(int64_t timestampMillis) {
  if (timestampMillis < 0) {
    LOG_ERROR("setConsumeTimestamp with invalid value:%lld", static_cast<long long>(timestampMillis));
    return;
  }
  m_consumeTimestamp = timestampMillis;
  LOG_INFO("set consumeTimestamp to:%lld for consumer:%s", static_cast<long long>(timestampMillis),
           getGroupName().c_str());
}

// Takes effect at start, when the consume service is built with this count; a value below 1 leaves
// the former count in place.
void DefaultMQPushConsumer::setConsumeThreadCount(int threadCount) {
  if (threadCount < 1) {
    LOG_ERROR("setConsumeThreadCount with invalid value");
    return;
  }
  m_consumeThreadCount = threadCount;
}

int DefaultMQPushConsumer::getConsumeThreadCount() const { return m_consumeThreadCount; }

void DefaultMQPushConsumer::setConsumeMessageBatchMaxSize(int consumeMessageBatchMaxSize) {
  if (consumeMessageBatchMaxSize >= 1) {
    m_consumeMessageBatchMaxSize = consumeMessageBatchMaxSize;
  }
}

int DefaultMQPushConsumer::getConsumeMessageBatchMaxSize() const { return m_consumeMessageBatchMaxSize; }

// Accepts 1 to 65534 and ignores anything else without a log line. preparePull() compares with a
// strict greater-than: at the default of 1000 a queue holding exactly 1000 messages still pulls up
// to 32 more, so it can reach 1032.
void DefaultMQPushConsumer::setMaxCacheMsgSizePerQueue(int maxCacheSize) {
  if (maxCacheSize > 0 && maxCacheSize < MAX_CACHE_SIZE_LIMIT) {
    m_maxCacheMsgSizePerQueue = maxCacheSize;
    LOG_INFO("set maxCacheSize to:%d for consumer:%s", maxCacheSize, getGroupName().c_str());
  }
}

int DefaultMQPushConsumer::getMaxCacheMsgSizePerQueue() const { return m_maxCacheMsgSizePerQueue; }

void DefaultMQPushConsumer::setMaxCacheBytesPerQueue(int64_t maxCacheBytes) {
  if (maxCacheBytes > 0) {
    m_maxCacheBytesPerQueue = maxCacheBytes;
    LOG_INFO("set maxCacheBytesPerQueue to:%lld for consumer:%s", static_cast<long long>(maxCacheBytes),
             getGroupName().c_str());
  }
}

int64_t DefaultMQPushConsumer::getMaxCacheBytesPerQueue() const { return m_maxCacheBytesPerQueue; }

void DefaultMQPushConsumer::setMaxCacheBytes(int64_t maxCacheBytes) {
  if (maxCacheBytes > 0) {
    m_maxCacheBytes = maxCacheBytes;
    LOG_INFO("set maxCacheBytes to:%lld for consumer:%s", static_cast<long long>(maxCacheBytes),
             getGroupName().c_str());
  }
}

int64_t DefaultMQPushConsumer::getMaxCacheBytes() const { return m_maxCacheBytes; }

// Adds up the bodies cached for every queue in the rebalance table, and gives 0 before start.
// preparePull() calls it last among its limits, so the walk over the table is skipped when the
// queue's own limits already stop the pull.
int64_t DefaultMQPushConsumer::getCachedBytes() {
  if (m_rebalance == nullptr) {
    return 0;
  }
  int64_t total = 0;
  for (const auto& entry : m_rebalance->getPullRequestTable()) {
    if (entry.second != nullptr) total += entry.second->getCachedBytes();
  }
  return total;
}

void DefaultMQPushConsumer::setSkipUndecodable(bool skip) {
  LOG_INFO("set skipUndecodable to:%s for consumer:%s", skip ? "true" : "false", getGroupName().c_str());
  m_skipUndecodable = skip;
}

void DefaultMQPushConsumer::setPullMsgThreadPoolCount(int threadCount) { m_pullMsgThreadPoolCount = threadCount; }

int DefaultMQPushConsumer::getPullMsgThreadPoolCount() const { return m_pullMsgThreadPoolCount; }

void DefaultMQPushConsumer::setAsyncPull(bool asyncFlag) {
  if (asyncFlag) {
    LOG_INFO("set pushConsumer:%s to async default pull mode", getGroupName().c_str());
  } else {
    LOG_INFO("set pushConsumer:%s to sync pull mode", getGroupName().c_str());
  }
  m_asyncPull = asyncFlag;
}

OffsetStore* DefaultMQPushConsumer::getOffsetStore() const { return m_offsetStore; }

Rebalance* DefaultMQPushConsumer::getRebalance() const { return m_rebalance; }

std::map<MQMessageQueue, QueueStall> DefaultMQPushConsumer::getQueueStalls() const { return m_queueStalls->snapshot(); }

ConsumeMsgService* DefaultMQPushConsumer::getConsumerMsgService() const { return m_consumeService; }

// ---------------------------------------------------------------------------------------
// Operations for the consumer components and the client factory

void DefaultMQPushConsumer::updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) {
  if (offset < 0) {
    LOG_ERROR("updateConsumeOffset of mq:%s error", mq.toString().c_str());
    return;
  }
  if (m_offsetStore != nullptr) {
    m_offsetStore->updateOffset(mq, offset);
  }
}

void DefaultMQPushConsumer::removeConsumeOffset(const MQMessageQueue& mq) {
  if (m_offsetStore != nullptr) {
    m_offsetStore->removeOffset(mq);
  }
}

// Does nothing unless the consumer is running. An MQException ends here as a log line, so one
// failed pass does not reach the caller and a later pass can try again.
void DefaultMQPushConsumer::doRebalance() {
  if (!isServiceStateOk()) {
    return;
  }
  try {
    m_rebalance->doRebalance();
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
  }
}

void DefaultMQPushConsumer::persistConsumerOffset() {
  if (isServiceStateOk()) {
    m_rebalance->persistConsumerOffset();
  }
}

void DefaultMQPushConsumer::persistConsumerOffsetByResetOffset() {
  if (isServiceStateOk()) {
    m_rebalance->persistConsumerOffsetByResetOffset();
  }
}

void DefaultMQPushConsumer::updateTopicSubscribeInfo(const std::string& topic, std::vector<MQMessageQueue>& info) {
  if (m_rebalance != nullptr) {
    m_rebalance->setTopicSubscribeInfo(topic, info);
  }
}

// Appends copies to out without clearing it, and adds nothing before start, when there is no
// rebalance yet.
void DefaultMQPushConsumer::getSubscriptions(std::vector<SubscriptionData>& out) {
  if (m_rebalance == nullptr) {
    return;
  }
  for (const auto& entry : m_rebalance->getSubscriptionInner()) {
    if (entry.second != nullptr) {
      out.push_back(*entry.second);
    }
  }
}

ConsumeType DefaultMQPushConsumer::getConsumeType() { return CONSUME_PASSIVELY; }

void DefaultMQPushConsumer::sendMessageBack(MQMessageExt& msg, int delayLevel) {
  trySendMessageBack(msg, delayLevel);
}

// Returns false instead of throwing, so a caller can tell that the message did not reach the
// broker and must still be dealt with here. FactoryCall is created inside the try, so a refusal it
// throws as an MQException gives false as well.
bool DefaultMQPushConsumer::trySendMessageBack(MQMessageExt& msg, int delayLevel) {
  try {
    FactoryCall call(this);
    call.factory()->getMQClientAPIImpl()->consumerSendMessageBack(msg, getGroupName(), delayLevel,
                                                                  SEND_BACK_TIMEOUT_MILLIS, getSessionCredentials());
    return true;
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
    return false;
  }
}

void DefaultMQPushConsumer::fetchSubscribeMessageQueues(const std::string& topic, std::vector<MQMessageQueue>& mqs) {
  // Emptied before the call, so a failure does not leave the caller with the queues of an earlier
  // one.
  mqs.clear();
  try {
    FactoryCall call(this);
    call.factory()->fetchSubscribeMessageQueues(topic, mqs, getSessionCredentials());
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
  }
}

PullResult DefaultMQPushConsumer::pull(const MQMessageQueue& mq, const std::string& subExpression, int64_t offset,
                                       int maxNums) {
  (void)mq;
  (void)subExpression;
  (void)offset;
  (void)maxNums;
  // Pulls of this consumer are driven by its own chains, so the application's pull calls do
  // nothing: this one returns an empty result and the one below never invokes its callback.
  return PullResult();
}

void DefaultMQPushConsumer::pull(const MQMessageQueue& mq, const std::string& subExpression, int64_t offset,
                                 int maxNums, PullCallback* pullCallback) {
  (void)mq;
  (void)subExpression;
  (void)offset;
  (void)maxNums;
  (void)pullCallback;
}

// The caller owns the returned object; the unique_ptr frees it if something below throws. The
// service is preferred over the listener for the type, so that a running orderly consumer answers
// without calling into application code. Before start the result has the properties and no queues.
ConsumerRunningInfo* DefaultMQPushConsumer::getConsumerRunningInfo() {
  std::unique_ptr<ConsumerRunningInfo> info(new ConsumerRunningInfo());
  MessageListenerType type = m_consumeService != nullptr ? m_consumeService->getConsumeMsgSerivceListenerType()
                                                         : getMessageListenerType();
  info->setProperty(ConsumerRunningInfo::PROP_CONSUME_ORDERLY, type == LISTENER_ORDERLY ? "true" : "flase");
  info->setProperty(ConsumerRunningInfo::PROP_THREADPOOL_CORE_SIZE, std::to_string(m_consumeThreadCount));
  info->setProperty(ConsumerRunningInfo::PROP_CONSUMER_START_TIMESTAMP, std::to_string(m_startTimestamp));

  std::map<MQMessageQueue, QueueStall> stalls = m_queueStalls->snapshot();
  if (!stalls.empty()) {
    info->setProperty(ConsumerRunningInfo::PROP_BLOCKED_QUEUES, QueueStalls::toJson(stalls));
  }

  std::vector<SubscriptionData> subscriptions;
  getSubscriptions(subscriptions);
  info->setSubscriptionSet(subscriptions);

  if (m_rebalance == nullptr) {
    return info.release();
  }
  // A snapshot: the process queues go on changing while their fields are read.
  for (const auto& entry : m_rebalance->getPullRequestTable()) {
    PullRequest* request = entry.second;
    if (request == nullptr || request->isDroped()) {
      continue;
    }
    const MQMessageQueue& mq = entry.first;
    ProcessQueueInfo queue;
    if (m_offsetStore != nullptr) {
      queue.commitOffset =
          static_cast<uint64_t>(m_offsetStore->readOffset(mq, READ_MEMORY_THEN_STORE, getSessionCredentials()));
    }
    queue.cachedMsgMinOffset = static_cast<uint64_t>(request->getCacheMinOffset());
    queue.cachedMsgMaxOffset = static_cast<uint64_t>(request->getCacheMaxOffset());
    queue.cachedMsgCount = request->getCacheMsgCount();
    queue.locked = request->isLocked();
    queue.lastLockTimestamp = static_cast<uint64_t>(request->getLastLockTimestamp());
    queue.droped = request->isDroped();
    queue.lastPullTimestamp = request->getLastPullTimestamp();
    queue.lastConsumeTimestamp = request->getLastConsumeTimestamp();
    info->setMqTable(MessageQueue(mq.getTopic(), mq.getBrokerName(), mq.getQueueId()), queue);
  }
  return info.release();
}

// Returns false when the queue is not in the table. The dropped mark is set before the cache is
// cleared, so that a pull finishing afterwards sees the mark and ends its chain instead of filling
// the cache again.
bool DefaultMQPushConsumer::resetProcessQueue(const MQMessageQueue& mq, int64_t offset) {
  PullRequest* request = m_rebalance != nullptr ? m_rebalance->getPullRequest(mq) : nullptr;
  if (request == nullptr) {
    return false;
  }
  request->setDroped(true);
  request->clearAllMsgs();
  request->updateQueueMaxOffset(offset);
  return true;
}

// ---------------------------------------------------------------------------------------
// The pull loop

void DefaultMQPushConsumer::producePullMsgTask(PullRequest* request) {
  // Queues the next pull of a chain, with three outcomes: parked while paused, queued for the pull
  // threads, or the chain ends because the consumer is stopping. The pause is tested first, so a
  // parked request does not enter the task queue.
  if (request == nullptr) {
    return;
  }
  if (m_pauseGate->parkPull(request)) {
    LOG_DEBUG("consumer paused, pulls of mq:%s wait for resume", request->m_messageQueue.toString().c_str());
    return;
  }
  if (m_pullTaskQueue != nullptr && m_pullTaskQueue->bTaskQueueStatusOK() && isServiceStateOk()) {
    // The result is not looked at, because a chain that goes on already carries this mark;
    // resume() does look at it, to avoid starting a second chain.
    request->addPullMsgEvent();
    if (m_asyncPull) {
      m_pullTaskQueue->produce(TaskBinder::gen(&DefaultMQPushConsumer::pullMessageAsync, this, request));
    } else {
      m_pullTaskQueue->produce(TaskBinder::gen(&DefaultMQPushConsumer::pullMessage, this, request));
    }
    return;
  }
  LOG_WARN("produce pullmsg of mq:%s failed", request->m_messageQueue.toString().c_str());
  // The chain of pulls ends here; a rebalance may resume the queue later.
  request->removePullMsgEvent();
}

void DefaultMQPushConsumer::producePullMsgTaskLater(PullRequest* request, int delayMillis) {
  if (request == nullptr) {
    return;
  }
  // The handler holds the shared pointer, which keeps the timer alive until it fires; a timer
  // destroyed at the end of this method would cancel its own wait. An error code means the wait
  // was cancelled, and no pull is produced then.
  auto timer = std::make_shared<boost::asio::steady_timer>(m_asyncIoService->threads.service(),
                                                           std::chrono::milliseconds(delayMillis));
  timer->async_wait([this, timer, request](const boost::system::error_code& ec) {
    if (!ec) {
      producePullMsgTask(request);
    }
  });
}

// Decides whether a pull may go out now. On false it has already dealt with the request, by ending
// the chain of a dropped queue or by setting a delayed retry, so the caller must simply return.
// The three outputs are complete only on true.
bool DefaultMQPushConsumer::preparePull(PullRequest* request, SubscriptionData** subscription, int64_t* commitOffset,
                                        int* sysFlag, bool suspend) {
  const MQMessageQueue& mq = request->m_messageQueue;
  if (request->isDroped()) {
    LOG_WARN("Pull request is set drop with mq:%s, return", mq.toString().c_str());
    request->removePullMsgEvent();
    return false;
  }
  // Broadcasting consumers each own every queue: a broker lock would let only one of them pull.
  if (m_consumeService->getConsumeMsgSerivceListenerType() == LISTENER_ORDERLY && m_messageModel == CLUSTERING) {
    // The broker is asked only when the lock is missing or has expired; a queue with a valid lock
    // goes straight on. Without this test two consumers could work on one queue during a rebalance
    // and break its order.
    if ((!request->isLocked() || request->isLockExpired()) && !m_rebalance->lock(mq)) {
      producePullMsgTaskLater(request, PULL_FAILURE_DELAY_MILLIS);
      return false;
    }
  }
  // The count bound alone lets large bodies fill memory: bytes are bounded per queue and for
  // the whole consumer as well.
  if (request->getCacheMsgCount() > m_maxCacheMsgSizePerQueue || request->getCachedBytes() > m_maxCacheBytesPerQueue ||
      getCachedBytes() > m_maxCacheBytes) {
    producePullMsgTaskLater(request, FLOW_CONTROL_DELAY_MILLIS);
    return false;
  }
  bool commitOffsetEnable = false;
  *commitOffset = 0;
  // The pull carries the consumed offset along only when it is above 0. READ_MEMORY avoids a
  // request to the broker before each pull, and broadcasting skips this since its offsets are kept
  // locally.
  if (m_messageModel == CLUSTERING) {
    *commitOffset = m_offsetStore->readOffset(mq, READ_MEMORY, getSessionCredentials());
    commitOffsetEnable = *commitOffset > 0;
  }
  *subscription = m_rebalance->getSubscriptionData(mq.getTopic());
  // The topic is no longer subscribed, or not yet; the chain is kept alive by a later retry rather
  // than ended.
  if (*subscription == nullptr) {
    producePullMsgTaskLater(request, PULL_FAILURE_DELAY_MILLIS);
    return false;
  }
  *sysFlag = PullSysFlag::buildSysFlag(commitOffsetEnable, suspend, !(*subscription)->getSubString().empty(), false);
  request->setLastPullTimestamp(UtilAll::currentTimeMillis());
  return true;
}

// Sends a pull and returns without waiting; the callback carries the chain on when the answer
// comes. suspend is true here, so the broker may hold the request while the queue has nothing new,
// which costs no pull thread.
void DefaultMQPushConsumer::pullMessageAsync(PullRequest* request) {
  if (request == nullptr) {
    return;
  }
  SubscriptionData* subscription = nullptr;
  int64_t commitOffset = 0;
  int sysFlag = 0;
  if (!preparePull(request, &subscription, &commitOffset, &sysFlag, true)) {
    return;
  }
  const MQMessageQueue mq = request->m_messageQueue;
  AsyncPullContext context;
  context.mq = mq;
  context.subscription = *subscription;
  context.pullWrapper = m_pullApiWrapper;
  AsyncPullCallback* callback = getAsyncPullCallBack(request, mq);
  // Counted before sending, because the answer may arrive on another thread before pullKernelImpl
  // returns, and its completion must find the pull already counted.
  m_inFlightPulls->begin();
  try {
    // m_asyncPullTimeout starts at 30000 ms, twice the 15000 ms the broker may hold the pull, so
    // an empty long poll is answered before the client gives up on it.
    m_pullApiWrapper->pullKernelImpl(mq, subscription->getSubString(), subscription->getSubVersion(),
                                     request->getNextOffset(), PULL_BATCH_SIZE, sysFlag, commitOffset,
                                     BROKER_SUSPEND_MAX_TIME_MILLIS, m_asyncPullTimeout, 1, callback,
                                     getSessionCredentials(), &context);
  } catch (MQException& e) {
    // Not sent: no completion will come.
    m_inFlightPulls->end();
    LOG_ERROR("%s", e.what());
    producePullMsgTaskLater(request, PULL_FAILURE_DELAY_MILLIS);
  }
}

// The blocking counterpart of pullMessageAsync(): it holds a pull thread until the answer comes
// and handles the result itself. suspend is false, so the broker is not asked to hold an empty
// pull. Each way out either produces the next pull, sets a delayed one, or removes the request's
// pull mark; a path without one of these would leave the queue silent.
void DefaultMQPushConsumer::pullMessage(PullRequest* request) {
  if (request == nullptr) {
    return;
  }
  SubscriptionData* subscription = nullptr;
  int64_t commitOffset = 0;
  int sysFlag = 0;
  if (!preparePull(request, &subscription, &commitOffset, &sysFlag, false)) {
    return;
  }
  const MQMessageQueue mq = request->m_messageQueue;
  PullResult filtered;
  try {
    std::unique_ptr<PullResult> result(m_pullApiWrapper->pullKernelImpl(
        mq, subscription->getSubString(), subscription->getSubVersion(), request->getNextOffset(), PULL_BATCH_SIZE,
        sysFlag, commitOffset, BROKER_SUSPEND_MAX_TIME_MILLIS, SYNC_PULL_TIMEOUT_MILLIS, 0, nullptr,
        getSessionCredentials(), nullptr));
    filtered = m_pullApiWrapper->processPullResult(mq, result.get(), subscription);
    notePullMaxOffset(request, filtered.maxOffset);
  } catch (MQException& e) {
    LOG_ERROR("%s", e.what());
    producePullMsgTaskLater(request, PULL_FAILURE_DELAY_MILLIS);
    return;
  }
  // Tested before the undecodable case, so messages found during a pause are not delivered and do
  // not count as an attempt at a bad record.
  if (leaveFoundForResume(request, filtered, true)) {
    return;
  }
  if (filtered.pullStatus == FOUND && !filtered.undecodableReason.empty() && !request->isDroped()) {
    stopAtUndecodable(request, filtered, true);
    return;
  }
  // A dropped queue comes through here even with an undecodable record, so its stall is cleared as
  // well.
  noteQueueMoved(request);
  switch (filtered.pullStatus) {
    case FOUND:
      if (request->isDroped()) {
        request->removePullMsgEvent();
        return;
      }
      // Set before producePullMsgTask(), since the next task may run at once on another pull
      // thread and reads this offset; set afterwards, the same messages could be pulled twice.
      request->setNextOffset(filtered.nextBeginOffset);
      LOG_DEBUG("FOUND:%s with size:%zu,nextBeginOffset:%lld", mq.toString().c_str(), filtered.foundMessages.size(),
                static_cast<long long>(filtered.nextBeginOffset));
      if (!filtered.foundMessages.empty()) {
        // Stored before the submit: the orderly service takes its messages from the request and
        // not from the vector, which a service may also empty.
        request->putMessage(filtered.foundMessages);
        m_consumeService->submitConsumeRequest(request, filtered.foundMessages);
      }
      producePullMsgTask(request);
      break;
    case NO_NEW_MSG:
    case NO_MATCHED_MSG:
      request->setNextOffset(filtered.nextBeginOffset);
      // Moves progress over messages that were filtered out. If a pull from 500 matched nothing up
      // to 532 and the cache is empty, 532 is recorded; with message 480 still unconsumed it is
      // not, since a restart would then skip 480.
      if (request->isAllConsumed() && filtered.nextBeginOffset > 0) {
        updateConsumeOffset(mq, filtered.nextBeginOffset);
      }
      producePullMsgTask(request);
      if (filtered.pullStatus == NO_NEW_MSG) {
        LOG_DEBUG("NO_NEW_MSG:%s,nextBeginOffset:%lld", mq.toString().c_str(),
                  static_cast<long long>(filtered.nextBeginOffset));
      } else {
        LOG_DEBUG("NO_MATCHED_MSG:%s,nextBeginOffset:%lld", mq.toString().c_str(),
                  static_cast<long long>(filtered.nextBeginOffset));
      }
      break;
    case OFFSET_ILLEGAL:
      // The offset asked for was not valid at the broker, so the chain goes on from the one its
      // answer gives.
      request->setNextOffset(filtered.nextBeginOffset);
      producePullMsgTask(request);
      LOG_DEBUG("OFFSET_ILLEGAL:%s,nextBeginOffset:%lld", mq.toString().c_str(),
                static_cast<long long>(filtered.nextBeginOffset));
      break;
    case BROKER_TIMEOUT:
    default:
      LOG_ERROR("impossible BROKER_TIMEOUT Occurs");
      request->setNextOffset(filtered.nextBeginOffset);
      producePullMsgTask(request);
      break;
  }
}

// Returns true when the caller must stop because the found messages are being left at the broker.
// A dropped queue gives false, so that the caller's own handling of dropped queues ends the chain.
// With produceNext the request goes to the pause gate through producePullMsgTask(); if resume()
// came in between, it is simply pulled again.
bool DefaultMQPushConsumer::leaveFoundForResume(PullRequest* request, const PullResult& result, bool produceNext) {
  if (result.pullStatus != FOUND || !m_pauseGate->isPaused() || request->isDroped()) {
    return false;
  }
  // The next offset stays where this pull began: the pull after resume brings them again.
  LOG_DEBUG("consumer paused, %zu messages found on mq:%s are pulled again at resume", result.foundMessages.size(),
            request->m_messageQueue.toString().c_str());
  if (produceNext) {
    producePullMsgTask(request);
  } else {
    request->removePullMsgEvent();
  }
  return true;
}

// Closes the gate without waiting for anything. A pull already sent still completes, and
// leaveFoundForResume() then sets aside what it found.
void DefaultMQPushConsumer::pause() {
  if (m_pauseGate->pause()) {
    LOG_INFO("consumer:%s paused", getGroupName().c_str());
  }
}

void DefaultMQPushConsumer::resume() {
  // The pause ends as the parked work is handed over, so the pulls produced below are queued and
  // not parked again, unless pause() is called in between.
  PauseGate::Parked parked = m_pauseGate->resume();
  if (!parked.pulls.empty() || !parked.consumes.empty()) {
    LOG_INFO("consumer:%s resumed, %zu queues pulled again, %zu consume batches handed on", getGroupName().c_str(),
             parked.pulls.size(), parked.consumes.size());
  }
  for (PullRequest* request : parked.pulls) {
    // A queue dropped meanwhile stays so; one whose chain a rebalance restarted has it already.
    if (!request->isDroped() && request->addPullMsgEvent()) {
      producePullMsgTask(request);
    }
  }
  // Each posts its batch to the consume pool again: the listener never runs on this thread.
  for (std::function<void()>& again : parked.consumes) {
    again();
  }
}

bool DefaultMQPushConsumer::isPaused() const { return m_pauseGate->isPaused(); }

// Handles a pull that met a record it cannot decode: the messages before it are consumed, then the
// queue waits at the record and retries, or steps over it when skipping is enabled. With
// produceNext false it only sets the offset and removes the pull mark, without producing a pull
// itself.
void DefaultMQPushConsumer::stopAtUndecodable(PullRequest* request, PullResult& result, bool produceNext) {
  const MQMessageQueue& mq = request->m_messageQueue;
  // The queue's next offset is still where this pull began: one pull at a time per queue.
  const int64_t pulledFrom = request->getNextOffset();
  // The larger value keeps the queue from moving backwards. If a pull from 100 decodes 100 to 104
  // and stops at 105, at is 105; if the result carried 0 instead, at would stay 100.
  const int64_t at = std::max(result.nextBeginOffset, pulledFrom);
  // These messages come before the bad record, so they can be delivered now. As the next offset
  // then moves to at, the retry does not bring them a second time.
  if (!result.foundMessages.empty()) {
    request->putMessage(result.foundMessages);
    m_consumeService->submitConsumeRequest(request, result.foundMessages);
  }
  bool logDue = false;
  const PullStall stall = request->noteStall(PullStall::UNDECODABLE_RECORD, at, result.undecodableReason,
                                             UtilAll::currentTimeMillis(), &logDue);
  // The consumer's table is what the running information and the application read.
  m_queueStalls->record(mq, QueueStallReason::UNDECODABLE_RECORD, at, -1, stall.detail);
  // Skipping loses the record for this consumer, so it needs both the setting and enough failed
  // attempts at it. For a record at 105 the next pull starts at 106, and both stall entries are
  // cleared first so that a later bad record counts from the beginning.
  if (m_skipUndecodable && stall.attempts >= SKIP_UNDECODABLE_ATTEMPTS) {
    LOG_ERROR("skipped undecodable record of mq:%s at offset:%lld after %d attempts: %s", mq.toString().c_str(),
              static_cast<long long>(at), stall.attempts, stall.detail.c_str());
    request->clearStall();
    m_queueStalls->clear(mq, QueueStallReason::UNDECODABLE_RECORD);
    request->setNextOffset(at + 1);
    if (produceNext) {
      producePullMsgTask(request);
    } else {
      request->removePullMsgEvent();
    }
    return;
  }
  // Once a minute, not on every retry: the stall also shows in the running information.
  if (logDue) {
    LOG_ERROR("pulls of mq:%s stopped at undecodable record, offset:%lld, attempts:%d, since:%lld: %s",
              mq.toString().c_str(), static_cast<long long>(at), stall.attempts,
              static_cast<long long>(stall.since), stall.detail.c_str());
  }
  // The retry starts at the bad record itself and comes after a delay, so the broker is not asked
  // for the same bytes in a tight loop.
  request->setNextOffset(at);
  if (produceNext) {
    producePullMsgTaskLater(request, PULL_FAILURE_DELAY_MILLIS);
  } else {
    request->removePullMsgEvent();
  }
}

// Ends a stall once a pull gets past it. clearStall() returns what it removed, so the shared table
// and the log are touched only when there was a stall, not on each ordinary pull.
void DefaultMQPushConsumer::noteQueueMoved(PullRequest* request) {
  const PullStall ended = request->clearStall();
  if (ended.reason != PullStall::NONE) {
    m_queueStalls->clear(request->m_messageQueue, QueueStallReason::UNDECODABLE_RECORD);
    LOG_INFO("pulls of mq:%s go on: offset:%lld no longer stops them after %d attempts",
             request->m_messageQueue.toString().c_str(), static_cast<long long>(ended.offset), ended.attempts);
  }
}

// Gives each queue one callback, created at its first asynchronous pull and reused by later ones,
// which works because a queue has one pull out at a time. Returns null in synchronous mode. The
// map keeps the pointers until the destructor retires them.
AsyncPullCallback* DefaultMQPushConsumer::getAsyncPullCallBack(PullRequest* request, MQMessageQueue mq) {
  std::lock_guard<std::mutex> lock(m_asyncCallbackLock);
  if (!m_asyncPull || request == nullptr) {
    return nullptr;
  }
  // A reference into the map: operator[] adds a null entry for a new queue, and the assignment
  // below fills that same entry.
  AsyncPullCallback*& callback = m_asyncPullCallbacks[mq];
  if (callback == nullptr) {
    LOG_INFO("new pull callback for mq:%s", mq.toString().c_str());
    callback = new AsyncPullCallback(this, request, m_inFlightPulls);
  }
  return callback;
}

// Frees no callback, since an answer may still arrive for one; the destructor hands them to
// m_inFlightPulls for that. The close happens before the lock is taken, so waiting for completions
// does not hold up a thread that needs the callback map.
void DefaultMQPushConsumer::shutdownAsyncPullCallBack() {
  // Late completions stop using this consumer; the ones inside are waited for.
  m_inFlightPulls->close();
  std::lock_guard<std::mutex> lock(m_asyncCallbackLock);
  if (!m_asyncPull) {
    return;
  }
  for (auto& entry : m_asyncPullCallbacks) {
    if (entry.second == nullptr) {
      LOG_ERROR("could not find asyncPullCallback for:%s", entry.first.toString().c_str());
    }
  }
}

}  // namespace ostrevia
