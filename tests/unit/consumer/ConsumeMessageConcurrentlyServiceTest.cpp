// The concurrent consume service with a consumer whose broker calls are recorded (send back,
// offset updates) and a listener whose verdict and timing the test chooses.
#include "consumer/ConsumeMessageConcurrentlyService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "DefaultMQPushConsumer.h"
#include "Eventually.h"
#include "MQMessage.h"
#include "TempHome.h"
#include "Threads.h"
#include "c/CMessageExt.h"
#include "c/CPushConsumer.h"
#include "common/UtilAll.h"
#include "consumer/PullRequest.h"
#include "log/Logging.h"

namespace ostrevia {
namespace {

const std::string GROUP = "consume_group";

class RecordingConsumer : public DefaultMQPushConsumer {
 public:
  RecordingConsumer() : DefaultMQPushConsumer(GROUP) {}

  bool trySendMessageBack(MQMessageExt& msg, int delayLevel) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sentBack.push_back(msg.getQueueOffset());
    m_delayLevels.push_back(delayLevel);
    if (m_failingSendBacks > 0) {
      --m_failingSendBacks;
      return false;
    }
    return true;
  }
  void updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) override {
    (void)mq;
    if (m_beforeStore) m_beforeStore(offset);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offsets.push_back(offset);
  }
  // Runs on the storing thread before each offset is recorded (set before consuming starts).
  void beforeStore(std::function<void(int64_t)> hook) { m_beforeStore = std::move(hook); }

  // The next n send backs are refused, then they succeed again.
  void failSendBacks(int n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failingSendBacks = n;
  }
  std::vector<int64_t> sentBack() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentBack;
  }
  std::vector<int> delayLevels() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_delayLevels;
  }
  std::vector<int64_t> offsets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_offsets;
  }

 private:
  std::mutex m_mutex;
  std::vector<int64_t> m_sentBack;
  std::vector<int> m_delayLevels;
  std::vector<int64_t> m_offsets;
  int m_failingSendBacks = 0;
  std::function<void(int64_t)> m_beforeStore;
};

// Records every batch it sees; the verdict comes from a function of the batch.
class ScriptedListener : public MessageListenerConcurrently {
 public:
  using Script = std::function<ConsumeStatus(const std::vector<MQMessageExt>&)>;
  explicit ScriptedListener(Script script) : m_script(std::move(script)) {}

  // The batch is recorded before the script runs, so a call whose script throws still counts. The
  // inner braces release the mutex first: a script that waits at a gate would otherwise block
  // calls() and batches() as well as the other pool threads.
  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_batches.push_back(msgs);
    }
    return m_script(msgs);
  }
  std::vector<std::vector<MQMessageExt>> batches() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_batches;
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_batches.size();
  }

 private:
  Script m_script;
  std::mutex m_mutex;
  std::vector<std::vector<MQMessageExt>> m_batches;
};

// A gate the listener waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a gate opened before anyone waits and also spurious wakeups. Once open,
    // the gate stays open.
    m_cv.wait(lock, [this]() { return m_open; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
};

// Offsets are consecutive from first, so messages(10, 3) gives 10, 11 and 12, with ids "id-10" to
// "id-12".
std::vector<MQMessageExt> messages(int64_t first, int count, const std::string& topic = "T") {
  std::vector<MQMessageExt> msgs;
  for (int i = 0; i < count; ++i) {
    MQMessageExt msg;
    msg.setTopic(topic);
    msg.setQueueOffset(first + i);
    msg.setMsgId("id-" + std::to_string(first + i));
    msgs.push_back(msg);
  }
  return msgs;
}

std::vector<int64_t> offsetsOf(const std::vector<MQMessageExt>& msgs) {
  std::vector<int64_t> out;
  for (const MQMessageExt& msg : msgs) out.push_back(msg.getQueueOffset());
  return out;
}

class ConsumeMessageConcurrentlyServiceTest : public ::testing::Test {
 protected:
  // The logger reads HOME at its first line: set it before anything logs.
  static void SetUpTestSuite() { s_home.reset(new TempHome()); }
  static void TearDownTestSuite() { s_home.reset(); }

  // Lines of this process's first log file that contain the text (flushed at every line).
  static size_t logLinesWith(const std::string& text) {
    std::ifstream in(logAdapter::getLogInstance()->getLogDirectory() + std::to_string(::getpid()) +
                     "_ostrevia-cpp.log.0");
    size_t count = 0;
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) ++count;
    }
    return count;
  }

  ConsumeMessageConcurrentlyServiceTest() : m_request(GROUP) { m_request.m_messageQueue = MQMessageQueue("T", "b", 0); }

  // Caches the messages in the process queue, as a pull does, and submits them.
  void pulled(ConsumeMessageConcurrentlyService& service, std::vector<MQMessageExt> msgs) {
    // Caching comes before submitting, because a pool thread may finish the batch at once and the
    // expected commits depend on what is still cached.
    m_request.putMessage(msgs);
    service.submitConsumeRequest(&m_request, msgs);
  }

  static std::unique_ptr<TempHome> s_home;
  // The services get pointers to these two members. As part of the fixture they outlive any
  // service that a test body creates on its stack.
  RecordingConsumer m_consumer;
  PullRequest m_request;
};

std::unique_ptr<TempHome> ConsumeMessageConcurrentlyServiceTest::s_home;

// A pull's 5 messages are one listener call whatever the consumer's batch size; the verdict
// is for the whole batch.
TEST_F(ConsumeMessageConcurrentlyServiceTest, VerdictDecidesWhatIsSentBackByMessageModel) {
  struct Case {
    const char* name;
    MessageModel model;
    ConsumeStatus status;
    std::vector<int64_t> sentBack;
    size_t failLines;       // "consume fail" warnings, one per message sent back
    size_t broadcastLines;  // the broadcasting drop warning, once per batch
  };
  const std::vector<Case> cases = {
      {"clustering, reconsume later", CLUSTERING, RECONSUME_LATER, {0, 1, 2, 3, 4}, 5, 0},
      {"clustering, success", CLUSTERING, CONSUME_SUCCESS, {}, 0, 0},
      {"broadcasting, success", BROADCASTING, CONSUME_SUCCESS, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConsumer consumer;
    consumer.setMessageModel(c.model);
    consumer.setConsumeMessageBatchMaxSize(2);
    PullRequest request(GROUP);
    request.m_messageQueue = MQMessageQueue("T", "b", 0);
    ScriptedListener listener([&c](const std::vector<MQMessageExt>&) { return c.status; });
    ConsumeMessageConcurrentlyService service(&consumer, 2, &listener);
    const size_t failBefore = logLinesWith("consume fail, MQ is:");
    const size_t broadcastBefore = logLinesWith("BROADCASTING, the message consume failed, drop it:");
    std::vector<MQMessageExt> msgs = messages(0, 5);
    request.putMessage(msgs);
    service.submitConsumeRequest(&request, msgs);
    ASSERT_TRUE(test::eventually([&]() { return !consumer.offsets().empty(); }));
    service.shutdown();
    ASSERT_EQ(1u, listener.calls()) << "the whole pull in one call";
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3, 4}), offsetsOf(listener.batches()[0]));
    EXPECT_EQ(c.sentBack, consumer.sentBack());
    for (int level : consumer.delayLevels()) EXPECT_EQ(0, level);
    EXPECT_EQ(failBefore + c.failLines, logLinesWith("consume fail, MQ is:"));
    EXPECT_EQ(broadcastBefore + c.broadcastLines, logLinesWith("BROADCASTING, the message consume failed, drop it:"));
    // Acknowledged either way: the cache is empty and the offset is past the batch.
    EXPECT_EQ(std::vector<int64_t>{5}, consumer.offsets());
    EXPECT_EQ(0, request.getCacheMsgCount());
  }
}

// Broadcasting has no retry topic: a refused batch is consumed here again, its reconsume times
// counted and the offset held below it, and only given up once refused 17 times.
TEST_F(ConsumeMessageConcurrentlyServiceTest, BroadcastingBatchNotConsumedIsConsumedAgainLocallyUntilItsBound) {
  struct Case {
    const char* name;
    int refusals;         // the listener refuses the batch this many times, then takes it
    size_t calls;         // listener calls
    size_t dropLines;     // the broadcasting drop warning
  };
  const std::vector<Case> cases = {
      {"taken at the second call", 1, 2, 0},
      {"taken at the last call", 16, 17, 0},
      {"refused to the end", 1000, 17, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConsumer consumer;
    consumer.setMessageModel(BROADCASTING);
    PullRequest request(GROUP);
    request.m_messageQueue = MQMessageQueue("T", "b", 0);
    std::atomic<int> refused{0};
    ScriptedListener listener([&](const std::vector<MQMessageExt>&) {
      if (refused.load() < c.refusals) {
        ++refused;
        return RECONSUME_LATER;
      }
      return CONSUME_SUCCESS;
    });
    ConsumeMessageConcurrentlyService service(&consumer, 2, &listener);
    service.setConsumeAgainDelay(1);
    const size_t dropBefore = logLinesWith("BROADCASTING, the message consume failed, drop it:");
    std::vector<MQMessageExt> msgs = messages(0, 3);
    for (MQMessageExt& msg : msgs) msg.setReconsumeTimes(0);  // as first pulled
    request.putMessage(msgs);
    service.submitConsumeRequest(&request, msgs);
    ASSERT_TRUE(test::eventually([&]() { return !consumer.offsets().empty(); }));
    service.shutdown();
    ASSERT_EQ(c.calls, listener.calls());
    std::vector<std::vector<MQMessageExt>> batches = listener.batches();
    for (size_t i = 0; i < batches.size(); ++i) {
      EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), offsetsOf(batches[i]));
      for (const MQMessageExt& msg : batches[i]) EXPECT_EQ(static_cast<int>(i), msg.getReconsumeTimes());
    }
    EXPECT_TRUE(consumer.sentBack().empty());
    EXPECT_EQ(std::vector<int64_t>{3}, consumer.offsets()) << "committed once, past the batch";
    EXPECT_EQ(0, request.getCacheMsgCount());
    EXPECT_EQ(dropBefore + c.dropLines, logLinesWith("BROADCASTING, the message consume failed, drop it:"));
  }
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, ListenerRunsOnConsumeTPThreadsAndTheCreatorGetsTheProcessName) {
  std::mutex mutex;
  std::vector<std::string> names;
  ScriptedListener listener([&](const std::vector<MQMessageExt>&) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(test::currentThreadName());
    return CONSUME_SUCCESS;
  });
  test::ScopedThreadName creator("creator");
  ConsumeMessageConcurrentlyService service(&m_consumer, 2, &listener);
  EXPECT_EQ(UtilAll::getProcessName().substr(0, 15), test::currentThreadName());
  pulled(service, messages(0, 1));
  pulled(service, messages(1, 1));
  ASSERT_TRUE(test::eventually([&]() { return listener.calls() == 2; }));
  service.shutdown();
  EXPECT_EQ((std::vector<std::string>{"ConsumeTP", "ConsumeTP"}), names);
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, OffsetNeverPassesAnUnfinishedEarlierBatch) {
  Gate firstBatch;
  ScriptedListener listener([&firstBatch](const std::vector<MQMessageExt>& msgs) {
    if (msgs.front().getQueueOffset() == 0) firstBatch.wait();
    return CONSUME_SUCCESS;
  });
  ConsumeMessageConcurrentlyService service(&m_consumer, 2, &listener);
  // A failed assertion must not leave the pool waiting at the gate when the service is joined.
  struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.open(); }
  } openAtExit{firstBatch};
  pulled(service, messages(0, 32));
  pulled(service, messages(32, 32));

  // The second batch finishes first: the commit stays at the first batch's start.
  ASSERT_TRUE(test::eventually([&]() { return m_consumer.offsets().size() == 1; }));
  EXPECT_EQ(std::vector<int64_t>{0}, m_consumer.offsets());
  firstBatch.open();
  ASSERT_TRUE(test::eventually([&]() { return m_consumer.offsets().size() == 2; }));
  EXPECT_EQ((std::vector<int64_t>{0, 64}), m_consumer.offsets());
}

// Two threads finishing batches of one queue store their offsets in the order the removals
// freed them: the first batch's lower offset stored last would move the commit back, and a
// restart would consume the second batch again.
TEST_F(ConsumeMessageConcurrentlyServiceTest, OffsetsOfOneQueueAreStoredInTheOrderTheyWereFreed) {
  Gate secondBatch;
  ScriptedListener listener([&secondBatch](const std::vector<MQMessageExt>& msgs) {
    if (msgs.front().getQueueOffset() == 32) secondBatch.wait();
    return CONSUME_SUCCESS;
  });
  // The first batch frees offset 32 and is slow to store it; the second batch finishes then.
  m_consumer.beforeStore([this, &secondBatch](int64_t offset) {
    if (offset != 32) return;
    secondBatch.open();
    test::eventually([this]() { return !m_consumer.offsets().empty(); }, std::chrono::milliseconds(300));
  });
  ConsumeMessageConcurrentlyService service(&m_consumer, 2, &listener);
  struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.open(); }
  } openAtExit{secondBatch};
  pulled(service, messages(0, 32));
  pulled(service, messages(32, 32));

  ASSERT_TRUE(test::eventually([&]() { return m_consumer.offsets().size() == 2; }));
  EXPECT_EQ((std::vector<int64_t>{32, 64}), m_consumer.offsets());
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, FailedSendBackKeepsTheMessageAndConsumesItAgain) {
  m_consumer.failSendBacks(1);  // the broker refuses the first message's send back only
  std::atomic<int> calls{0};
  ScriptedListener listener([&calls](const std::vector<MQMessageExt>&) {
    return calls++ == 0 ? RECONSUME_LATER : CONSUME_SUCCESS;
  });
  ConsumeMessageConcurrentlyService service(&m_consumer, 1, &listener);
  service.setConsumeAgainDelay(20);
  pulled(service, messages(10, 3));

  ASSERT_TRUE(test::eventually([&]() { return listener.calls() == 2 && m_consumer.offsets().size() == 2; }));
  std::vector<std::vector<MQMessageExt>> batches = listener.batches();
  EXPECT_EQ((std::vector<int64_t>{10, 11, 12}), offsetsOf(batches[0]));
  // Only the message the broker did not take back comes again.
  EXPECT_EQ(std::vector<int64_t>{10}, offsetsOf(batches[1]));
  EXPECT_EQ((std::vector<int64_t>{10, 11, 12}), m_consumer.sentBack());
  // First the commit stays below the kept message, then it passes the whole batch.
  EXPECT_EQ((std::vector<int64_t>{10, 13}), m_consumer.offsets());
  EXPECT_EQ(0, m_request.getCacheMsgCount());
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, ListenerThatThrowsCountsAsReconsumeLater) {
  // The return type has to be written out. A body that only throws would be deduced as void, which
  // does not convert to Script.
  ScriptedListener listener([](const std::vector<MQMessageExt>&) -> ConsumeStatus {
    throw std::runtime_error("listener failure");
  });
  ConsumeMessageConcurrentlyService service(&m_consumer, 1, &listener);
  pulled(service, messages(0, 1));
  ASSERT_TRUE(test::eventually([&]() { return !m_consumer.offsets().empty(); }));
  EXPECT_EQ(std::vector<int64_t>{0}, m_consumer.sentBack());
  // The pool thread survived: the next batch is consumed too.
  pulled(service, messages(1, 1));
  EXPECT_TRUE(test::eventually([&]() { return listener.calls() == 2; }));
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, EachPullIsOneListenerCallWhateverTheBatchSize) {
  for (int batchMaxSize : {1, 2, 32}) {
    SCOPED_TRACE(batchMaxSize);
    RecordingConsumer consumer;
    consumer.setConsumeMessageBatchMaxSize(batchMaxSize);
    PullRequest request(GROUP);
    request.m_messageQueue = MQMessageQueue("T", "b", 0);
    ScriptedListener listener([](const std::vector<MQMessageExt>&) { return CONSUME_SUCCESS; });
    ConsumeMessageConcurrentlyService service(&consumer, 2, &listener);
    std::vector<MQMessageExt> first = messages(0, 5);
    std::vector<MQMessageExt> second = messages(5, 32);
    request.putMessage(first);
    service.submitConsumeRequest(&request, first);
    request.putMessage(second);
    service.submitConsumeRequest(&request, second);
    ASSERT_TRUE(test::eventually([&]() { return request.getCacheMsgCount() == 0; }));
    service.shutdown();
    std::vector<size_t> sizes;
    for (const auto& batch : listener.batches()) sizes.push_back(batch.size());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ((std::vector<size_t>{5, 32}), sizes);
    std::vector<int64_t> offsets = consumer.offsets();
    EXPECT_EQ(37, *std::max_element(offsets.begin(), offsets.end()));
  }
}

// What the C callback of the bridge below was handed, and the offset it refuses (-1: none).
std::vector<int64_t> s_bridgeSeen;
int64_t s_bridgeRefuses = -1;
std::atomic<int> s_bridgeInside{0};
std::atomic<int> s_bridgeOverlaps{0};

int bridgeCallback(CPushConsumer*, CMessageExt* msg) {
  if (++s_bridgeInside > 1) ++s_bridgeOverlaps;
  const int64_t offset = GetMessageQueueOffset(msg);
  s_bridgeSeen.push_back(offset);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  --s_bridgeInside;
  return offset == s_bridgeRefuses ? E_RECONSUME_LATER : E_CONSUME_SUCCESS;
}

// The C interface's bridge as the listener: its callback gets the messages of a batch one at a
// time, in order; the first one it refuses ends the batch (the later ones never reach it), and
// the whole batch is sent back.
TEST_F(ConsumeMessageConcurrentlyServiceTest, CBridgeHandsOverOneMessageAtATimeAndARefusalSendsTheBatchBackWhole) {
  struct Case {
    int64_t refuses;
    std::vector<int64_t> seen;
    std::vector<int64_t> sentBack;
  };
  const std::vector<Case> cases = {
      {-1, {0, 1, 2, 3, 4}, {}},
      {0, {0}, {0, 1, 2, 3, 4}},
      {2, {0, 1, 2}, {0, 1, 2, 3, 4}},
      {4, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("refuses " + std::to_string(c.refuses));
    RecordingConsumer consumer;
    CPushConsumer* handle = reinterpret_cast<CPushConsumer*>(static_cast<DefaultMQPushConsumer*>(&consumer));
    ASSERT_EQ(0, RegisterMessageCallback(handle, bridgeCallback));
    s_bridgeSeen.clear();
    s_bridgeRefuses = c.refuses;
    PullRequest request(GROUP);
    request.m_messageQueue = MQMessageQueue("T", "b", 0);
    {
      ConsumeMessageConcurrentlyService service(&consumer, 4, consumer.getMessageListener());
      std::vector<MQMessageExt> msgs = messages(0, 5);
      request.putMessage(msgs);
      service.submitConsumeRequest(&request, msgs);
      ASSERT_TRUE(test::eventually([&]() { return !consumer.offsets().empty(); }));
      service.shutdown();
    }
    EXPECT_EQ(c.seen, s_bridgeSeen);
    EXPECT_EQ(0, s_bridgeOverlaps.load());
    EXPECT_EQ(c.sentBack, consumer.sentBack());
    EXPECT_EQ(std::vector<int64_t>{5}, consumer.offsets());
    EXPECT_EQ(0, UnregisterMessageCallback(handle));
  }
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, RetryTopicMessagesReachTheListenerUnderTheirOriginalTopic) {
  const std::string retryTopic = "%RETRY%" + GROUP;
  std::vector<MQMessageExt> msgs = messages(0, 3, retryTopic);
  msgs[0].setProperty(MQMessage::PROPERTY_RETRY_TOPIC, "Orders");
  msgs[2].setTopic("Other");
  msgs[2].setProperty(MQMessage::PROPERTY_RETRY_TOPIC, "Orders");  // not from the retry topic
  ScriptedListener listener([](const std::vector<MQMessageExt>&) { return CONSUME_SUCCESS; });
  ConsumeMessageConcurrentlyService service(&m_consumer, 1, &listener);
  pulled(service, msgs);
  ASSERT_TRUE(test::eventually([&]() { return listener.calls() == 1; }));
  std::vector<MQMessageExt> seen = listener.batches()[0];
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("Orders", seen[0].getTopic());
  EXPECT_EQ(retryTopic, seen[1].getTopic());  // no original topic recorded
  EXPECT_EQ("Other", seen[2].getTopic());
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, DroppedQueueNeverReachesTheListener) {
  ScriptedListener listener([](const std::vector<MQMessageExt>&) { return CONSUME_SUCCESS; });
  ConsumeMessageConcurrentlyService service(&m_consumer, 1, &listener);
  std::vector<MQMessageExt> msgs = messages(0, 4);
  m_request.putMessage(msgs);
  // Dropped after caching but before submitting, so the request is already dropped when a pool
  // thread first sees it. The messages must still leave the cache, though neither a listener call
  // nor a commit may happen.
  m_request.setDroped(true);
  service.submitConsumeRequest(&m_request, msgs);
  ASSERT_TRUE(test::eventually([&]() { return m_request.getCacheMsgCount() == 0; }));
  service.shutdown();
  EXPECT_EQ(0u, listener.calls());
  EXPECT_TRUE(m_consumer.offsets().empty());
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, NothingQueuedIsDeliveredAfterShutdown) {
  Gate gate;
  std::atomic<bool> inListener{false};
  ScriptedListener listener([&](const std::vector<MQMessageExt>&) {
    inListener = true;
    gate.wait();
    return CONSUME_SUCCESS;
  });
  ConsumeMessageConcurrentlyService service(&m_consumer, 1, &listener);
  pulled(service, messages(0, 1));
  // Once the flag is set, the only pool thread is known to be inside the listener, so the next two
  // batches must queue behind it.
  ASSERT_TRUE(test::eventually([&]() { return inListener.load(); }));
  pulled(service, messages(1, 1));
  pulled(service, messages(2, 1));
  // The gate has to be opened from another thread, because shutdown() blocks this one until the
  // running batch ends. The pause makes it likely that shutdown has begun before the batch is let
  // go.
  std::thread opener([&gate]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.open();
  });
  service.shutdown();  // waits for the running batch only
  opener.join();
  EXPECT_EQ(1u, listener.calls());
  // Message 0 is done while 1 and 2 were never delivered, so the commit stops at 1, the lowest
  // offset still cached.
  EXPECT_EQ(std::vector<int64_t>{1}, m_consumer.offsets());
}

}  // namespace
}  // namespace ostrevia
