// The property names the library reserves, shared by the message functions of the C interface.
#include "extern/CReservedProperties.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "MQMessage.h"

namespace ostrevia {
namespace cinterface {
namespace {

using ostrevia::MQMessage;

// Every property name of the library's vocabulary (those it sets and reads itself and those
// it shares with brokers), sorted, for a search without building a string: the binding asks
// for each property of each message it delivers.
const std::vector<std::string>& reservedNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = {
        MQMessage::PROPERTY_KEYS,
        MQMessage::PROPERTY_TAGS,
        MQMessage::PROPERTY_WAIT_STORE_MSG_OK,
        MQMessage::PROPERTY_DELAY_TIME_LEVEL,
        MQMessage::PROPERTY_RETRY_TOPIC,
        MQMessage::PROPERTY_REAL_TOPIC,
        MQMessage::PROPERTY_REAL_QUEUE_ID,
        MQMessage::PROPERTY_TRANSACTION_PREPARED,
        MQMessage::PROPERTY_PRODUCER_GROUP,
        MQMessage::PROPERTY_MIN_OFFSET,
        MQMessage::PROPERTY_MAX_OFFSET,
        MQMessage::PROPERTY_BUYER_ID,
        MQMessage::PROPERTY_ORIGIN_MESSAGE_ID,
        MQMessage::PROPERTY_TRANSFER_FLAG,
        MQMessage::PROPERTY_CORRECTION_FLAG,
        MQMessage::PROPERTY_MQ2_FLAG,
        MQMessage::PROPERTY_RECONSUME_TIME,
        MQMessage::PROPERTY_MSG_REGION,
        MQMessage::PROPERTY_TRACE_SWITCH,
        MQMessage::PROPERTY_UNIQ_CLIENT_MESSAGE_ID_KEYIDX,
        MQMessage::PROPERTY_MAX_RECONSUME_TIMES,
        MQMessage::PROPERTY_CONSUME_START_TIMESTAMP,
        MQMessage::PROPERTY_TRANSACTION_PREPARED_QUEUE_OFFSET,
        MQMessage::PROPERTY_TRANSACTION_CHECK_TIMES,
        MQMessage::PROPERTY_CHECK_IMMUNITY_TIME_IN_SECONDS,
    };
    std::sort(all.begin(), all.end());
    return all;
  }();
  return names;
}

}  // namespace

bool isReservedProperty(const char* name) {
  const std::vector<std::string>& names = reservedNames();
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& item, const char* key) { return std::strcmp(item.c_str(), key) < 0; });
  return it != names.end() && std::strcmp(it->c_str(), name) == 0;
}

}  // namespace cinterface
}  // namespace ostrevia
