// The push consumer against the in-process local cluster: delivery, tag filtering, both pull
// modes, long polling, flow control, broker faults and the lifecycle.
#include <glob.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ConsumerFixture.h"
#include "ExceptionText.h"
#include "MQClientException.h"
#include "MQClientManager.h"
#include "consumer/OffsetStore.h"
#include "consumer/PullRequest.h"
#include "consumer/Rebalance.h"

namespace ostrevia {
namespace test {
namespace {

using localbroker::Fault;

// With a single queue the offsets and the number of cached messages are exact, since no message
// can land elsewhere.
class PushConsumerTest : public ConsumerFixture {
 protected:
  // Creates a topic with one queue on broker-a and makes it the fixture's topic.
  std::string useSingleQueueTopic(const std::string& prefix) { return useTopicOn(prefix, 1, "broker-a"); }
};

TEST_F(PushConsumerTest, ReceivesWhatAProducerSendsInBothPullModes) {
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "asynchronous pulls" : "synchronous pulls");
    // Each pass starts a cluster, so the synchronous pass does not depend on messages or offsets
    // left by the asynchronous one.
    startCluster(LocalClusterOptions());
    RecordingListener& listener = newListener();
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
    // Set before start, so that the first pulls already use the mode under test.
    consumer->setAsyncPull(async);
    consumer->start();
    DefaultMQProducer* producer = newProducer(uniqueName("producer"));
    producer->start();
    std::set<std::string> sent = sendBodies(producer, "m", 20, "TagA");

    ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), sent); }));
    // Goes through everything the listener saw, to check that topic, tags and key survive the way
    // from the producer through the broker.
    for (const Seen& seen : listener.seen()) {
      EXPECT_EQ(topic, seen.topic);
      EXPECT_EQ("TagA", seen.tags);
      EXPECT_FALSE(seen.key.empty());
    }
    // Two brokers with four queues each; the only consumer of the group owns them all.
    EXPECT_EQ(8u, owned(consumer).size());
  }
}

TEST_F(PushConsumerTest, OnlySubscribedTagsReachTheListener) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"), "A || B");
  consumer->start();
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  // The order of the sends matters: the wanted B messages go last, after the C and the untagged
  // ones. Once they have arrived, an unwanted message let through would be among those seen.
  std::set<std::string> wanted = sendBodies(producer, "a", 5, "A");
  sendBodies(producer, "c", 5, "C");
  sendBodies(producer, "u", 5, "");
  std::set<std::string> b = sendBodies(producer, "b", 5, "B");
  wanted.insert(b.begin(), b.end());

  ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), wanted); }));
  // The last messages sent were wanted ones, so everything before them has been judged.
  for (const Seen& seen : listener.seen()) {
    EXPECT_TRUE(seen.tags == "A" || seen.tags == "B") << seen.body << " tagged " << seen.tags;
  }
}

TEST_F(PushConsumerTest, APullIsHeldByTheBrokerUntilASendArrives) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->start();
  // All eight queues must be owned, and their first pulls sent, before counting starts; otherwise
  // those first pulls would look like polling.
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  size_t before = pullRequests();
  // Eight queues that polled would add far more than the one request allowed below, which leaves
  // room for a straggler.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Idle queues do not poll: each has its one pull held at the broker.
  EXPECT_LE(pullRequests() - before, 1u);

  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "late", 1);
  // Far sooner than the 15 s a held pull would otherwise last.
  EXPECT_TRUE(eventually([&]() { return containsAll(listener.bodies(), sent); }, std::chrono::milliseconds(8000)));
}

TEST_F(PushConsumerTest, QueueIsPulledUpToTheCacheLimitAndWaitsAboveIt) {
  const std::string single = useSingleQueueTopic("Single");
  const MQMessageQueue mq(single, "broker-a", 0);

  struct Case {
    int cached;
    bool pulledAgain;
  };
  // The limit is checked before a pull and only exceeded above 1000: with 1000 cached another pull
  // goes out, with 1001 it waits. The cache can reach 1001 because the check decides whether a
  // pull starts, not how much it brings.
  for (const Case& c : std::vector<Case>{{1000, true}, {1001, false}}) {
    SCOPED_TRACE(std::to_string(c.cached) + " cached");
    // Consume offsets are kept per group, so a new group frees the case from those of the case
    // before.
    group = uniqueName("Group");
    RecordingListener& listener = newListener();
    listener.setOpen(false);  // nothing is consumed, so everything pulled stays cached
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
    consumer->setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
    // One thread and batches of one leave a single message in the closed listener and the rest
    // waiting. The message in the listener still counts as cached until it is consumed.
    consumer->setConsumeThreadCount(1);
    consumer->setConsumeMessageBatchMaxSize(1);
    // The topic keeps the messages of the earlier case: base is 0 at first and 1001 in the second
    // case, after 1000 and one more.
    int64_t base = cluster->broker("broker-a").maxOffset(single, 0);
    for (int i = 0; i < c.cached; ++i) cluster->broker("broker-a").putMessage(single, 0, "x");
    // Stored before start, so the new group begins at base and caches exactly this case's
    // messages, not the older ones.
    cluster->broker("broker-a").setConsumerOffset(group, single, 0, base);
    consumer->start();
    // The queue has no pull request until the rebalance assigns it; that counts as nothing cached.
    auto cachedNow = [&]() {
      PullRequest* request = consumer->getRebalance()->getPullRequest(mq);
      return request == nullptr ? 0 : request->getCacheMsgCount();
    };
    ASSERT_TRUE(eventually([&]() { return cachedNow() == c.cached; }));

    cluster->broker("broker-a").putMessage(single, 0, "one more");
    if (c.pulledAgain) {
      EXPECT_TRUE(eventually([&]() { return cachedNow() == c.cached + 1; }));
    } else {
      // That something does not happen can only be shown by waiting: long enough for a pull to
      // have brought the extra message.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_EQ(c.cached, cachedNow());
    }
    // Once the listener consumes, the cache falls below the limit and the message that waited must
    // arrive too: 1002 in the second case.
    listener.setOpen(true);
    EXPECT_TRUE(eventually([&]() { return listener.count() >= static_cast<size_t>(c.cached + 1); },
                           std::chrono::milliseconds(30000)));
    // Ends this consumer before the next case changes the group and adds to the queue.
    consumers.clear();
  }
}

// The same flow control by the bytes of the cached bodies, per queue and for the consumer.
TEST_F(PushConsumerTest, QueueIsPulledUpToTheByteBoundsAndWaitsAboveThem) {
  const std::string single = useSingleQueueTopic("Bytes");
  const MQMessageQueue mq(single, "broker-a", 0);
  const std::string body(1000, 'x');
  // 2 to the power of 40, far above the 11000 bytes used here, so only the other bound can hold a
  // pull back.
  const int64_t unbounded = 1LL << 40;
  struct Case {
    const char* name;
    int64_t perQueue;
    int64_t perConsumer;
    bool pulledAgain;
  };
  // Ten bodies of 1000 bytes are cached.
  const std::vector<Case> cases = {
      {"at the queue's bound", 10000, unbounded, true},
      {"above the queue's bound", 9999, unbounded, false},
      {"at the consumer's bound", unbounded, 10000, true},
      {"above the consumer's bound", unbounded, 9999, false},
  };
  // Ten bodies of 1000 bytes make 10000. A bound of 10000 is reached but not exceeded, so an
  // eleventh body is pulled; 9999 is exceeded and the queue waits. The same pair is run for the
  // queue's bound and for the consumer's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    group = uniqueName("Group");
    RecordingListener& listener = newListener();
    listener.setOpen(false);  // nothing is consumed, so everything pulled stays cached
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
    consumer->setConsumeThreadCount(1);
    consumer->setConsumeMessageBatchMaxSize(1);
    consumer->setMaxCacheBytesPerQueue(c.perQueue);
    consumer->setMaxCacheBytes(c.perConsumer);
    // Each case leaves eleven messages behind, so base is 0, 11, 22 and 33 in turn.
    int64_t base = cluster->broker("broker-a").maxOffset(single, 0);
    for (int i = 0; i < 10; ++i) cluster->broker("broker-a").putMessage(single, 0, body);
    cluster->broker("broker-a").setConsumerOffset(group, single, 0, base);
    consumer->start();
    auto cachedNow = [&]() {
      PullRequest* request = consumer->getRebalance()->getPullRequest(mq);
      return request == nullptr ? 0 : request->getCacheMsgCount();
    };
    // Ten are reached even with a bound of 9999: nine bodies are 9000 bytes, still under it, so a
    // further pull may start.
    ASSERT_TRUE(eventually([&]() { return cachedNow() == 10; }));
    // Only the bodies count: ten times 1000, with nothing added for topic or properties.
    EXPECT_EQ(10000, consumer->getCachedBytes());

    cluster->broker("broker-a").putMessage(single, 0, body);
    if (c.pulledAgain) {
      EXPECT_TRUE(eventually([&]() { return cachedNow() == 11; }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      EXPECT_EQ(10, cachedNow());
    }
    listener.setOpen(true);
    EXPECT_TRUE(eventually([&]() { return listener.count() >= 11u; }, std::chrono::milliseconds(30000)))
        << "pulls go on once the listener has consumed";
    // What was added on caching must be taken off in full on consuming; a remainder would go on
    // counting against the bounds.
    EXPECT_TRUE(eventually([&]() { return consumer->getCachedBytes() == 0; }));
    consumers.clear();
  }
}

TEST_F(PushConsumerTest, AQueueWaitsWhileAnotherFillsTheConsumersByteBound) {
  // Queue 0 is filled to break the consumer's bound, while queue 1 holds next to nothing itself
  // and has to wait all the same.
  useTopicOn("Shared", 2, "broker-a");
  const MQMessageQueue full(topic, "broker-a", 0);
  const MQMessageQueue other(topic, "broker-a", 1);
  const std::string body(1000, 'x');
  for (int i = 0; i < 10; ++i) cluster->broker("broker-a").putMessage(topic, 0, body);

  RecordingListener& listener = newListener();
  listener.setOpen(false);
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
  // One byte less than the ten bodies in queue 0, so the consumer is over its bound once they are
  // cached.
  consumer->setMaxCacheBytes(9999);
  consumer->start();
  auto cached = [&](const MQMessageQueue& mq) {
    PullRequest* request = consumer->getRebalance()->getPullRequest(mq);
    return request == nullptr ? 0 : request->getCacheMsgCount();
  };
  ASSERT_TRUE(eventually([&]() { return cached(full) == 10; }));

  // A pull of the other queue that the broker already held may still bring the first message;
  // none goes out after that while the consumer is over its bound.
  cluster->broker("broker-a").putMessage(topic, 1, body);
  // The result is ignored on purpose, since zero or one message is right here. The wait only gives
  // a held pull time to come back before the second message is put.
  eventually([&]() { return cached(other) == 1; }, std::chrono::milliseconds(2000));
  cluster->broker("broker-a").putMessage(topic, 1, body);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_LE(cached(other), 1);
  // Ten bodies of queue 0 and at most one of queue 1: 10000 and 1000 bytes.
  EXPECT_LE(consumer->getCachedBytes(), 11000);

  listener.setOpen(true);
  // Ten from queue 0 and two from queue 1; the waiting queue must be pulled again once the bytes
  // are released.
  EXPECT_TRUE(eventually([&]() { return listener.count() >= 12u; }, std::chrono::milliseconds(30000)));
}

TEST_F(PushConsumerTest, QueueWithNothingWantedMovesItsOffsetPastWhatItSkipped) {
  const std::string single = useSingleQueueTopic("Skipped");
  const MQMessageQueue mq(single, "broker-a", 0);
  // The octal escapes end after three digits, so the B stays a letter. Written as \x01B it would
  // be read as part of the hexadecimal number.
  for (int i = 0; i < 30; ++i) cluster->broker("broker-a").putMessage(single, 0, "unwanted", "TAGS\001B\002");

  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"), "A");
  consumer->setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
  consumer->start();
  // Nothing is cached, so the offset follows the broker's next begin offset.
  EXPECT_TRUE(eventually([&]() {
    // READ_MEMORY looks at the consumer's own value, which moves before the broker is told.
    // Offsets 0 to 29 were skipped, so it becomes 30.
    return consumer->getOffsetStore()->readOffset(mq, READ_MEMORY, consumer->getSessionCredentials()) == 30;
  }));
  // The shutdown writes the offsets out, so the broker's value can be checked right after it
  // without waiting for a periodic write.
  consumer->shutdown();
  EXPECT_EQ(30, cluster->broker("broker-a").consumerOffset(group, single, 0).value_or(-1));
  EXPECT_EQ(0u, listener.count());
}

TEST_F(PushConsumerTest, BrokerFaultsOnPullsNeverStopTheQueue) {
  struct Case {
    const char* name;
    Fault fault;
    std::chrono::milliseconds bound;
  };
  // A closed connection leaves its pulls unanswered: they come back through the 30 s
  // time-out of asynchronous pulls.
  const std::vector<Case> cases = {
      {"error code", Fault::errorCode(1, "injected pull failure").times(6), std::chrono::milliseconds(20000)},
      {"unknown code", Fault::errorCode(777, "what is this").times(6), std::chrono::milliseconds(20000)},
      {"closed connection", Fault::closeConnection().times(2), std::chrono::milliseconds(60000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts a cluster, so the fault hits counted at the end belong to this case alone.
    startCluster(LocalClusterOptions());
    RecordingListener& listener = newListener();
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
    // Queues that could not be started at once must still begin before the first send.
    consumer->setConsumeFromWhere(CONSUME_FROM_FIRST_OFFSET);
    // Set before start so that the very first pulls meet the fault. Only broker-a has it; the
    // queues of broker-b are pulled normally.
    cluster->broker("broker-a").faults().set(PULL_MESSAGE, c.fault);
    consumer->start();
    DefaultMQProducer* producer = newProducer(uniqueName("producer"));
    producer->start();
    std::set<std::string> sent = sendBodies(producer, "f", 16);
    // All sixteen bodies are required, so queues on the faulty broker must have recovered. The
    // bound of 60 s for closed connections leaves room for two time-outs of 30 s.
    EXPECT_TRUE(eventuallyNudged(consumer, [&]() { return containsAll(listener.bodies(), sent); }, c.bound));
    // Without a hit the delivery would prove nothing about faults.
    EXPECT_GT(cluster->broker("broker-a").faults().hits(PULL_MESSAGE), 0u);
  }
}

TEST_F(PushConsumerTest, OffsetBeyondTheQueueContinuesWhereTheBrokerSays) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  // The queues are empty, so 5000 lies beyond every end. It is stored before start, so that the
  // consumer begins with it.
  for (const char* broker : {"broker-a", "broker-b"}) {
    for (int q = 0; q < 4; ++q) cluster->broker(broker).setConsumerOffset(group, topic, q, 5000);
  }
  consumer->start();
  ASSERT_TRUE(eventually([&]() { return owned(consumer).size() == 8; }));
  // Every queue moved back to where the broker said (its end) before anything is sent.
  ASSERT_TRUE(eventually([&]() {
    for (const MQMessageQueue& mq : owned(consumer)) {
      // The end of an empty queue is 0. A queue corrected only after a send would go on at the new
      // end and miss that message.
      if (consumer->getRebalance()->getPullRequest(mq)->getNextOffset() != 0) return false;
    }
    return true;
  }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "o", 8);
  EXPECT_TRUE(eventually([&]() { return containsAll(listener.bodies(), sent); }, std::chrono::milliseconds(20000)));
}

TEST_F(PushConsumerTest, AConsumerAndAProducerShareOneClientFactory) {
  const std::string instance = uniqueName("shared");
  RecordingListener& listener = newListener();
  // The same instance name gives both clients the same client id, and the factory is looked up by
  // that id.
  DefaultMQPushConsumer* consumer = newConsumer(&listener, instance);
  DefaultMQProducer* producer = newProducer(instance);
  producer->start();
  consumer->start();
  ASSERT_EQ(producer->getMQClientId(), consumer->getMQClientId());
  // Copied because the id is still needed after both the consumer and the producer are gone.
  const std::string instanceClientId = consumer->getMQClientId();
  // One hold for the consumer and one for the producer.
  EXPECT_EQ(2, MQClientManager::getInstance()->getHolderCount(consumer->getMQClientId()));
  std::set<std::string> sent = sendBodies(producer, "s", 10);
  ASSERT_TRUE(eventually([&]() { return containsAll(listener.bodies(), sent); }));

  // The consumer leaves first: its pulls held at the brokers complete later on the factory
  // the producer keeps, and must find nothing of the consumer. Until they have, the factory
  // stays held for them; sends to every queue end the held pulls.
  consumers.clear();
  sendBodies(producer, "after", 16);
  // The sends above reach the topic's queues only; the pull held on each broker's retry queue
  // needs a message of its own.
  for (const char* broker : {"broker-a", "broker-b"}) {
    cluster->broker(broker).putMessage("%RETRY%" + group, 0, "wake the retry queue's pull");
  }
  // Falls to 1, the producer's own hold, once the last pull left by the consumer has completed.
  EXPECT_TRUE(eventually([&]() { return MQClientManager::getInstance()->getHolderCount(producer->getMQClientId()) == 1; }));
  // Still the ten messages from before: what ended the held pulls must not reach the listener.
  EXPECT_EQ(sent.size(), listener.count());
  producers.clear();
  // The producer was the last holder, so the factory goes with it.
  EXPECT_FALSE(MQClientManager::getInstance()->hasClientFactory(instanceClientId));
}

TEST_F(PushConsumerTest, LifecycleStartTwiceDuplicateGroupShutdownStopsPulling) {
  const std::string instance = uniqueName("instance");
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* first = newConsumer(&listener, instance);
  first->start();
  first->start();  // running: nothing changes
  EXPECT_EQ(STATE_RUNNING, first->getServiceState());

  // Same instance and same group, so both consumers would register under one name in one factory.
  DefaultMQPushConsumer* second = newConsumer(&listener, instance);
  try {
    second->start();
    FAIL() << "a second consumer of the group started in the same factory";
  } catch (const MQClientException& e) {
    // The text is compared letter by letter, the spelling "cousumer" included, so it has to match
    // what start throws.
    EXPECT_EQ("The cousumer group[" + group + "] has been created before, specify another name please.",
              messageText(e));
  }
  // A refused start puts the consumer back to its created state, which is why it can be renamed
  // and started below.
  EXPECT_EQ(STATE_CREATED, second->getServiceState());
  // The refused start must give back its hold on the factory; only that of the first consumer
  // remains.
  EXPECT_EQ(1, MQClientManager::getInstance()->getHolderCount(first->getMQClientId()));
  second->setGroupName(uniqueName("OtherGroup"));
  second->start();
  EXPECT_EQ(STATE_RUNNING, second->getServiceState());

  // Subscriptions: the topic and, clustering, the group's retry topic.
  std::vector<SubscriptionData> subscriptions;
  first->getSubscriptions(subscriptions);
  ASSERT_EQ(2u, subscriptions.size());
  EXPECT_EQ("%RETRY%" + group, subscriptions[0].getTopic());
  EXPECT_EQ(topic, subscriptions[1].getTopic());

  ASSERT_TRUE(eventually([&]() { return owned(first).size() == 8; }));
  first->shutdown();
  second->shutdown();
  EXPECT_EQ(STATE_SHUTDOWN, first->getServiceState());
  // A second shutdown must change nothing, as the second start did.
  first->shutdown();
  first->start();  // a shut-down consumer cannot be started again
  EXPECT_EQ(STATE_SHUTDOWN, first->getServiceState());
  // Taken after both shutdowns: from here on no further pull request may reach a broker.
  size_t pulls = pullRequests();
  // Both shared one factory, kept until the pulls they left held at the brokers end; new
  // messages end those pulls, and their completions queue nothing.
  for (const char* broker : {"broker-a", "broker-b"}) {
    // Each queue needs a message, and so do the retry topics of both groups, or a pull left behind
    // would stay held and keep the factory.
    for (int q = 0; q < 4; ++q) cluster->broker(broker).putMessage(topic, q, "wake");
    cluster->broker(broker).putMessage("%RETRY%" + group, 0, "wake");
    cluster->broker(broker).putMessage("%RETRY%" + second->getGroupName(), 0, "wake");
  }
  EXPECT_TRUE(eventually([&]() { return !MQClientManager::getInstance()->hasClientFactory(first->getMQClientId()); }));
  // A completion that wrongly queued another pull would have sent it within this second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(pulls, pullRequests());
}

TEST_F(PushConsumerTest, BroadcastingConsumersEachGetEveryMessage) {
  RecordingListener& one = newListener();
  RecordingListener& two = newListener();
  // Separate instance names give each consumer its own client id and factory.
  DefaultMQPushConsumer* a = newConsumer(&one, uniqueName("a"));
  DefaultMQPushConsumer* b = newConsumer(&two, uniqueName("b"));
  for (DefaultMQPushConsumer* consumer : {a, b}) {
    // The model is set before start, since it decides about the retry subscription and how queues
    // are assigned.
    consumer->setMessageModel(BROADCASTING);
    consumer->start();
  }
  std::vector<SubscriptionData> subscriptions;
  a->getSubscriptions(subscriptions);
  ASSERT_EQ(1u, subscriptions.size());  // no retry topic
  // Both own all eight queues, where a clustering group would share them out. Sending waits for
  // this, so that neither consumer misses the first messages.
  ASSERT_TRUE(eventually([&]() { return owned(a).size() == 8 && owned(b).size() == 8; }));
  DefaultMQProducer* producer = newProducer(uniqueName("producer"));
  producer->start();
  std::set<std::string> sent = sendBodies(producer, "all", 12);
  EXPECT_TRUE(eventually([&]() { return containsAll(one.bodies(), sent) && containsAll(two.bodies(), sent); }));
}

TEST_F(PushConsumerTest, UnreadableOffsetsFileShutsTheStartDownWithTheStoresMessage) {
  // Both consumers use this instance and the same group, so the second one looks for the very file
  // the first has written.
  const std::string instance = uniqueName("broadcast");
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* first = newConsumer(&listener, instance);
  first->setMessageModel(BROADCASTING);
  first->start();
  ASSERT_TRUE(eventually([&]() { return owned(first).size() == 8; }));
  first->shutdown();  // writes the offsets file

  glob_t found;
  // The directory above the group's is matched by a wildcard; the group name narrows the pattern
  // to this test's file.
  const std::string pattern = s_home->file(".ostrevia_offsets/*/" + group + "/offsets.Json");
  ASSERT_EQ(0, ::glob(pattern.c_str(), 0, nullptr, &found)) << pattern;
  // Exactly one match, so the file emptied next is surely the one the second consumer will read.
  ASSERT_EQ(1u, found.gl_pathc);
  // Truncating leaves the file in place with no content, which is a different case from a file
  // that does not exist.
  std::ofstream(found.gl_pathv[0], std::ios::trunc).close();
  ::globfree(&found);

  DefaultMQPushConsumer* second = newConsumer(&listener, instance);
  second->setMessageModel(BROADCASTING);
  try {
    second->start();
    FAIL() << "started over an empty offsets file";
  } catch (const MQClientException& e) {
    EXPECT_EQ(
        "open offset store file failed, please check whether offsets.Json is cleared by operator, if so, delete "
        "this offsets.Json file and then restart consumer",
        messageText(e));
  }
  // Unlike a duplicate group, which leaves the consumer in its created state, a failed load ends
  // in shutdown, so this consumer cannot be started again.
  EXPECT_EQ(STATE_SHUTDOWN, second->getServiceState());
  // The failed start must not leave a factory behind that nobody would release.
  EXPECT_FALSE(MQClientManager::getInstance()->hasClientFactory(second->getMQClientId()));
}

TEST_F(PushConsumerTest, NegativeConsumeOffsetIsNotStored) {
  RecordingListener& listener = newListener();
  DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("consumer"));
  consumer->start();
  const MQMessageQueue mq(topic, "broker-a", 0);
  // A valid offset goes in first: if -1 were stored, it would replace the 7 and show in the read
  // below.
  consumer->updateConsumeOffset(mq, 7);
  consumer->updateConsumeOffset(mq, -1);
  EXPECT_EQ(7, consumer->getOffsetStore()->readOffset(mq, READ_MEMORY, consumer->getSessionCredentials()));
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
