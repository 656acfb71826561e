// Application callbacks through which asynchronous sends and pulls complete. They are
// called on the remoting client's callback threads, never under a library lock, so an
// implementation may block briefly but must not wait for another send or pull to finish.
#ifndef OSTREVIA_ASYNCCALLBACK_H_
#define OSTREVIA_ASYNCCALLBACK_H_

#include "MQClientException.h"
#include "MQMessageQueue.h"
#include "PullResult.h"
#include "SendResult.h"

namespace ostrevia {

// Common base, so the remoting layer can carry either kind behind one pointer.
class AsyncCallback {
 public:
  virtual ~AsyncCallback() = default;
};

class PullCallback : public AsyncCallback {
 public:
  ~PullCallback() override = default;
  // produceNext false means the consumer is stopping: no further pull is to be queued.
  virtual void onSuccess(MQMessageQueue& mq, PullResult& result, bool produceNext) = 0;
  virtual void onException(MQException& e) = 0;
};

class SendCallback : public AsyncCallback {
 public:
  // getDeleteType() value asking the library to delete the callback after its outcome.
  static const int DELETE_AFTER_CALLBACK = 1;

  ~SendCallback() override = default;
  virtual void onSuccess(SendResult& result) = 0;
  virtual void onException(MQException& e) = 0;
  // Anything but DELETE_AFTER_CALLBACK leaves the callback to its owner.
  virtual int getDeleteType() { return 0; }
};

}  // namespace ostrevia

#endif  // OSTREVIA_ASYNCCALLBACK_H_
