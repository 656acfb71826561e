// producerStats(producer) and consumerStats(consumer): the statistics snapshots of the C
// interface (include/c/CStats.h) as plain JavaScript objects; lib/index.js makes them the
// stats() methods of Producer and PushConsumer. JavaScript thread only; no lock of its own.
#ifndef OSTREVIA_BINDING_STATS_H_
#define OSTREVIA_BINDING_STATS_H_

#include <nan.h>

#include "EnvironmentData.h"

namespace __node_ostrevia__ {

class Stats {
 public:
  static void Init(v8::Local<v8::Object> target, EnvironmentData* env);
};

}  // namespace __node_ostrevia__

#endif  // OSTREVIA_BINDING_STATS_H_
