// What brokers ask of the client factory about one consumer group: a rebalance after the
// group's members changed (code 40), an offset reset (220) and the running information (307).
#include "MQClientFactory.h"

#include <chrono>
#include <thread>

#include "log/Logging.h"
#include "protocol/ConsumerRunningInfo.h"

namespace ostrevia {

namespace {

// Between the two writes of a reset's offsets, so that a consume commit racing the first
// write is overwritten by the second.
const int RESET_OFFSET_SETTLE_MILLIS = 10;
const char CLIENT_VERSION[] = "V3_1_8";

}  // namespace

void MQClientFactory::doRebalanceByConsumerGroup(const std::string& consumerGroup) {
  forEachConsumer([&](MQConsumer* consumer) {
    if (consumer->getGroupName() == consumerGroup) {
      LOG_INFO("Client factory:%s start dorebalance for consumer:%s", m_clientId.c_str(), consumerGroup.c_str());
      consumer->doRebalance();
    }
  });
}

void MQClientFactory::requestRebalance(const std::string& consumerGroup) {
  m_consumerTimer.post([this, consumerGroup]() {
    FactoryTimerThread::runGuarded("doRebalanceByConsumerGroup", [&]() { doRebalanceByConsumerGroup(consumerGroup); });
  });
}

void MQClientFactory::requestResetOffset(const std::string& consumerGroup, const std::string& topic,
                                         const std::map<MQMessageQueue, int64_t>& offsetTable) {
  m_consumerTimer.post([this, consumerGroup, topic, offsetTable]() {
    FactoryTimerThread::runGuarded("resetOffset", [&]() { resetOffset(consumerGroup, topic, offsetTable); });
  });
}

ConsumerRunningInfo* MQClientFactory::consumerRunningInfo(const std::string& consumerGroup) {
  std::unique_ptr<ConsumerRunningInfo> info;
  withConsumer(consumerGroup, [&](MQConsumer* consumer) {
    info.reset(consumer->getConsumerRunningInfo());
    if (info) {
      info->setProperty(ConsumerRunningInfo::PROP_NAMESERVER_ADDR, consumer->getNamesrvAddr());
      info->setProperty(ConsumerRunningInfo::PROP_CONSUME_TYPE,
                        consumer->getConsumeType() == CONSUME_PASSIVELY ? "CONSUME_PASSIVELY" : "CONSUME_ACTIVELY");
      info->setProperty(ConsumerRunningInfo::PROP_CLIENT_VERSION, CLIENT_VERSION);
    }
  });
  if (!info) {
    LOG_ERROR("no corresponding consumer found for group:%s", consumerGroup.c_str());
  }
  return info.release();
}

void MQClientFactory::resetOffset(const std::string& consumerGroup, const std::string& topic,
                                  const std::map<MQMessageQueue, int64_t>& offsetTable) {
  // Only the topic being reset is touched: dropping another topic's queues would lose their
  // progress not yet persisted and deliver it again.
  std::map<MQMessageQueue, int64_t> offsets;
  for (const auto& entry : offsetTable) {
    if (entry.first.getTopic() == topic) {
      offsets.insert(entry);
    } else {
      LOG_WARN("resetOffset of topic:%s ignores mq:%s", topic.c_str(), entry.first.toString().c_str());
    }
  }
  bool found = withConsumer(consumerGroup, [&](MQConsumer* consumer) {
    for (const auto& entry : offsets) {
      if (!consumer->resetProcessQueue(entry.first, entry.second)) {
        LOG_ERROR("no corresponding pullRequest found for topic:%s", topic.c_str());
      }
    }
    for (const auto& entry : offsets) {
      LOG_INFO("offset sets to:%lld", static_cast<long long>(entry.second));
      consumer->updateConsumeOffset(entry.first, entry.second);
    }
    // A broker that cannot be reached must not keep the queues dropped: the rebalance below
    // still takes them up again.
    FactoryTimerThread::runGuarded("persistConsumerOffsetByResetOffset",
                                   [consumer]() { consumer->persistConsumerOffsetByResetOffset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(RESET_OFFSET_SETTLE_MILLIS));
    for (const auto& entry : offsets) {
      LOG_DEBUG("resetOffset sets to:%lld for mq:%s", static_cast<long long>(entry.second),
                entry.first.toString().c_str());
      consumer->updateConsumeOffset(entry.first, entry.second);
    }
    FactoryTimerThread::runGuarded("persistConsumerOffsetByResetOffset",
                                   [consumer]() { consumer->persistConsumerOffsetByResetOffset(); });
    for (const auto& entry : offsets) {
      consumer->removeConsumeOffset(entry.first);
    }
  });
  if (!found) {
    LOG_ERROR("no corresponding consumer found for group:%s", consumerGroup.c_str());
    return;
  }
  doRebalanceByConsumerGroup(consumerGroup);
}

}  // namespace ostrevia
