// Module initialisation: creates the environment's send pool and registers the JavaScript
// classes on the exports object.
#include <nan.h>

#include "ConsumerAck.h"
#include "Producer.h"
#include "PushConsumer.h"
#include "SendPool.h"

namespace __node_ostrevia__ {

NAN_MODULE_INIT(Init) {
  SendPool::Create(v8::Isolate::GetCurrent());
  OstreviaProducer::Init(target);
  OstreviaPushConsumer::Init(target);
  ConsumerAck::Init(target);
}

NODE_MODULE(ostrevia, Init)

}  // namespace __node_ostrevia__
