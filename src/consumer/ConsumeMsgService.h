// The common base of the consume services: the push consumer hands them every batch it
// pulled and they run the listener on threads of their own. submitConsumeRequest is called
// from pull task threads and network pool threads; start and shutdown from the consumer's
// start() and shutdown(). The base holds no state; it gives the services the steps that start
// and stop a pool of threads running an io_context.
#ifndef OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_
#define OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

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

 protected:
  // Starts max(1, count) threads running ioService under the thread name given.
  static std::vector<std::thread> startPool(boost::asio::io_context& ioService, int count, const char* threadName);
  // Joins the pool's threads; the calling thread, when it is one of them, is detached instead.
  static void joinPool(std::vector<std::thread>& threads);
};

}  // namespace ostrevia

#endif  // OSTREVIA_CONSUMER_CONSUMEMSGSERVICE_H_
