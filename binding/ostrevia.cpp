// Module initialisation, once per Node.js environment that loads the addon (the main thread's
// and each worker's): makes the environment's data (completion queue, delivery state, cleanup
// and exit hooks) and registers the JavaScript classes on the exports object.
#include <nan.h>

#include "CompletionQueue.h"
#include "ConsumerAck.h"
#include "EnvironmentData.h"
#include "Logger.h"
#include "Producer.h"
#include "PushConsumer.h"
#include "Stats.h"

namespace __node_ostrevia__ {

NAN_MODULE_INIT(Init) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  EnvironmentData* env = EnvironmentData::Create(isolate);
  env->sends = new CompletionQueue(isolate);
  OstreviaProducer::Init(target, env);
  OstreviaPushConsumer::Init(target, env);
  ConsumerAck::Init(target, env);
  Logger::Init(target, env);
  Stats::Init(target, env);
}

// Context-aware: loadable in any number of environments at once.
NAN_MODULE_WORKER_ENABLED(ostrevia, Init)

}  // namespace __node_ostrevia__
