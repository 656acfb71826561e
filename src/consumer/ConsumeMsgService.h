// The common base of the consume services: the push consumer hands them every batch it
// pulled and they run the listener on threads of their own. submitConsumeRequest is called
// from pull task threads and network pool threads; start and shutdown from the consumer's
// start() and shutdown(). The base does nothing and holds no state.
#ifndef OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_
#define OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_

#include <vector>

#include "MQMessageExt.h"
#include "MQMessageListener.h"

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
  virtual void submitConsumeRequest(PullRequest* request, std::vector<MQMessageExt>& msgs) {
    (void)request;
    (void)msgs;
  }
  virtual MessageListenerType getConsumeMsgSerivceListenerType() { return LISTENER_DEFAULT; }
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_
