// Producer functions of the C interface: thin forwarders over DefaultMQProducer. They take
// no lock and keep no state outside the handle. A null handle, or a null string where a
// string is needed, answers NULL_POINTER; a library failure answers CALL_FAILED with the
// thread's last error set (every body runs through guarded(), so no exception leaves).
#include "c/CProducer.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DefaultMQProducer.h"
#include "MQClientException.h"
#include "MQMessage.h"
#include "extern/CLastError.h"
#include "extern/CProducerInternal.h"
#include "producer/DeadlineSend.h"
#include "transport/TcpRemotingClient.h"

using ostrevia::DefaultMQProducer;
using ostrevia::MQMessage;
using ostrevia::MQMessageQueue;
using ostrevia::SelectMessageQueue;
using ostrevia::SendResult;
using ostrevia::MQException;
using ostrevia::SendFailureKind;
using ostrevia::fillCSendResult;
using ostrevia::cinterface::guarded;
using ostrevia::cinterface::guardedStatus;

namespace {

CSendStatus toCSendStatus(ostrevia::SendStatus status) {
  switch (status) {
    case ostrevia::SEND_FLUSH_DISK_TIMEOUT:
      return E_SEND_FLUSH_DISK_TIMEOUT;
    case ostrevia::SEND_FLUSH_SLAVE_TIMEOUT:
      return E_SEND_FLUSH_SLAVE_TIMEOUT;
    case ostrevia::SEND_SLAVE_NOT_AVAILABLE:
      return E_SEND_SLAVE_NOT_AVAILABLE;
    default:
      return E_SEND_OK;
  }
}

// The library's kinds and the C ones have the same values; spelled out so neither can drift.
CSendErrorKind toCSendErrorKind(SendFailureKind kind) {
  switch (kind) {
    case ostrevia::SEND_FAILURE_NONE:
      return E_SEND_ERROR_NONE;
    case ostrevia::SEND_FAILURE_TIMEOUT:
      return E_SEND_ERROR_TIMEOUT;
    case ostrevia::SEND_FAILURE_BROKER_REFUSED:
      return E_SEND_ERROR_BROKER_REFUSED;
    case ostrevia::SEND_FAILURE_CONNECT_FAILED:
      return E_SEND_ERROR_CONNECT_FAILED;
    case ostrevia::SEND_FAILURE_CONNECTION_LOST:
      return E_SEND_ERROR_CONNECTION_LOST;
    case ostrevia::SEND_FAILURE_NO_ROUTE:
      return E_SEND_ERROR_NO_ROUTE;
    case ostrevia::SEND_FAILURE_SHUT_DOWN:
      return E_SEND_ERROR_SHUT_DOWN;
    case ostrevia::SEND_FAILURE_INVALID:
    default:
      return E_SEND_ERROR_INVALID;
  }
}

// Calls the C completion with the record of one outcome, built on this stack. Nothing thrown
// (a completion written in C++, or a failure building the record) leaves.
void completeInC(CSendCompletion completion, void* context, ostrevia::SendResult* result, MQException* failure,
                 SendFailureKind kind) noexcept {
  try {
    if (result != nullptr) {
      CSendResult cResult;
      fillCSendResult(*result, toCSendStatus(result->getSendStatus()), &cResult);
      completion(context, &cResult, nullptr);
      return;
    }
    CSendError error;
    std::memset(&error, 0, sizeof(error));
    error.kind = toCSendErrorKind(kind);
    error.code = failure != nullptr ? failure->GetError() : -1;
    const std::string text = failure != nullptr ? failure->what() : "send failed";
    error.message = text.c_str();
    const MQException* innermost = failure;
    std::vector<std::string> causes;
    for (const MQException* at = failure != nullptr ? failure->GetCause() : nullptr;
         at != nullptr && static_cast<int>(causes.size()) < C_SEND_ERROR_MAX_CAUSES; at = at->GetCause()) {
      causes.push_back(at->what());
      error.causeCodes[causes.size() - 1] = at->GetError();
      innermost = at;
    }
    error.causeCount = static_cast<int>(causes.size());
    for (size_t i = 0; i < causes.size(); ++i) {
      error.causeMessages[i] = causes[i].c_str();
    }
    error.retriable = ostrevia::isRetriableSendFailure(kind, innermost != nullptr ? innermost->GetError() : -1) ? 1 : 0;
    completion(context, nullptr, &error);
  } catch (...) {
    // A completion must not throw; the library's thread goes on.
  }
}

// The C handle is the DefaultMQProducer pointer itself under an opaque type, so nothing is looked
// up or checked. The cast is right only for a handle that came from CreateProducer, which makes
// the reverse cast.
DefaultMQProducer* asProducer(CProducer* producer) {
  return reinterpret_cast<DefaultMQProducer*>(producer);
}

// Same scheme for messages: the send functions work on the caller's own object, and none of them
// deletes it.
MQMessage* asMessage(CMessage* msg) { return reinterpret_cast<MQMessage*>(msg); }

}  // namespace

namespace ostrevia {

// Shared end step of the synchronous and the orderly send. The status comes in separately because
// the two convert it in different ways. result is written without a null check, so callers must
// test it first.
void fillCSendResult(const SendResult& sent, CSendStatus status, CSendResult* result) {
  result->sendStatus = status;
  result->offset = sent.getQueueOffset();
  // strncpy pads a shorter id with NULs; a longer one is cut to 255 characters.
  strncpy(result->msgId, sent.getMsgId().c_str(), sizeof(result->msgId) - 1);
  // strncpy writes no terminator when the id fills the space it was given: an id of 300 characters
  // leaves 255 of them, and this byte ends the string.
  result->msgId[sizeof(result->msgId) - 1] = '\0';
}

MQMessageQueue SelectMessageQueue::select(const std::vector<MQMessageQueue>& mqs, const MQMessage& msg,
                                          void* arg) {
  int size = static_cast<int>(mqs.size());
  // The C callback takes a mutable handle; it must not keep it beyond the call.
  int index = m_callback(size, reinterpret_cast<CMessage*>(const_cast<MQMessage*>(&msg)), arg);
  // With 4 queues the answers 0 to 3 pass, while -1 and 4 throw. An empty queue list refuses every
  // index, so mqs[index] below is never out of range.
  if (index < 0 || index >= size) {
    THROW_MQEXCEPTION(MQClientException,
                      "the queue selector returned index " + std::to_string(index) + ", outside the " +
                          std::to_string(size) + " queues of topic " + msg.getTopic(),
                      -1);
  }
  return mqs[index];
}

}  // namespace ostrevia

namespace {

// SendMessageWithCompletion and its form with a time-out of the caller's (timeoutMillis < 0:
// the producer's send message time-out).
int sendWithCompletion(CProducer* producer, CMessage* msg, int timeoutMillis, CSendCompletion completion,
                       void* context) {
  return guardedStatus([&] {
    if (producer == nullptr || msg == nullptr || completion == nullptr) {
      return NULL_POINTER;
    }
    // A refusal reaches the library's completion on this thread, inside the call: it becomes
    // this call's failure. Every other outcome goes to the C completion, on a library thread.
    struct Refusal {
      std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> returned{false};
      std::unique_ptr<MQException> failure;  // written and read by the caller's thread only
      SendFailureKind kind = ostrevia::SEND_FAILURE_NONE;
    };
    std::shared_ptr<Refusal> refusal = std::make_shared<Refusal>();
    ostrevia::SendCompletion bridge = [refusal, completion, context](ostrevia::SendResult* result,
                                                                      MQException* failure, SendFailureKind kind) {
      if (failure != nullptr && !refusal->returned.load() && std::this_thread::get_id() == refusal->caller) {
        refusal->failure.reset(new MQException(*failure));
        refusal->kind = kind;
        return;
      }
      completeInC(completion, context, result, failure, kind);
    };
    if (timeoutMillis < 0) {
      asProducer(producer)->sendWithDeadline(*asMessage(msg), bridge, false);
    } else {
      asProducer(producer)->sendWithTimeout(*asMessage(msg), bridge, timeoutMillis, false);
    }
    refusal->returned.store(true);
    if (refusal->failure) {
      ostrevia::cinterface::recordSendRefusal(*refusal->failure, toCSendErrorKind(refusal->kind));
      return CALL_FAILED;
    }
    return OK;
  });
}

}  // namespace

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
    CSendStatus status = toCSendStatus(sent.getSendStatus());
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

void BeginSendBatch(void) {
  ostrevia::TcpRemotingClient::beginWriteBatch();
  ostrevia::DeadlineSends::beginStartBatch();
}

void EndSendBatch(void) {
  // The pool's starters are woken first, so that they encode while this thread writes.
  try {
    ostrevia::DeadlineSends::endStartBatch();
  } catch (...) {
    // Nothing leaves the C interface; the sends queued start when the next one wakes the pool.
  }
  try {
    ostrevia::TcpRemotingClient::endWriteBatch();
  } catch (...) {
    // Nothing leaves the C interface; a write that failed shows as its connection lost.
  }
}

int SendMessageWithCompletion(CProducer* producer, CMessage* msg, CSendCompletion completion, void* context) {
  return sendWithCompletion(producer, msg, -1, completion, context);
}

int SendMessageWithCompletionTimeout(CProducer* producer, CMessage* msg, int timeoutMillis, CSendCompletion completion,
                                     void* context) {
  return sendWithCompletion(producer, msg, timeoutMillis < 0 ? 0 : timeoutMillis, completion, context);
}

}  // extern "C"
