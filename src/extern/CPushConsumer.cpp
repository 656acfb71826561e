// Push consumer functions of the C interface and the bridges from the library's listener
// interfaces to a C message callback. The functions take no lock and keep no state outside
// the handle, except the two bridge maps, which only the registering thread touches
// (registration and unregistration are made from one thread at a time). A null handle or
// string answers NULL_POINTER; a library failure answers CALL_FAILED with the thread's last
// error set: every body runs through guarded(), so no exception leaves a function, and the
// bridges let nothing a callback throws into the consume service either.
//
// A new setter follows the same shape:
//   int SetPushConsumerSomething(CPushConsumer* consumer, int value) {
//     return guardedStatus([&] {
//       if (consumer == nullptr) {
//         return NULL_POINTER;
//       }
//       asConsumer(consumer)->setSomething(value);
//       return OK;
//     });
//   }
#include "c/CPushConsumer.h"

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "ConsumeType.h"
#include "DefaultMQPushConsumer.h"
#include "MQMessageExt.h"
#include "MQMessageListener.h"
#include "extern/CLastError.h"
#include "log/Logging.h"

using ostrevia::ConsumeStatus;
using ostrevia::DefaultMQPushConsumer;
using ostrevia::MQMessageExt;
using ostrevia::cinterface::guarded;
using ostrevia::cinterface::guardedStatus;

namespace {

DefaultMQPushConsumer* asConsumer(CPushConsumer* consumer) {
  return reinterpret_cast<DefaultMQPushConsumer*>(consumer);
}

// Hands a batch to the callback one message at a time, in order; the first message not
// consumed stops the batch, so the rest are not seen before the batch comes back. A callback
// that throws (one written in C++) is a message not consumed: the exception ends here, at the
// C boundary, rather than in the consume service.
ConsumeStatus consumeBatch(MessageCallBack callback, CPushConsumer* consumer, const std::vector<MQMessageExt>& msgs) {
  if (callback == nullptr) {
    return ostrevia::RECONSUME_LATER;
  }
  for (const MQMessageExt& msg : msgs) {
    // The callback takes a mutable handle; it only reads, and only during the call.
    CMessageExt* handle = reinterpret_cast<CMessageExt*>(const_cast<MQMessageExt*>(&msg));
    int verdict = E_RECONSUME_LATER;
    try {
      verdict = callback(consumer, handle);
    } catch (const std::exception& e) {
      LOG_ERROR("message callback threw for msgId:%s:%s", msg.getMsgId().c_str(), e.what());
    } catch (...) {
      LOG_ERROR("message callback threw for msgId:%s", msg.getMsgId().c_str());
    }
    if (verdict != E_CONSUME_SUCCESS) {
      return ostrevia::RECONSUME_LATER;
    }
  }
  return ostrevia::CONSUME_SUCCESS;
}

}  // namespace

class MessageListenerInner : public ostrevia::MessageListenerConcurrently {
 public:
  MessageListenerInner(CPushConsumer* consumer, MessageCallBack callback)
      : m_pMsgReceiveCallback(callback), m_pConsumer(consumer) {}
  ~MessageListenerInner() override {}

  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    return consumeBatch(m_pMsgReceiveCallback, m_pConsumer, msgs);
  }

 private:
  MessageCallBack m_pMsgReceiveCallback;
  CPushConsumer* m_pConsumer;
};

class MessageListenerOrderlyInner : public ostrevia::MessageListenerOrderly {
 public:
  MessageListenerOrderlyInner(CPushConsumer* consumer, MessageCallBack callback)
      : m_pMsgReceiveCallback(callback), m_pConsumer(consumer) {}
  ~MessageListenerOrderlyInner() override {}

  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    return consumeBatch(m_pMsgReceiveCallback, m_pConsumer, msgs);
  }

 private:
  MessageCallBack m_pMsgReceiveCallback;
  CPushConsumer* m_pConsumer;
};

std::map<CPushConsumer*, MessageListenerInner*> g_ListenerMap;
std::map<CPushConsumer*, MessageListenerOrderlyInner*> g_OrderListenerMap;

namespace {

// Bridges replaced by a later registration. A running consumer may still be inside the old
// one on a consume thread, so it is deleted with the consumer's next unregistration (made
// after shutdown) or destruction rather than at once.
std::multimap<CPushConsumer*, ostrevia::MQMessageListener*> g_retiredListeners;

template <typename Bridge>
int registerBridge(std::map<CPushConsumer*, Bridge*>& bridges, CPushConsumer* consumer, MessageCallBack callback) {
  if (consumer == nullptr || callback == nullptr) {
    return NULL_POINTER;
  }
  Bridge* bridge = new Bridge(consumer, callback);
  asConsumer(consumer)->registerMessageListener(bridge);
  auto it = bridges.find(consumer);
  if (it != bridges.end()) {
    g_retiredListeners.emplace(consumer, it->second);
    it->second = bridge;
  } else {
    bridges[consumer] = bridge;
  }
  return OK;
}

void deleteRetired(CPushConsumer* consumer) {
  auto range = g_retiredListeners.equal_range(consumer);
  for (auto it = range.first; it != range.second; ++it) {
    delete it->second;
  }
  g_retiredListeners.erase(range.first, range.second);
}

template <typename Bridge>
void unregisterBridge(std::map<CPushConsumer*, Bridge*>& bridges, CPushConsumer* consumer) {
  auto it = bridges.find(consumer);
  if (it != bridges.end()) {
    delete it->second;
    bridges.erase(it);
  }
  deleteRetired(consumer);
}

}  // namespace

extern "C" {

CPushConsumer* CreatePushConsumer(const char* groupId) {
  return guarded<CPushConsumer*>(nullptr, [&]() -> CPushConsumer* {
    if (groupId == nullptr) {
      return nullptr;
    }
    std::unique_ptr<DefaultMQPushConsumer> consumer(new DefaultMQPushConsumer(groupId));
    consumer->setConsumeFromWhere(ostrevia::CONSUME_FROM_LAST_OFFSET);
    return reinterpret_cast<CPushConsumer*>(consumer.release());
  });
}

int DestroyPushConsumer(CPushConsumer* consumer) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    delete asConsumer(consumer);
    // Nothing can call the bridges of a destroyed consumer any more; dropping them here also
    // keeps a later consumer at the same address from inheriting them.
    unregisterBridge(g_ListenerMap, consumer);
    unregisterBridge(g_OrderListenerMap, consumer);
    return OK;
  });
}

int StartPushConsumer(CPushConsumer* consumer) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->start();
    return OK;
  });
}

int ShutdownPushConsumer(CPushConsumer* consumer) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->shutdown();
    return OK;
  });
}

int PausePushConsumer(CPushConsumer* consumer) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->pause();
    return OK;
  });
}

int ResumePushConsumer(CPushConsumer* consumer) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->resume();
    return OK;
  });
}

int SetPushConsumerGroupID(CPushConsumer* consumer, const char* groupId) {
  return guardedStatus([&] {
    if (consumer == nullptr || groupId == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setGroupName(groupId);
    return OK;
  });
}

const char* GetPushConsumerGroupID(CPushConsumer* consumer) {
  return guarded<const char*>(
      nullptr, [&] { return consumer == nullptr ? nullptr : asConsumer(consumer)->getGroupName().c_str(); });
}

int SetPushConsumerNameServerAddress(CPushConsumer* consumer, const char* namesrv) {
  return guardedStatus([&] {
    if (consumer == nullptr || namesrv == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setNamesrvAddr(namesrv);
    return OK;
  });
}

int Subscribe(CPushConsumer* consumer, const char* topic, const char* expression) {
  return guardedStatus([&] {
    if (consumer == nullptr || topic == nullptr || expression == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->subscribe(topic, expression);
    return OK;
  });
}

int SetPushConsumerMessageModel(CPushConsumer* consumer, int messageModel) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    // Unchecked here: start() refuses a model other than broadcasting and clustering.
    asConsumer(consumer)->setMessageModel(messageModel);
    return OK;
  });
}

int SetPushConsumerConsumeFromWhere(CPushConsumer* consumer, int consumeFromWhere) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    switch (consumeFromWhere) {
      case ostrevia::CONSUME_FROM_LAST_OFFSET:
      case ostrevia::CONSUME_FROM_FIRST_OFFSET:
      case ostrevia::CONSUME_FROM_TIMESTAMP:
        asConsumer(consumer)->setConsumeFromWhere(static_cast<ostrevia::ConsumeFromWhere>(consumeFromWhere));
        return OK;
      default:
        // 1 to 3 are settings of the library that start no queue: a consumer of them would
        // receive nothing, without a word.
        return NULL_POINTER;
    }
  });
}

int SetPushConsumerConsumeTimestamp(CPushConsumer* consumer, int64_t timestampMillis) {
  return guardedStatus([&] {
    if (consumer == nullptr || timestampMillis < 0) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setConsumeTimestamp(timestampMillis);
    return OK;
  });
}

int SetPushConsumerThreadCount(CPushConsumer* consumer, int threadCount) {
  return guardedStatus([&] {
    if (consumer == nullptr || threadCount == 0) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setConsumeThreadCount(threadCount);
    return OK;
  });
}

int SetPushConsumerMessageBatchMaxSize(CPushConsumer* consumer, int batchSize) {
  return guardedStatus([&] {
    if (consumer == nullptr || batchSize == 0) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setConsumeMessageBatchMaxSize(batchSize);
    return OK;
  });
}

// The library's setters ignore values out of their range; the caller hears of it here.
int SetPushConsumerMaxCachedMessagesPerQueue(CPushConsumer* consumer, int count) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setMaxCacheMsgSizePerQueue(count);
    return asConsumer(consumer)->getMaxCacheMsgSizePerQueue() == count ? OK : NULL_POINTER;
  });
}

int SetPushConsumerMaxCachedBytesPerQueue(CPushConsumer* consumer, int64_t bytes) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setMaxCacheBytesPerQueue(bytes);
    return asConsumer(consumer)->getMaxCacheBytesPerQueue() == bytes ? OK : NULL_POINTER;
  });
}

int SetPushConsumerMaxCachedBytes(CPushConsumer* consumer, int64_t bytes) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setMaxCacheBytes(bytes);
    return asConsumer(consumer)->getMaxCacheBytes() == bytes ? OK : NULL_POINTER;
  });
}

int SetPushConsumerSkipUndecodable(CPushConsumer* consumer, int skip) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setSkipUndecodable(skip != 0);
    return OK;
  });
}

int SetPushConsumerInstanceName(CPushConsumer* consumer, const char* instanceName) {
  return guardedStatus([&] {
    if (consumer == nullptr || instanceName == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setInstanceName(instanceName);
    return OK;
  });
}

int SetPushConsumerSessionCredentials(CPushConsumer* consumer, const char* accessKey, const char* secretKey,
                                      const char* channel) {
  return guardedStatus([&] {
    if (consumer == nullptr || accessKey == nullptr || secretKey == nullptr || channel == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setSessionCredentials(accessKey, secretKey, channel);
    return OK;
  });
}

int SetPushConsumerLogPath(CPushConsumer* consumer, const char* /*logPath*/) {
  return guardedStatus([&] { return consumer == nullptr ? NULL_POINTER : OK; });
}

int SetPushConsumerLogFileNumAndSize(CPushConsumer* consumer, int fileNum, int64_t fileSize) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setLogFileSizeAndNum(fileNum, fileSize);
    return OK;
  });
}

int SetPushConsumerLogLevel(CPushConsumer* consumer, CLogLevel level) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    asConsumer(consumer)->setLogLevel(static_cast<int>(level));
    return OK;
  });
}

int RegisterMessageCallback(CPushConsumer* consumer, MessageCallBack callback) {
  return guardedStatus([&] { return registerBridge(g_ListenerMap, consumer, callback); });
}

int RegisterMessageCallbackOrderly(CPushConsumer* consumer, MessageCallBack callback) {
  return guardedStatus([&] { return registerBridge(g_OrderListenerMap, consumer, callback); });
}

int UnregisterMessageCallback(CPushConsumer* consumer) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    unregisterBridge(g_ListenerMap, consumer);
    return OK;
  });
}

int UnregisterMessageCallbackOrderly(CPushConsumer* consumer) {
  return guardedStatus([&] {
    if (consumer == nullptr) {
      return NULL_POINTER;
    }
    unregisterBridge(g_OrderListenerMap, consumer);
    return OK;
  });
}

}  // extern "C"
