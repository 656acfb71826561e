// Producer functions of the C interface: thin forwarders over DefaultMQProducer. They take
// no lock and keep no state outside the handle. A null handle, or a null string where a
// string is needed, answers NULL_POINTER; a library failure answers CALL_FAILED with the
// thread's last error set (every body runs through guarded(), so no exception leaves).
#include "c/CProducer.h"

#include <cstring>
#include <string>
#include <vector>

#include "DefaultMQProducer.h"
#include "MQClientException.h"
#include "MQMessage.h"
#include "extern/CLastError.h"
#include "extern/CProducerInternal.h"

using ostrevia::DefaultMQProducer;
using ostrevia::MQMessage;
using ostrevia::MQMessageQueue;
using ostrevia::SelectMessageQueue;
using ostrevia::SendResult;
using ostrevia::fillCSendResult;
using ostrevia::cinterface::guarded;
using ostrevia::cinterface::guardedStatus;

namespace {

DefaultMQProducer* asProducer(CProducer* producer) {
  return reinterpret_cast<DefaultMQProducer*>(producer);
}

MQMessage* asMessage(CMessage* msg) { return reinterpret_cast<MQMessage*>(msg); }

}  // namespace

namespace ostrevia {

void fillCSendResult(const SendResult& sent, CSendStatus status, CSendResult* result) {
  result->sendStatus = status;
  result->offset = sent.getQueueOffset();
  // strncpy pads a shorter id with NULs; a longer one is cut to 255 characters.
  strncpy(result->msgId, sent.getMsgId().c_str(), sizeof(result->msgId) - 1);
  result->msgId[sizeof(result->msgId) - 1] = '\0';
}

MQMessageQueue SelectMessageQueue::select(const std::vector<MQMessageQueue>& mqs, const MQMessage& msg,
                                          void* arg) {
  int size = static_cast<int>(mqs.size());
  // The C callback takes a mutable handle; it must not keep it beyond the call.
  int index = m_callback(size, reinterpret_cast<CMessage*>(const_cast<MQMessage*>(&msg)), arg);
  if (index < 0 || index >= size) {
    THROW_MQEXCEPTION(MQClientException,
                      "the queue selector returned index " + std::to_string(index) + ", outside the " +
                          std::to_string(size) + " queues of topic " + msg.getTopic(),
                      -1);
  }
  return mqs[index];
}

}  // namespace ostrevia

extern "C" {

CProducer* CreateProducer(const char* groupId) {
  return guarded<CProducer*>(nullptr, [&]() -> CProducer* {
    if (groupId == nullptr) {
      return nullptr;
    }
    return reinterpret_cast<CProducer*>(new DefaultMQProducer(groupId));
  });
}

int DestroyProducer(CProducer* producer) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    delete asProducer(producer);
    return OK;
  });
}

int StartProducer(CProducer* producer) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->start();
    return OK;
  });
}

int ShutdownProducer(CProducer* producer) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->shutdown();
    return OK;
  });
}

int SetProducerNameServerAddress(CProducer* producer, const char* namesrv) {
  return guardedStatus([&] {
    if (producer == nullptr || namesrv == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setNamesrvAddr(namesrv);
    return OK;
  });
}

int SetProducerGroupName(CProducer* producer, const char* groupName) {
  return guardedStatus([&] {
    if (producer == nullptr || groupName == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setGroupName(groupName);
    return OK;
  });
}

int SetProducerInstanceName(CProducer* producer, const char* instanceName) {
  return guardedStatus([&] {
    if (producer == nullptr || instanceName == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setInstanceName(instanceName);
    return OK;
  });
}

int SetProducerSessionCredentials(CProducer* producer, const char* accessKey, const char* secretKey,
                                  const char* channel) {
  return guardedStatus([&] {
    if (producer == nullptr || accessKey == nullptr || secretKey == nullptr || channel == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setSessionCredentials(accessKey, secretKey, channel);
    return OK;
  });
}

int SetProducerLogPath(CProducer* producer, const char* /*logPath*/) {
  return guardedStatus([&] { return producer == nullptr ? NULL_POINTER : OK; });
}

int SetProducerLogFileNumAndSize(CProducer* producer, int fileNum, int64_t fileSize) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setLogFileSizeAndNum(fileNum, fileSize);
    return OK;
  });
}

int SetProducerLogLevel(CProducer* producer, CLogLevel level) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setLogLevel(static_cast<int>(level));
    return OK;
  });
}

int SetProducerSendMsgTimeout(CProducer* producer, int timeout) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setSendMsgTimeout(timeout);
    return OK;
  });
}

int SetProducerCompressMsgBodyOverHowmuch(CProducer* producer, int howmuch) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setCompressMsgBodyOverHowmuch(howmuch);
    return OK;
  });
}

int SetProducerCompressLevel(CProducer* producer, int level) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setCompressLevel(level);
    return OK;
  });
}

int SetProducerMaxMessageSize(CProducer* producer, int size) {
  return guardedStatus([&] {
    if (producer == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->setMaxMessageSize(size);
    return OK;
  });
}

int SendMessageSync(CProducer* producer, CMessage* msg, CSendResult* result) {
  return guardedStatus([&] {
    if (producer == nullptr || msg == nullptr || result == nullptr) {
      return NULL_POINTER;
    }
    SendResult sent = asProducer(producer)->send(*asMessage(msg), false);
    CSendStatus status;
    switch (sent.getSendStatus()) {
      case ostrevia::SEND_FLUSH_DISK_TIMEOUT:
        status = E_SEND_FLUSH_DISK_TIMEOUT;
        break;
      case ostrevia::SEND_FLUSH_SLAVE_TIMEOUT:
        status = E_SEND_FLUSH_SLAVE_TIMEOUT;
        break;
      case ostrevia::SEND_SLAVE_NOT_AVAILABLE:
        status = E_SEND_SLAVE_NOT_AVAILABLE;
        break;
      default:
        status = E_SEND_OK;
        break;
    }
    fillCSendResult(sent, status, result);
    return OK;
  });
}

int SendMessageOneway(CProducer* producer, CMessage* msg) {
  return guardedStatus([&] {
    if (producer == nullptr || msg == nullptr) {
      return NULL_POINTER;
    }
    asProducer(producer)->sendOneway(*asMessage(msg), false);
    return OK;
  });
}

int SendMessageOrderly(CProducer* producer, CMessage* msg, QueueSelectorCallback callback, void* arg,
                       int autoRetryTimes, CSendResult* result) {
  return guardedStatus([&] {
    if (producer == nullptr || msg == nullptr || callback == nullptr || arg == nullptr || result == nullptr) {
      return NULL_POINTER;
    }
    SelectMessageQueue selector(callback);
    SendResult sent = asProducer(producer)->send(*asMessage(msg), &selector, arg, autoRetryTimes, false);
    fillCSendResult(sent, static_cast<CSendStatus>(sent.getSendStatus()), result);
    return OK;
  });
}

}  // extern "C"
