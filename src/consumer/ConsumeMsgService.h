// The common base of the consume services: the push consumer hands them every batch it
// pulled and they run the listener on threads of their own. submitConsumeRequest is called
// from pull task threads and network pool threads; start and shutdown from the consumer's
// start() and shutdown(). The base holds no state; it gives the services the step that stops
// their pool.
#ifndef OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_
#define OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_

#include <vector>

#include "MQMessageExt.h"
#include "MQMessageListener.h"
#include "common/ThreadUtil.h"

namespace ostrevia {

class PullRequest;

class ConsumeMsgService {
 public:
  ConsumeMsgService() {}
  virtual ~ConsumeMsgService() {}
  ConsumeMsgService(const ConsumeMsgService&) = delete;
  ConsumeMsgService& operator=(const ConsumeMsgService&) = delete;

  virtual void start() {}
  virtual void shutdown() {}
  virtual void stopThreadPool() {}
  // A service may take the messages (move them out): the caller does not use them afterwards.
  virtual void submitConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs) {
    (void)request;
    (void)msgs;
  }
  virtual MessageListenerType getConsumeMsgSerivceListenerType() { return LISTENER_DEFAULT; }

 protected:
  // Stops the pool's service and joins its threads; the calling thread, when it is one of
  // them, is detached instead.
  static void stopPool(IoServiceThreads& pool);
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_
