/*
 * Turns native counters into JavaScript values, through functions that Init places on the exports
 * object. Each call finds its environment from the function's data, checks that its first argument
 * is a wrapper made by that environment's constructor, and passes the wrapper's C handle to the
 * library. The two statistics functions take a snapshot, copy its totals and rows into new objects
 * and then destroy it, so the result holds no native memory. The tracing functions pass a switch
 * in and read one send's record out, and the delay function works from the message the environment
 * is delivering at that moment.
 */
#include "Stats.h"

#include "Producer.h"
#include "PushConsumer.h"
#include "c/CStats.h"

namespace __node_ostrevia__ {

namespace {

// The value travels as a double, so 64-bit counters cast by the callers are exact up to 2^53 and
// rounded beyond that.
void SetNumber(v8::Local<v8::Object> object, const char* key, double value) {
  Nan::Set(object, Nan::New(key).ToLocalChecked(), Nan::New<v8::Number>(value));
}

// -1 (unknown) becomes null.
void SetOffset(v8::Local<v8::Object> object, const char* key, int64_t value) {
  // Zero is a real offset and stays a number; only negative values become null, so 0 gives 0 and
  // -1 gives null.
  if (value < 0) {
    Nan::Set(object, Nan::New(key).ToLocalChecked(), Nan::Null());
  } else {
    SetNumber(object, key, static_cast<double>(value));
  }
}

// A null pointer becomes the empty string, because building a V8 string from a C string has to
// read its length. The text is copied into the JavaScript heap, so the caller may release its
// source afterwards.
void SetText(v8::Local<v8::Object> object, const char* key, const char* value) {
  Nan::Set(object, Nan::New(key).ToLocalChecked(), Nan::New(value != nullptr ? value : "").ToLocalChecked());
}

// The wrapper behind `value` when it is an object made by `constructor` of this environment.
template <typename Wrapper>
Wrapper* Unwrap(v8::Local<v8::Value> value, const Nan::Persistent<v8::Function>& constructor) {
  // Primitives and undefined, which the callers pass for a missing argument, end here with null,
  // as does a call made while the environment has no constructor stored.
  if (!value->IsObject() || constructor.IsEmpty()) return nullptr;
  v8::Local<v8::Object> object = value.As<v8::Object>();
  // Both tests are needed. InstanceOf only walks the prototype chain, so
  // Object.create(PushConsumer.prototype) would pass it while having no internal field to unwrap.
  // A check that throws counts as no match.
  if (object->InternalFieldCount() < 1 ||
      !object->InstanceOf(Nan::GetCurrentContext(), Nan::New(constructor)).FromMaybe(false)) {
    return nullptr;
  }
  return Nan::ObjectWrap::Unwrap<Wrapper>(object);
}

// Builds its result in three steps: the per-queue rows, the totals, then the object joining them.
// A wrong argument throws, whereas a wrapper without a C consumer still gets a full result with
// zero totals and no queues.
NAN_METHOD(ConsumerStats) {
  EnvironmentData* env = EnvironmentData::From(info);
  OstreviaPushConsumer* consumer =
      Unwrap<OstreviaPushConsumer>(info.Length() > 0 ? info[0] : Nan::Undefined().As<v8::Value>(), env->pushConsumerConstructor);
  if (consumer == nullptr) return Nan::ThrowTypeError("stats() must be called on a PushConsumer");
  CPushConsumer* handle = consumer->GetConsumer();
  CConsumerStats* stats = handle != nullptr ? GetPushConsumerStats(handle) : nullptr;
  // Zero-initialised so that a missing handle or snapshot leaves queueCount at 0: the loop below
  // then never runs, and never passes a null snapshot to the C getter.
  CConsumerStatsTotals totals{};
  if (stats != nullptr) GetConsumerStatsTotals(stats, &totals);

  v8::Local<v8::Array> queues = Nan::New<v8::Array>(totals.queueCount);
  for (int i = 0; i < totals.queueCount; ++i) {
    CQueueStats q;
    // q is uninitialised until the getter returns OK, so a failed row must be skipped before it is
    // read. Rows are stored by index, so a skipped row leaves its slot empty and the later ones
    // keep their positions.
    if (GetConsumerStatsQueue(stats, i, &q) != OK) continue;
    v8::Local<v8::Object> queue = Nan::New<v8::Object>();
    SetText(queue, "topic", q.topic);
    SetText(queue, "brokerName", q.brokerName);
    SetNumber(queue, "queueId", q.queueId);
    SetOffset(queue, "committedOffset", q.committedOffset);
    SetOffset(queue, "pulledOffset", q.pulledOffset);
    SetOffset(queue, "maxOffset", q.maxOffset);
    SetOffset(queue, "lag", q.lag);
    SetNumber(queue, "cachedMessages", q.cachedMessages);
    SetNumber(queue, "cachedBytes", static_cast<double>(q.cachedBytes));
    SetNumber(queue, "delivered", static_cast<double>(q.delivered));
    SetNumber(queue, "consumed", static_cast<double>(q.consumed));
    SetNumber(queue, "reconsumed", static_cast<double>(q.reconsumed));
    SetNumber(queue, "sentBack", static_cast<double>(q.sentBack));
    // A time of 0 or less is mapped to -1 so that SetOffset yields null; passed on directly, 0
    // would read as a moment in 1970.
    SetOffset(queue, "lastPullTime", q.lastPullMillis > 0 ? q.lastPullMillis : -1);
    SetOffset(queue, "lastConsumeTime", q.lastConsumeMillis > 0 ? q.lastConsumeMillis : -1);
    // The reason pointer decides whether the queue counts as blocked. When it is set, the detail
    // may still be null, giving an empty string, and the offset may be negative, giving null.
    if (q.blockedReason == nullptr) {
      Nan::Set(queue, Nan::New("blocked").ToLocalChecked(), Nan::Null());
    } else {
      v8::Local<v8::Object> blocked = Nan::New<v8::Object>();
      SetText(blocked, "reason", q.blockedReason);
      SetOffset(blocked, "offset", q.blockedOffset);
      SetText(blocked, "detail", q.blockedDetail);
      Nan::Set(queue, Nan::New("blocked").ToLocalChecked(), blocked);
    }
    Nan::Set(queues, static_cast<uint32_t>(i), queue);
  }
  v8::Local<v8::Object> total = Nan::New<v8::Object>();
  SetNumber(total, "queues", totals.queueCount);
  SetNumber(total, "blockedQueues", totals.blockedQueues);
  Nan::Set(total, Nan::New("paused").ToLocalChecked(), Nan::New<v8::Boolean>(totals.paused != 0));
  SetNumber(total, "cachedMessages", static_cast<double>(totals.cachedMessages));
  SetNumber(total, "cachedBytes", static_cast<double>(totals.cachedBytes));
  SetNumber(total, "lag", static_cast<double>(totals.lag));
  SetNumber(total, "delivered", static_cast<double>(totals.delivered));
  SetNumber(total, "consumed", static_cast<double>(totals.consumed));
  SetNumber(total, "reconsumed", static_cast<double>(totals.reconsumed));
  SetNumber(total, "sentBack", static_cast<double>(totals.sentBack));
  // Released only after the last read of the snapshot. Nothing between taking it and this line
  // returns early; a return added there would have to destroy it too.
  if (stats != nullptr) DestroyConsumerStats(stats);

  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  Nan::Set(result, Nan::New("queues").ToLocalChecked(), queues);
  Nan::Set(result, Nan::New("totals").ToLocalChecked(), total);
  info.GetReturnValue().Set(result);
}

// Follows the same course as ConsumerStats, with one row per broker: without a C producer the
// counters are all 0 and the broker list is empty.
NAN_METHOD(ProducerStats) {
  EnvironmentData* env = EnvironmentData::From(info);
  OstreviaProducer* producer =
      Unwrap<OstreviaProducer>(info.Length() > 0 ? info[0] : Nan::Undefined().As<v8::Value>(), env->producerConstructor);
  if (producer == nullptr) return Nan::ThrowTypeError("stats() must be called on a Producer");
  CProducer* handle = producer->GetProducer();
  CProducerStats* stats = handle != nullptr ? GetProducerStats(handle) : nullptr;
  CProducerStatsTotals totals{};
  if (stats != nullptr) GetProducerStatsTotals(stats, &totals);
  v8::Local<v8::Object> result = Nan::New<v8::Object>();
  SetNumber(result, "succeeded", static_cast<double>(totals.succeeded));
  SetNumber(result, "failed", static_cast<double>(totals.failed));
  SetNumber(result, "retried", static_cast<double>(totals.retried));
  SetNumber(result, "timedOut", static_cast<double>(totals.timedOut));
  SetNumber(result, "inFlight", static_cast<double>(totals.inFlight));
  v8::Local<v8::Array> brokers = Nan::New<v8::Array>(totals.brokerCount);
  for (int i = 0; i < totals.brokerCount; ++i) {
    CBrokerLatency b;
    // As with the queues, b holds nothing readable unless the getter succeeds.
    if (GetProducerStatsBroker(stats, i, &b) != OK) continue;
    v8::Local<v8::Object> broker = Nan::New<v8::Object>();
    SetText(broker, "brokerName", b.brokerName);
    SetNumber(broker, "samples", static_cast<double>(b.samples));
    SetNumber(broker, "p50", b.p50Millis);
    SetNumber(broker, "p99", b.p99Millis);
    Nan::Set(brokers, static_cast<uint32_t>(i), broker);
  }
  Nan::Set(result, Nan::New("brokers").ToLocalChecked(), brokers);
  if (stats != nullptr) DestroyProducerStats(stats);
  info.GetReturnValue().Set(result);
}

// producerTraceSends(producer, on): the library's send tracing on or off.
NAN_METHOD(ProducerTraceSends) {
  EnvironmentData* env = EnvironmentData::From(info);
  OstreviaProducer* producer =
      Unwrap<OstreviaProducer>(info.Length() > 0 ? info[0] : Nan::Undefined().As<v8::Value>(), env->producerConstructor);
  if (producer == nullptr || producer->GetProducer() == nullptr) return;
  // Only the value true switches tracing on; a missing argument, or a truthy one such as 1,
  // switches it off.
  SetProducerSendTracing(producer->GetProducer(), info.Length() > 1 && info[1]->IsTrue() ? 1 : 0);
}

// producerSendTrace(producer, msgId): { broker, attempts } of a traced send that succeeded
// (taken), or null.
NAN_METHOD(ProducerSendTrace) {
  EnvironmentData* env = EnvironmentData::From(info);
  OstreviaProducer* producer =
      Unwrap<OstreviaProducer>(info.Length() > 0 ? info[0] : Nan::Undefined().As<v8::Value>(), env->producerConstructor);
  // Set first, so that each early return below answers null instead of undefined. Unlike the
  // statistics functions, a wrong producer argument does not throw here.
  info.GetReturnValue().SetNull();
  if (producer == nullptr || producer->GetProducer() == nullptr || info.Length() < 2 || !info[1]->IsString()) return;
  Nan::Utf8String msgId(info[1]);
  char broker[256];
  int attempts = 0;
  // The pointer is null when the string could not be converted, so it is tested before the library
  // sees it. broker and attempts are used only after OK.
  if (*msgId == nullptr || TakeProducerSendTrace(producer->GetProducer(), *msgId, broker, sizeof(broker), &attempts) != OK) {
    return;
  }
  v8::Local<v8::Object> trace = Nan::New<v8::Object>();
  SetText(trace, "broker", broker);
  SetNumber(trace, "attempts", attempts);
  info.GetReturnValue().Set(trace);
}

// handOffDelay(): ms since the message whose listener call runs now came off the network;
// null outside a listener call or when unknown.
NAN_METHOD(HandOffDelay) {
  EnvironmentData* env = EnvironmentData::From(info);
  // Outside a delivery there is no message to ask about, and -1 takes the same path to null as a
  // negative age from the library.
  const int64_t micros = env->delivering != nullptr ? GetMessageReceivedAgeMicros(env->delivering) : -1;
  if (micros < 0) {
    info.GetReturnValue().SetNull();
  } else {
    // Dividing by 1000.0 keeps the fraction: 1500 microseconds become 1.5 ms.
    info.GetReturnValue().Set(Nan::New<v8::Number>(static_cast<double>(micros) / 1000.0));
  }
}

}  // namespace

// Each function is created with env->Data() attached, which is what EnvironmentData::From reads
// back on a call; without it a function could not tell which environment it serves. The
// constructors are looked up at call time, so they need not be set yet when this runs.
void Stats::Init(v8::Local<v8::Object> target, EnvironmentData* env) {
  Nan::Set(target, Nan::New("consumerStats").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(ConsumerStats, env->Data())).ToLocalChecked());
  Nan::Set(target, Nan::New("producerStats").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(ProducerStats, env->Data())).ToLocalChecked());
  Nan::Set(target, Nan::New("producerTraceSends").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(ProducerTraceSends, env->Data())).ToLocalChecked());
  Nan::Set(target, Nan::New("producerSendTrace").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(ProducerSendTrace, env->Data())).ToLocalChecked());
  Nan::Set(target, Nan::New("handOffDelay").ToLocalChecked(),
           Nan::GetFunction(Nan::New<v8::FunctionTemplate>(HandOffDelay, env->Data())).ToLocalChecked());
}

}  // namespace __node_ostrevia__
