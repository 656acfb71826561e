// Message functions of the C interface: thin forwarders over MQMessage. A null handle, or a
// null string where a string is needed, answers NULL_POINTER and changes nothing; a failure
// (out of memory) answers CALL_FAILED with the thread's last error set.
#include "c/CMessage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MQMessage.h"
#include "extern/CLastError.h"

using ostrevia::MQMessage;
using ostrevia::cinterface::guarded;
using ostrevia::cinterface::guardedStatus;

namespace {

MQMessage* asMessage(CMessage* msg) { return reinterpret_cast<MQMessage*>(msg); }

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

bool isReserved(const char* name) {
  const std::vector<std::string>& names = reservedNames();
  auto it = std::lower_bound(names.begin(), names.end(), name,
                             [](const std::string& item, const char* key) { return std::strcmp(item.c_str(), key) < 0; });
  return it != names.end() && std::strcmp(it->c_str(), name) == 0;
}

}  // namespace

extern "C" {

CMessage* CreateMessage(const char* topic) {
  return guarded<CMessage*>(nullptr, [&] {
    std::unique_ptr<MQMessage> msg(new MQMessage());
    if (topic != nullptr) {
      msg->setTopic(topic);
    }
    return reinterpret_cast<CMessage*>(msg.release());
  });
}

int DestroyMessage(CMessage* msg) {
  return guardedStatus([&] {
    if (msg == nullptr) {
      return NULL_POINTER;
    }
    delete asMessage(msg);
    return OK;
  });
}

int SetMessageTopic(CMessage* msg, const char* topic) {
  return guardedStatus([&] {
    if (msg == nullptr || topic == nullptr) {
      return NULL_POINTER;
    }
    asMessage(msg)->setTopic(topic);
    return OK;
  });
}

int SetMessageTags(CMessage* msg, const char* tags) {
  return guardedStatus([&] {
    if (msg == nullptr || tags == nullptr) {
      return NULL_POINTER;
    }
    asMessage(msg)->setTags(tags);
    return OK;
  });
}

int SetMessageKeys(CMessage* msg, const char* keys) {
  return guardedStatus([&] {
    if (msg == nullptr || keys == nullptr) {
      return NULL_POINTER;
    }
    asMessage(msg)->setKeys(std::string(keys));
    return OK;
  });
}

int SetMessageBody(CMessage* msg, const char* body) {
  return guardedStatus([&] {
    if (msg == nullptr || body == nullptr) {
      return NULL_POINTER;
    }
    asMessage(msg)->setBody(std::string(body));
    return OK;
  });
}

int SetByteMessageBody(CMessage* msg, const char* body, int len) {
  return guardedStatus([&] {
    if (msg == nullptr || (body == nullptr && len > 0)) {
      return NULL_POINTER;
    }
    asMessage(msg)->setBody(std::string(body == nullptr ? "" : body, len > 0 ? len : 0));
    return OK;
  });
}

int SetMessageProperty(CMessage* msg, const char* key, const char* value) {
  return guardedStatus([&] {
    if (msg == nullptr || key == nullptr || value == nullptr) {
      return NULL_POINTER;
    }
    asMessage(msg)->setProperty(key, value);
    return OK;
  });
}

int SetDelayTimeLevel(CMessage* msg, int level) {
  return guardedStatus([&] {
    if (msg == nullptr) {
      return NULL_POINTER;
    }
    asMessage(msg)->setDelayTimeLevel(level);
    return OK;
  });
}

int IsReservedMessageProperty(const char* name) {
  return guarded<int>(0, [&] { return name != nullptr && isReserved(name) ? 1 : 0; });
}

}  // extern "C"
