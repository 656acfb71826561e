/*
 * Builds the commands that tests pass to the remoting client. Each builder fills a header or a
 * body, wraps it in a RemotingCommand and hands that to encoded(), which takes ownership and
 * encodes it. The caller gets a command that needs no further preparation.
 */
#include "RemotingRequests.h"

#include "protocol/CommandHeader.h"
#include "protocol/HeartbeatData.h"
#include "protocol/MQProtos.h"

namespace ostrevia {
namespace test {

namespace {

// Takes ownership of the raw command at once, so it is freed if a later step throws. The body has
// to be set before Encode(); an empty one is skipped.
std::unique_ptr<RemotingCommand> encoded(RemotingCommand* command, const std::string& body = "") {
  std::unique_ptr<RemotingCommand> owned(command);
  if (!body.empty()) {
    owned->SetBody(body.data(), static_cast<int>(body.size()));
    owned->setMsgBody(body);
  }
  owned->Encode();
  return owned;
}

}  // namespace

std::unique_ptr<RemotingCommand> sendRequest(const std::string& group, const std::string& topic, int queueId,
                                             const std::string& body) {
  SendMessageRequestHeader* header = new SendMessageRequestHeader();
  header->producerGroup = group;
  header->topic = topic;
  header->defaultTopic = "TBW102";
  header->defaultTopicQueueNums = 4;
  header->queueId = queueId;
  // A constant instead of the clock keeps the header the same on every run.
  header->bornTimestamp = 1;
  return encoded(new RemotingCommand(SEND_MESSAGE, header), body);
}

std::unique_ptr<RemotingCommand> maxOffsetRequest(const std::string& topic, int queueId) {
  GetMaxOffsetRequestHeader* header = new GetMaxOffsetRequestHeader();
  header->topic = topic;
  header->queueId = queueId;
  return encoded(new RemotingCommand(GET_MAX_OFFSET, header));
}

std::unique_ptr<RemotingCommand> routeRequest(const std::string& topic) {
  return encoded(new RemotingCommand(GET_TOPIC_ROUTE_INFO, new GetRouteInfoRequestHeader(topic)));
}

std::unique_ptr<RemotingCommand> heartbeatRequest(const std::string& clientId, const std::string& producerGroup,
                                                  const std::string& consumerGroup) {
  HeartbeatData data;
  data.setClientID(clientId);
  ProducerData producer;
  producer.groupName = producerGroup;
  data.insertDataToProducerDataSet(producer);
  // Without a consumer group the heartbeat carries only the producer entry.
  if (!consumerGroup.empty()) {
    ConsumerData consumer;
    consumer.groupName = consumerGroup;
    data.insertDataToConsumerDataSet(consumer);
  }
  std::string body;
  data.Encode(body);
  // The heartbeat command has no header; its data travels in the body.
  return encoded(new RemotingCommand(HEARTBEAT), body);
}

}  // namespace test
}  // namespace ostrevia
