// A signed producer and consumer against brokers that verify every request: each kind of
// request a consumer sends (pull, heartbeat, offset update, send-back) carries a signature
// the broker accepts, and at the most verbose log level no line of the log carries the access
// key, the secret key, any signature sent or any message body.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../consumer/ConsumerFixture.h"
#include "BlockingClient.h"
#include "log/Logging.h"
#include "protocol/RemotingCommand.h"

namespace ostrevia {
namespace test {
namespace {

const int PULL = 11;
const int UPDATE_CONSUMER_OFFSET = 15;
const int HEART_BEAT = 34;
const int CONSUMER_SEND_MSG_BACK = 36;
const int NO_PERMISSION = 16;
const int TRACE = 6;

class SignedClientTest : public ConsumerFixture {
 protected:
  void SetUp() override {
    accessKey = uniqueName("AccessKeyQ");
    secretKey = uniqueName("SecretKeyZ");
    LocalClusterOptions options;
    options.accessKey = accessKey;
    options.secretKey = secretKey;
    options.recordSignatures = true;
    startCluster(options);
  }

  size_t received(int code) {
    return cluster->broker("broker-a").requestCount(code) + cluster->broker("broker-b").requestCount(code);
  }
  size_t refused(int code) {
    return cluster->broker("broker-a").refusedSignatureCount(code) +
           cluster->broker("broker-b").refusedSignatureCount(code);
  }

  // A consumer whose first delivery of every message is answered RECONSUME_LATER, so that
  // each message is sent back once, and a producer; both signed, both logging at trace.
  void runSignedTraffic(int messages) {
    RecordingListener& listener = newListener();
    listener.setVerdict([](const MQMessageExt& msg) {
      return msg.getReconsumeTimes() == 0 ? RECONSUME_LATER : CONSUME_SUCCESS;
    });
    DefaultMQPushConsumer* consumer = newConsumer(&listener, uniqueName("Signed"));
    consumer->setSessionCredentials(accessKey, secretKey, "ZEPHYN");
    consumer->setLogLevel(TRACE);
    DefaultMQProducer* producer = newProducer(uniqueName("Signed"));
    producer->setSessionCredentials(accessKey, secretKey, "ZEPHYN");
    producer->setLogLevel(TRACE);
    producer->start();
    consumer->start();

    bodies = sendBodies(producer, uniqueName("BodyW") + "-", messages);
    ASSERT_TRUE(eventuallyNudged(
        consumer, [&]() { return listener.acked() == bodies; }, std::chrono::seconds(60)))
        << "every message consumed after its send-back";

    // Offsets reach the brokers by one-way updates, every 5 s or now.
    consumer->persistConsumerOffset();
    ASSERT_TRUE(eventually([&]() { return received(UPDATE_CONSUMER_OFFSET) > 0; }, std::chrono::seconds(10)));

    // The running-information answer is signed by the client too.
    auto reply = cluster->broker("broker-a").consumerRunningInfo(group, consumer->getMQClientId());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(0, reply->code) << reply->remark;
    ASSERT_EQ(1u, reply->extFields.count("Signature"));
    answerSignature = reply->extFields.at("Signature");
  }

  std::string accessKey;
  std::string secretKey;
  std::set<std::string> bodies;
  std::string answerSignature;
};

TEST_F(SignedClientTest, EveryKindOfConsumerRequestCarriesASignatureTheBrokerAccepts) {
  // The refusal counter counts: a heartbeat signed with another secret key is refused.
  {
    BlockingClient wrong(cluster->brokerAddress("broker-a"));
    wrong.setCredentials(SessionCredentials(accessKey, "not-the-secret", "ZEPHYN"));
    RemotingCommand heartbeat(HEART_BEAT);
    heartbeat.SetBody("{}", 2);
    heartbeat.setMsgBody("{}");
    auto response = wrong.call(heartbeat);
    ASSERT_TRUE(response);
    EXPECT_EQ(NO_PERMISSION, response->getCode());
    ASSERT_EQ(1u, refused(HEART_BEAT));
  }

  runSignedTraffic(8);

  for (int code : {PULL, HEART_BEAT, UPDATE_CONSUMER_OFFSET, CONSUMER_SEND_MSG_BACK}) {
    SCOPED_TRACE(code);
    EXPECT_GT(received(code), 0u) << "the consumer sent no request of this code";
  }
  EXPECT_EQ(0u, refused(PULL));
  EXPECT_EQ(1u, refused(HEART_BEAT)) << "only the wrongly signed one";
  EXPECT_EQ(0u, refused(UPDATE_CONSUMER_OFFSET));
  EXPECT_EQ(0u, refused(CONSUMER_SEND_MSG_BACK));
  EXPECT_EQ(0u, refused(10)) << "sends";
}

std::vector<std::string> readLogs(const std::string& directory) {
  std::vector<std::string> files;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in(directory + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files.push_back(text.str());
  }
  ::closedir(dir);
  return files;
}

TEST_F(SignedClientTest, NoLogLineCarriesKeysSignaturesOrBodies) {
  runSignedTraffic(6);
  // Shut down first: the last lines are written.
  consumers.clear();
  producers.clear();

  std::vector<std::string> signatures = cluster->broker("broker-a").signaturesReceived();
  for (const std::string& s : cluster->broker("broker-b").signaturesReceived()) signatures.push_back(s);
  signatures.push_back(answerSignature);
  ASSERT_GT(signatures.size(), 10u);

  const std::vector<std::string> logs = readLogs(logAdapter::getLogInstance()->getLogDirectory());
  ASSERT_FALSE(logs.empty());
  // The library has few trace lines; debug ones show that the verbose levels were on.
  size_t verboseLines = 0;
  for (const std::string& log : logs) {
    for (const char* level : {"(trace)", "(debug)"}) {
      for (size_t at = log.find(level); at != std::string::npos; at = log.find(level, at + 1)) ++verboseLines;
    }
  }
  ASSERT_GT(verboseLines, 0u) << "the run logged at the verbose levels";

  std::vector<std::pair<std::string, std::string>> secrets = {{"access key", accessKey}, {"secret key", secretKey}};
  for (const std::string& body : bodies) secrets.push_back({"body", body});
  for (const std::string& signature : signatures) secrets.push_back({"signature", signature});
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.first + " " + secret.second);
    for (const std::string& log : logs) {
      const size_t at = log.find(secret.second);
      EXPECT_EQ(std::string::npos, at) << "in the line: "
                                       << (at == std::string::npos ? "" : log.substr(log.rfind('\n', at) + 1, 200));
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace ostrevia
