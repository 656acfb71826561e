// Received-message getters of the C interface. The text getters hand out pointers into the
// message's own strings rather than into copies (MQMessage's getters return by value, and a
// pointer into a returned temporary would dangle as soon as the getter returned). They read
// without locking: the consume service keeps the message unchanged during the callback. Each
// runs through guarded() like every C function: it clears the thread's last error, and a
// failure (out of memory building a property key) answers null or 0 instead of throwing.
#include "c/CMessageExt.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "MQMessageExt.h"
#include "extern/CLastError.h"
#include "extern/CReservedProperties.h"

using ostrevia::MQMessage;
using ostrevia::MQMessageExt;
using ostrevia::cinterface::guarded;
using ostrevia::cinterface::guardedStatus;
using ostrevia::cinterface::isReservedProperty;

namespace {

// Reaches the stored body and property map of any message through member pointers, so the
// getters can return pointers to the text the message holds.
struct StoredFields : MQMessageExt {
  static const std::string& body(const MQMessage& msg) { return msg.*(&StoredFields::m_body); }
  static const std::map<std::string, std::string>& properties(const MQMessage& msg) {
    return msg.*(&StoredFields::m_properties);
  }
};

const char EMPTY[] = "";

const MQMessageExt* asMessageExt(CMessageExt* msg) { return reinterpret_cast<const MQMessageExt*>(msg); }

const char* storedProperty(CMessageExt* msg, const std::string& key) {
  const std::map<std::string, std::string>& properties = StoredFields::properties(*asMessageExt(msg));
  auto it = properties.find(key);
  return it == properties.end() ? EMPTY : it->second.c_str();
}

// Appends the decimal digits of `value` at `out`; returns the end.
char* appendDecimal(char* out, unsigned value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) {
    *out++ = digits[--count];
  }
  return out;
}

// "a.b.c.d:port" of an IPv4 socket address (family, then port and address in network byte
// order); "0.0.0.0:0" for an unset one. Written by hand: the binding reads two per message.
int hostText(const sockaddr& address, char* buffer, int size) {
  if (buffer == nullptr || size < 1) {
    return NULL_POINTER;
  }
  sockaddr_in in;
  std::memcpy(&in, &address, sizeof(in));
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(&in.sin_addr.s_addr);
  char text[OSTREVIA_HOST_TEXT_SIZE];
  char* end = text;
  for (int i = 0; i < 4; ++i) {
    end = appendDecimal(end, ip[i]);
    *end++ = i < 3 ? '.' : ':';
  }
  end = appendDecimal(end, ntohs(in.sin_port));
  size_t length = std::min(static_cast<size_t>(end - text), static_cast<size_t>(size) - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return OK;
}

}  // namespace

extern "C" {

const char* GetMessageTopic(CMessageExt* msg) {
  return guarded<const char*>(nullptr, [&] { return msg == nullptr ? nullptr : asMessageExt(msg)->getTopic().c_str(); });
}

const char* GetMessageTags(CMessageExt* msg) {
  return guarded<const char*>(nullptr,
                              [&] { return msg == nullptr ? nullptr : storedProperty(msg, MQMessage::PROPERTY_TAGS); });
}

const char* GetMessageKeys(CMessageExt* msg) {
  return guarded<const char*>(nullptr,
                              [&] { return msg == nullptr ? nullptr : storedProperty(msg, MQMessage::PROPERTY_KEYS); });
}

const char* GetMessageBody(CMessageExt* msg) {
  return guarded<const char*>(
      nullptr, [&] { return msg == nullptr ? nullptr : StoredFields::body(*asMessageExt(msg)).c_str(); });
}

const char* GetMessageBodyBytes(CMessageExt* msg, int* length) {
  return guarded<const char*>(nullptr, [&]() -> const char* {
    if (msg == nullptr) {
      if (length != nullptr) {
        *length = 0;
      }
      return nullptr;
    }
    const std::string& body = StoredFields::body(*asMessageExt(msg));
    if (length != nullptr) {
      *length = static_cast<int>(body.size());
    }
    return body.data();
  });
}

const char* GetMessageProperty(CMessageExt* msg, const char* key) {
  return guarded<const char*>(nullptr, [&]() -> const char* {
    if (msg == nullptr) {
      return nullptr;
    }
    return key == nullptr ? EMPTY : storedProperty(msg, key);
  });
}

const char* GetMessageId(CMessageExt* msg) {
  return guarded<const char*>(nullptr,
                              [&] { return msg == nullptr ? nullptr : asMessageExt(msg)->getMsgId().c_str(); });
}

int GetMessageDelayTimeLevel(CMessageExt* msg) {
  return guarded<int>(0, [&] { return msg == nullptr ? int{NULL_POINTER} : asMessageExt(msg)->getDelayTimeLevel(); });
}

int GetMessageQueueId(CMessageExt* msg) {
  return guarded<int>(0, [&] { return msg == nullptr ? int{NULL_POINTER} : asMessageExt(msg)->getQueueId(); });
}

int GetMessageReconsumeTimes(CMessageExt* msg) {
  return guarded<int>(0, [&] { return msg == nullptr ? int{NULL_POINTER} : asMessageExt(msg)->getReconsumeTimes(); });
}

int GetMessageStoreSize(CMessageExt* msg) {
  return guarded<int>(0, [&] { return msg == nullptr ? int{NULL_POINTER} : asMessageExt(msg)->getStoreSize(); });
}

int64_t GetMessageBornTimestamp(CMessageExt* msg) {
  return guarded<int64_t>(
      0, [&] { return msg == nullptr ? int64_t{NULL_POINTER} : asMessageExt(msg)->getBornTimestamp(); });
}

int64_t GetMessageStoreTimestamp(CMessageExt* msg) {
  return guarded<int64_t>(
      0, [&] { return msg == nullptr ? int64_t{NULL_POINTER} : asMessageExt(msg)->getStoreTimestamp(); });
}

int64_t GetMessageQueueOffset(CMessageExt* msg) {
  return guarded<int64_t>(
      0, [&] { return msg == nullptr ? int64_t{NULL_POINTER} : asMessageExt(msg)->getQueueOffset(); });
}

int64_t GetMessageCommitLogOffset(CMessageExt* msg) {
  return guarded<int64_t>(
      0, [&] { return msg == nullptr ? int64_t{NULL_POINTER} : asMessageExt(msg)->getCommitLogOffset(); });
}

int64_t GetMessagePreparedTransactionOffset(CMessageExt* msg) {
  return guarded<int64_t>(
      0, [&] { return msg == nullptr ? int64_t{NULL_POINTER} : asMessageExt(msg)->getPreparedTransactionOffset(); });
}

int GetMessageBornHost(CMessageExt* msg, char* buffer, int size) {
  return guardedStatus(
      [&] { return msg == nullptr ? int{NULL_POINTER} : hostText(asMessageExt(msg)->getBornHost(), buffer, size); });
}

int GetMessageStoreHost(CMessageExt* msg, char* buffer, int size) {
  return guardedStatus(
      [&] { return msg == nullptr ? int{NULL_POINTER} : hostText(asMessageExt(msg)->getStoreHost(), buffer, size); });
}

int ForEachMessageProperty(CMessageExt* msg, CMessagePropertyVisitor visit, void* arg) {
  return guardedStatus([&] {
    if (msg == nullptr || visit == nullptr) {
      return NULL_POINTER;
    }
    for (const auto& property : StoredFields::properties(*asMessageExt(msg))) {
      if (visit(arg, property.first.c_str(), property.second.c_str(), isReservedProperty(property.first.c_str()) ? 1 : 0) !=
          0) {
        break;
      }
    }
    return OK;
  });
}

int GetMessageExtInfo(CMessageExt* msg, CMessageExtInfo* info) {
  return guardedStatus([&] {
    if (msg == nullptr || info == nullptr) {
      return NULL_POINTER;
    }
    const MQMessageExt& ext = *asMessageExt(msg);
    info->queueId = ext.getQueueId();
    info->reconsumeTimes = ext.getReconsumeTimes();
    info->storeSize = ext.getStoreSize();
    info->queueOffset = ext.getQueueOffset();
    info->commitLogOffset = ext.getCommitLogOffset();
    info->bornTimestamp = ext.getBornTimestamp();
    info->storeTimestamp = ext.getStoreTimestamp();
    hostText(ext.getBornHost(), info->bornHost, sizeof(info->bornHost));
    hostText(ext.getStoreHost(), info->storeHost, sizeof(info->storeHost));
    return OK;
  });
}

}  // extern "C"
