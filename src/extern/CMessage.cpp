// Message functions of the C interface: thin forwarders over MQMessage. A null handle, or a
// null string where a string is needed, answers NULL_POINTER and changes nothing; a failure
// (out of memory) answers CALL_FAILED with the thread's last error set.
#include "c/CMessage.h"

#include <memory>
#include <string>

#include "MQMessage.h"
#include "extern/CLastError.h"
#include "extern/CReservedProperties.h"

using ostrevia::MQMessage;
using ostrevia::cinterface::guarded;
using ostrevia::cinterface::guardedStatus;

namespace {

// The cast checks nothing, so the handle must come from CreateMessage and not yet have been
// destroyed.
MQMessage* asMessage(CMessage* msg) { return reinterpret_cast<MQMessage*>(msg); }

}  // namespace

extern "C" {

// A null topic is accepted and leaves the topic unset, unlike in SetMessageTopic. The caller owns
// the handle and gives it back through DestroyMessage.
CMessage* CreateMessage(const char* topic) {
  return guarded<CMessage*>(nullptr, [&] {
    // Holds the message until release(), so it is freed if setTopic throws.
    std::unique_ptr<MQMessage> msg(new MQMessage());
    if (topic != nullptr) {
      msg->setTopic(topic);
    }
    return reinterpret_cast<CMessage*>(msg.release());
  });
}

int DestroyMessage(CMessage* msg) {
  // Every return in such a lambda must have the same type, or its result type cannot be deduced;
  // guardedStatus turns it into an int.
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

// The text ends at the first zero byte; a body that may contain zeros has to go through
// SetByteMessageBody.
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
    // A null body is an error only when bytes are promised: null with length 0 sets an empty body.
    if (msg == nullptr || (body == nullptr && len > 0)) {
      return NULL_POINTER;
    }
    // A negative length counts as 0, since converted to size_t it would become a huge one. The
    // null pointer is replaced because std::string must not be built from one.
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

// The level is passed on as given, with no range check here.
int SetDelayTimeLevel(CMessage* msg, int level) {
  return guardedStatus([&] {
    if (msg == nullptr) {
      return NULL_POINTER;
    }
    asMessage(msg)->setDelayTimeLevel(level);
    return OK;
  });
}

// A null name answers 0, and so does a failure; only the thread's last error tells that failure
// from a plain no.
int IsReservedMessageProperty(const char* name) {
  return guarded<int>(0, [&] { return name != nullptr && ostrevia::cinterface::isReservedProperty(name) ? 1 : 0; });
}

}  // extern "C"
