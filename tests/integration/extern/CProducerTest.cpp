// The C producer functions against the local broker: what the caller's CSendResult holds
// after a real send, and the orderly send's use of the caller's queue selector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClusterTest.h"
#include "Eventually.h"
#include "UniqueName.h"
#include "c/CMessage.h"
#include "c/CProducer.h"

namespace ostrevia {
namespace {

class CProducerIntegrationTest : public test::ClusterTest {
 protected:
  void SetUp() override {
    startCluster("CInterfaceTopic", 4, 4);
    producer = CreateProducer(test::uniqueName("c_it").c_str());
    ASSERT_EQ(OK, SetProducerNameServerAddress(producer, cluster->nameServerAddress().c_str()));
    ASSERT_EQ(OK, SetProducerSendMsgTimeout(producer, 3000));
    ASSERT_EQ(OK, StartProducer(producer));
    msg = CreateMessage(topic.c_str());
    SetMessageBody(msg, "payload");
  }

  void TearDown() override {
    DestroyMessage(msg);
    ShutdownProducer(producer);
    DestroyProducer(producer);
  }

  CProducer* producer = nullptr;
  CMessage* msg = nullptr;
};

TEST_F(CProducerIntegrationTest, SyncSendFillsTheResultFromTheBrokersAnswer) {
  CSendResult first;
  CSendResult second;
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &first));
  ASSERT_EQ(OK, SendMessageSync(producer, msg, &second));
  EXPECT_EQ(E_SEND_OK, first.sendStatus);
  EXPECT_EQ(32u, std::string(first.msgId).size());
  EXPECT_NE(std::string(first.msgId), std::string(second.msgId));
  ASSERT_EQ(2u, storedCount(topic));
  for (const std::string& broker : cluster->brokerNames()) {
    for (const auto& m : stored(broker, topic)) {
      EXPECT_EQ("payload", m.body);
    }
  }
}

int pickQueue(int size, CMessage*, void* arg) {
  int* wanted = static_cast<int*>(arg);
  return *wanted < 0 ? size + *wanted : *wanted;
}

// One orderly send with no extra attempt, repeated while it fails: the first may meet the
// connection that the first heartbeat is still opening, which fails a call at once.
void sendOrderlyOnce(CProducer* producer, CMessage* msg, int* wanted, CSendResult* result) {
  ASSERT_TRUE(test::eventually([&] { return SendMessageOrderly(producer, msg, pickQueue, wanted, 0, result) == OK; }))
      << "the orderly send never went through: " << GetLatestErrorMessage();
}

TEST_F(CProducerIntegrationTest, OrderlySendGoesToTheQueueTheSelectorChose) {
  int wanted = 2;
  CSendResult result;
  sendOrderlyOnce(producer, msg, &wanted, &result);
  sendOrderlyOnce(producer, msg, &wanted, &result);
  EXPECT_EQ(E_SEND_OK, result.sendStatus);
  EXPECT_EQ(1, result.offset);  // the second message in that one queue
  std::vector<localbroker::StoredMessage> all = stored("broker-a", topic);
  const std::vector<localbroker::StoredMessage> onB = stored("broker-b", topic);
  all.insert(all.end(), onB.begin(), onB.end());
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ(all[0].queueId, all[1].queueId);
}

TEST_F(CProducerIntegrationTest, OrderlySendWithAnIndexOutsideTheQueuesFailsAndStoresNothing) {
  for (int wanted : {8, 1000, -9}) {
    SCOPED_TRACE(wanted);
    CSendResult result;
    EXPECT_EQ(CALL_FAILED, SendMessageOrderly(producer, msg, pickQueue, &wanted, 2, &result));
    EXPECT_NE(std::string::npos, std::string(GetLatestErrorMessage()).find("the queue selector returned index"));
  }
  EXPECT_EQ(0u, storedCount(topic));
}

}  // namespace
}  // namespace ostrevia
