// The concurrent consume service with a consumer whose broker calls are recorded (send back,
// offset updates) and a listener whose verdict and timing the test chooses.
#include "consumer/ConsumeMessageConcurrentlyService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQPushConsumer.h"
#include "Eventually.h"
#include "MQMessage.h"
#include "consumer/PullRequest.h"

namespace ostrevia {
namespace {

const std::string GROUP = "consume_group";

// Stands in for the broker side of a consumer. Pool threads write the records while the test
// thread reads them, so both sides take m_mutex and the getters return copies.
class RecordingConsumer : public DefaultMQPushConsumer {
 public:
  RecordingConsumer() : DefaultMQPushConsumer(GROUP) {}

  // The attempt is recorded before it is accepted or refused, so sentBack() lists refused messages
  // too. After failSendBacks(1), sending back 10, 11 and 12 records all three and returns false,
  // true, true.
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
  // The queue is ignored and all offsets go into one list, which stays readable because each test
  // gives its consumer a single queue.
  void updateConsumeOffset(const MQMessageQueue& mq, int64_t offset) override {
    (void)mq;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_offsets.push_back(offset);
  }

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
  ConsumeMessageConcurrentlyServiceTest() : m_request(GROUP) { m_request.m_messageQueue = MQMessageQueue("T", "b", 0); }

  // Caches the messages in the process queue, as a pull does, and submits them.
  void pulled(ConsumeMessageConcurrentlyService& service, std::vector<MQMessageExt> msgs) {
    // Caching comes before submitting, because a pool thread may finish the batch at once and the
    // expected commits depend on what is still cached.
    m_request.putMessage(msgs);
    service.submitConsumeRequest(&m_request, msgs);
  }

  // The services get pointers to these two members. As part of the fixture they outlive any
  // service that a test body creates on its stack.
  RecordingConsumer m_consumer;
  PullRequest m_request;
};

TEST_F(ConsumeMessageConcurrentlyServiceTest, VerdictDecidesWhatIsSentBackByMessageModel) {
  struct Case {
    const char* name;
    MessageModel model;
    ConsumeStatus status;
    std::vector<int64_t> sentBack;
  };
  const std::vector<Case> cases = {
      {"clustering, reconsume later", CLUSTERING, RECONSUME_LATER, {0, 1, 2, 3, 4}},
      {"broadcasting, reconsume later", BROADCASTING, RECONSUME_LATER, {}},
      {"clustering, success", CLUSTERING, CONSUME_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new consumer, request and listener for each case keep the records of one model out of the
    // next.
    RecordingConsumer consumer;
    consumer.setMessageModel(c.model);
    // Larger than the five messages, so they arrive in one listener call and there is exactly one
    // commit to compare.
    consumer.setConsumeMessageBatchMaxSize(32);
    PullRequest request(GROUP);
    request.m_messageQueue = MQMessageQueue("T", "b", 0);
    ScriptedListener listener([&c](const std::vector<MQMessageExt>&) { return c.status; });
    ConsumeMessageConcurrentlyService service(&consumer, 2, &listener);
    std::vector<MQMessageExt> msgs = messages(0, 5);
    request.putMessage(msgs);
    service.submitConsumeRequest(&request, msgs);
    // The offset update is awaited, not the listener call, since it can only follow once the
    // verdict is known.
    ASSERT_TRUE(test::eventually([&]() { return !consumer.offsets().empty(); }));
    service.shutdown();
    EXPECT_EQ(1u, listener.calls());
    EXPECT_EQ(c.sentBack, consumer.sentBack());
    for (int level : consumer.delayLevels()) EXPECT_EQ(0, level);
    // Acknowledged either way: the cache is empty and the offset is past the batch.
    EXPECT_EQ(std::vector<int64_t>{5}, consumer.offsets());
    EXPECT_EQ(0, request.getCacheMsgCount());
  }
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, OffsetNeverPassesAnUnfinishedEarlierBatch) {
  m_consumer.setConsumeMessageBatchMaxSize(32);
  Gate firstBatch;
  // Two pool threads are needed here: one is held in the batch that starts at 0 while the other is
  // free to finish 32 to 63.
  ScriptedListener listener([&firstBatch](const std::vector<MQMessageExt>& msgs) {
    if (msgs.front().getQueueOffset() == 0) firstBatch.wait();
    return CONSUME_SUCCESS;
  });
  ConsumeMessageConcurrentlyService service(&m_consumer, 2, &listener);
  pulled(service, messages(0, 32));
  pulled(service, messages(32, 32));

  // The second batch finishes first: the commit stays at the first batch's start.
  ASSERT_TRUE(test::eventually([&]() { return m_consumer.offsets().size() == 1; }));
  // Offset 0 is still cached, so it is the lowest offset that may be committed although 32 to 63
  // are done.
  EXPECT_EQ(std::vector<int64_t>{0}, m_consumer.offsets());
  firstBatch.open();
  ASSERT_TRUE(test::eventually([&]() { return m_consumer.offsets().size() == 2; }));
  // With the first batch finished nothing is left in the cache, and the commit jumps to one past
  // the highest offset, 63 + 1 = 64.
  EXPECT_EQ((std::vector<int64_t>{0, 64}), m_consumer.offsets());
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, FailedSendBackKeepsTheMessageAndConsumesItAgain) {
  m_consumer.setConsumeMessageBatchMaxSize(32);
  m_consumer.failSendBacks(1);  // the broker refuses the first message's send back only
  std::atomic<int> calls{0};
  ScriptedListener listener([&calls](const std::vector<MQMessageExt>&) {
    // Only the first call asks for a retry, so the message that comes again is accepted and the
    // test ends.
    return calls++ == 0 ? RECONSUME_LATER : CONSUME_SUCCESS;
  });
  ConsumeMessageConcurrentlyService service(&m_consumer, 1, &listener);
  // Keeps the second delivery well within the time the test is willing to wait.
  service.setConsumeAgainDelay(20);
  pulled(service, messages(10, 3));

  // Both conditions are needed: the second listener call is counted before its verdict is handled,
  // so its commit may not be there yet.
  ASSERT_TRUE(test::eventually([&]() { return listener.calls() == 2 && m_consumer.offsets().size() == 2; }));
  std::vector<std::vector<MQMessageExt>> batches = listener.batches();
  EXPECT_EQ((std::vector<int64_t>{10, 11, 12}), offsetsOf(batches[0]));
  // Only the message the broker did not take back comes again.
  EXPECT_EQ(std::vector<int64_t>{10}, offsetsOf(batches[1]));
  // Three entries and not four, as the second delivery succeeds and needs no send back.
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

TEST_F(ConsumeMessageConcurrentlyServiceTest, BatchesAreCutAtTheConsumersBatchSize) {
  struct Case {
    int batchMaxSize;
    std::vector<size_t> sizes;
  };
  // Five messages cut at 2 give 2, 2 and a last batch of 1, while a limit of 32 leaves them in one
  // piece.
  const std::vector<Case> cases = {{1, {1, 1, 1, 1, 1}}, {2, {2, 2, 1}}, {32, {5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batchMaxSize);
    RecordingConsumer consumer;
    consumer.setConsumeMessageBatchMaxSize(c.batchMaxSize);
    PullRequest request(GROUP);
    request.m_messageQueue = MQMessageQueue("T", "b", 0);
    ScriptedListener listener([](const std::vector<MQMessageExt>&) { return CONSUME_SUCCESS; });
    // A single pool thread makes the order of the batches predictable, which the comparison of
    // sizes relies on.
    ConsumeMessageConcurrentlyService service(&consumer, 1, &listener);
    std::vector<MQMessageExt> msgs = messages(0, 5);
    request.putMessage(msgs);
    service.submitConsumeRequest(&request, msgs);
    ASSERT_TRUE(test::eventually([&]() { return request.getCacheMsgCount() == 0; }));
    // Shutdown waits for a running batch, so the last offset update is recorded before the lists
    // are read.
    service.shutdown();
    std::vector<size_t> sizes;
    std::vector<int64_t> seen;
    for (const auto& batch : listener.batches()) {
      sizes.push_back(batch.size());
      for (int64_t offset : offsetsOf(batch)) seen.push_back(offset);
    }
    EXPECT_EQ(c.sizes, sizes);
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3, 4}), seen);  // one pool thread: in order
    EXPECT_EQ(5, consumer.offsets().back());
  }
}

TEST_F(ConsumeMessageConcurrentlyServiceTest, RetryTopicMessagesReachTheListenerUnderTheirOriginalTopic) {
  const std::string retryTopic = "%RETRY%" + GROUP;
  std::vector<MQMessageExt> msgs = messages(0, 3, retryTopic);
  // Three variants go in together: a retry topic message with its original topic recorded, one
  // without that property, and one that has the property but came from another topic. Only the
  // first may be renamed.
  msgs[0].setProperty(MQMessage::PROPERTY_RETRY_TOPIC, "Orders");
  msgs[2].setTopic("Other");
  msgs[2].setProperty(MQMessage::PROPERTY_RETRY_TOPIC, "Orders");  // not from the retry topic
  m_consumer.setConsumeMessageBatchMaxSize(32);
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
