// The C producer functions against the local broker: what the caller's CSendResult holds
// after a real send, and the orderly send's use of the caller's queue selector.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "c/CMessage.h"
#include "c/CProducer.h"
#include "LocalCluster.h"
#include "MQClientException.h"
#include "TempHome.h"

namespace ostrevia {
namespace {

using localbroker::LocalCluster;
using localbroker::TopicOptions;

class CProducerIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_home = new TempHome(); }
  static void TearDownTestSuite() {
    delete s_home;
    s_home = nullptr;
  }

  void SetUp() override {
    cluster.reset(new LocalCluster());
    cluster->start();
    TopicOptions topic;
    topic.name = TOPIC;
    topic.readQueueNums = 4;
    topic.writeQueueNums = 4;
    cluster->createTopic(topic);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    producer = CreateProducer((std::string("c_it_") + info->name()).c_str());
    ASSERT_EQ(OK, SetProducerNameServerAddress(producer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, SetProducerSendMsgTimeout(producer, 3000));
    ASSERT_EQ(OK, StartProducer(producer));
    msg = CreateMessage(TOPIC);
    SetMessageBody(msg, "payload");
  }

  void TearDown() override {
    DestroyMessage(msg);
    ShutdownProducer(producer);
    DestroyProducer(producer);
    cluster.reset();
  }

  // Every stored copy of the topic, over both brokers and all queues.
  std::vector<localbroker::StoredMessage> stored() {
    std::vector<localbroker::StoredMessage> all;
    for (const std::string& name : cluster->brokerNames()) {
      for (int q = 0; q < 4; ++q) {
        for (auto& m : cluster->broker(name).messages(TOPIC, q)) {
          all.push_back(m);
        }
      }
    }
    return all;
  }

  static constexpr const char* TOPIC = "CInterfaceTopic";
  static TempHome* s_home;
  std::unique_ptr<LocalCluster> cluster;
  CProducer* producer = nullptr;
  CMessage* msg = nullptr;
};
TempHome* CProducerIntegrationTest::s_home = nullptr;

TEST_F(CProducerIntegrationTest, SyncSendFillsTheResultFromTheBrokersAnswer) {
  CSendResult first;
  CSendResult second;
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &first));
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &second));
  EXPECT_EQ(E_SEND_OK, first.sendStatus);
  EXPECT_EQ(32u, std::string(first.msgId).size());
  EXPECT_NE(std::string(first.msgId), std::string(second.msgId));
  std::vector<localbroker::StoredMessage> all = stored();
  ASSERT_EQ(2u, all.size());
  for (const auto& m : all) {
    EXPECT_EQ("payload", m.body);
  }
}

int pickQueue(int size, CMessage*, void* arg) {
  int* wanted = static_cast<int*>(arg);
  return *wanted < 0 ? size + *wanted : *wanted;
}

// One orderly send with no extra attempt, repeated while it fails: the first may meet the
// connection that the first heartbeat is still opening, which fails a call at once.
void sendOrderlyOnce(CProducer* producer, CMessage* msg, int* wanted, CSendResult* result) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    try {
      ASSERT_EQ(OK, SendMessageOrderly(producer, msg, pickQueue, wanted, 0, result));
      return;
    } catch (const MQException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  FAIL() << "the orderly send never went through";
}

TEST_F(CProducerIntegrationTest, OrderlySendGoesToTheQueueTheSelectorChose) {
  int wanted = 2;
  CSendResult result;
  sendOrderlyOnce(producer, msg, &wanted, &result);
  sendOrderlyOnce(producer, msg, &wanted, &result);
  EXPECT_EQ(E_SEND_OK, result.sendStatus);
  EXPECT_EQ(1, result.offset);  // the second message in that one queue
  std::vector<localbroker::StoredMessage> all = stored();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(all[0].queueId, all[1].queueId);
}

TEST_F(CProducerIntegrationTest, OrderlySendWithAnIndexOutsideTheQueuesFailsAndStoresNothing) {
  for (int wanted : {8, 1000, -9}) {
    SCOPED_TRACE(wanted);
    CSendResult result;
    EXPECT_THROW(SendMessageOrderly(producer, msg, pickQueue, &wanted, 2, &result), MQException);
  }
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace ostrevia
