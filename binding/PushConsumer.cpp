#include "PushConsumer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "CapturedError.h"
#include "ClientConstructor.h"
#include "Conversion.h"
#include "LifecycleWorker.h"
#include "c/CMessage.h"
#include "c/CMessageExt.h"

namespace __node_ostrevia__ {

namespace {

const int DEFAULT_LOG_FILE_NUM = 3;
const int64_t DEFAULT_LOG_FILE_SIZE = 104857600;

// The message object's own keys, in order: "topic", "tags", "keys", "body", "msgId" (ReadMessage).
const int MESSAGE_KEY_COUNT = 5;
// The values handed to the deliver function after the five text keys: the body buffer and the
// nine of GetMessageMetadata.
const int MESSAGE_EXTRA_COUNT = 10;
// Builds the message object and calls the listener with the global object as receiver. The
// message's own (enumerable) properties are the five text keys, in order; the whole body
// ("bodyBuffer") and the broker's metadata are private fields read through accessors of the
// prototype, so that Object.keys, JSON.stringify and spreading see the five keys only, and a
// message costs one allocation of an object whose shape never changes. An object made in
// JavaScript is made in one step, where property stores through the embedder interface cost a
// map transition and a runtime lookup each (measured: about a third of a delivery). The user
// properties come as a flat [name, value, ...] list (or undefined when there are none) and
// become a frozen object on first read. Reflect.apply, the global object and the other
// built-ins are taken once, so a script that replaces one later does not change how listeners
// are called.
// A listener that returns a thenable gives its verdict when that settles, unless it called
// done first: fulfilment consumes, rejection does not and is reported. `verdict(ack, consumed)`
// (native) gives an ack's verdict and tells whether it was still owed. A report goes to the
// consumer's 'error' listeners, or is a process warning when it has none: it never throws and
// never ends the process.
// The source evaluates to a function of `verdict` returning [deliver, reportTimeout].
const char DELIVER_SOURCE[] =
    "(function (verdict) {\n"
    "  'use strict';\n"
    "  const apply = Reflect.apply;\n"
    "  const global = globalThis;\n"
    "  const freeze = Object.freeze;\n"
    "  const fromEntries = Object.fromEntries;\n"
    "  const ErrorClass = Error;\n"
    "  const NO_PROPERTIES = freeze({});\n"
    "  class Message {\n"
    "    #bodyBuffer; #queueId; #queueOffset; #reconsumeTimes; #bornTimestamp; #storeTimestamp;\n"
    "    #bornHost; #storeHost; #delayTimeLevel; #propertyList; #properties = null;\n"
    "    constructor(topic, tags, keys, body, msgId, bodyBuffer, queueId, queueOffset, reconsumeTimes,\n"
    "                bornTimestamp, storeTimestamp, bornHost, storeHost, delayTimeLevel, propertyList) {\n"
    "      this.topic = topic;\n"
    "      this.tags = tags;\n"
    "      this.keys = keys;\n"
    "      this.body = body;\n"
    "      this.msgId = msgId;\n"
    "      this.#bodyBuffer = bodyBuffer;\n"
    "      this.#queueId = queueId;\n"
    "      this.#queueOffset = queueOffset;\n"
    "      this.#reconsumeTimes = reconsumeTimes;\n"
    "      this.#bornTimestamp = bornTimestamp;\n"
    "      this.#storeTimestamp = storeTimestamp;\n"
    "      this.#bornHost = bornHost;\n"
    "      this.#storeHost = storeHost;\n"
    "      this.#delayTimeLevel = delayTimeLevel;\n"
    "      this.#propertyList = propertyList;\n"
    "    }\n"
    "    get bodyBuffer() { return this.#bodyBuffer; }\n"
    "    get queueId() { return this.#queueId; }\n"
    "    get queueOffset() { return this.#queueOffset; }\n"
    "    get reconsumeTimes() { return this.#reconsumeTimes; }\n"
    "    get bornTimestamp() { return this.#bornTimestamp; }\n"
    "    get storeTimestamp() { return this.#storeTimestamp; }\n"
    "    get bornHost() { return this.#bornHost; }\n"
    "    get storeHost() { return this.#storeHost; }\n"
    "    get delayTimeLevel() { return this.#delayTimeLevel; }\n"
    "    get properties() {\n"
    "      if (this.#properties === null) {\n"
    "        const list = this.#propertyList;\n"
    "        if (list === undefined) {\n"
    "          this.#properties = NO_PROPERTIES;\n"
    "        } else {\n"
    "          const entries = [];\n"
    "          for (let i = 0; i < list.length; i += 2) entries.push([list[i], list[i + 1]]);\n"
    "          this.#properties = freeze(fromEntries(entries));\n"
    "        }\n"
    "        this.#propertyList = undefined;\n"
    "      }\n"
    "      return this.#properties;\n"
    "    }\n"
    "  }\n"
    "  function report(consumer, error) {\n"
    "    if (typeof consumer.listenerCount === 'function' && consumer.listenerCount('error') > 0) {\n"
    "      consumer.emit('error', error);\n"
    "    } else {\n"
    "      global.process.emitWarning(error);\n"
    "    }\n"
    "  }\n"
    "  function where(topic, msgId, queueId, queueOffset) {\n"
    "    return `message ${msgId} (topic ${topic}, queue ${queueId}, offset ${queueOffset})`;\n"
    "  }\n"
    "  function deliveryError(code, text, topic, msgId, queueId, queueOffset, cause) {\n"
    "    const error = new ErrorClass(text, cause === undefined ? undefined : { cause });\n"
    "    error.code = code;\n"
    "    error.topic = topic;\n"
    "    error.msgId = msgId;\n"
    "    error.queueId = queueId;\n"
    "    error.queueOffset = queueOffset;\n"
    "    return error;\n"
    "  }\n"
    "  function describe(reason) {\n"
    "    try {\n"
    "      return String(reason);\n"
    "    } catch (_) {\n"
    "      return 'a value without a string form';\n"
    "    }\n"
    "  }\n"
    "  function settle(consumer, message, ack, result, then) {\n"
    "    let settled = false;\n"
    "    const fulfilled = () => {\n"
    "      if (settled) return;\n"
    "      settled = true;\n"
    "      verdict(ack, true);\n"
    "    };\n"
    "    const rejected = (reason) => {\n"
    "      if (settled) return;\n"
    "      settled = true;\n"
    "      const { topic, msgId, queueId, queueOffset } = message;\n"
    "      const it = where(topic, msgId, queueId, queueOffset);\n"
    "      const text = verdict(ack, false)\n"
    "        ? `${it} not consumed: the listener's promise was rejected: ${describe(reason)}`\n"
    "        : `the listener's promise for ${it} was rejected after its verdict: ${describe(reason)}`;\n"
    "      report(consumer, deliveryError('ERR_LISTENER_REJECTED', text, topic, msgId, queueId, queueOffset, reason));\n"
    "    };\n"
    "    try {\n"
    "      apply(then, result, [fulfilled, rejected]);\n"
    "    } catch (err) {\n"
    "      rejected(err);\n"
    "    }\n"
    "  }\n"
    "  function deliver(listener, consumer, ack, topic, tags, keys, body, msgId, bodyBuffer, queueId, queueOffset,\n"
    "                   reconsumeTimes, bornTimestamp, storeTimestamp, bornHost, storeHost, delayTimeLevel,\n"
    "                   propertyList) {\n"
    "    const message = new Message(topic, tags, keys, body, msgId, bodyBuffer, queueId, queueOffset,\n"
    "                                reconsumeTimes, bornTimestamp, storeTimestamp, bornHost, storeHost,\n"
    "                                delayTimeLevel, propertyList);\n"
    "    const result = apply(listener, global, [message, ack]);\n"
    "    if ((typeof result === 'object' && result !== null) || typeof result === 'function') {\n"
    "      const then = result.then;\n"
    "      if (typeof then === 'function') settle(consumer, message, ack, result, then);\n"
    "    }\n"
    "  }\n"
    "  // The watchdog answered a delivery: after consumeTimeout, or at the end of the shutdown's wait.\n"
    "  function reportTimeout(consumer, ms, shuttingDown, topic, msgId, queueId, queueOffset) {\n"
    "    const it = where(topic, msgId, queueId, queueOffset);\n"
    "    const text = shuttingDown\n"
    "      ? `${it} not consumed: no verdict within ${ms} ms of shutdown(); it will be delivered again`\n"
    "      : `${it} not consumed: no verdict within the consumeTimeout of ${ms} ms; it will be delivered again`;\n"
    "    report(consumer, deliveryError('ERR_CONSUME_TIMEOUT', text, topic, msgId, queueId, queueOffset));\n"
    "  }\n"
    "  return [deliver, reportTimeout];\n"
    "})";
// How long shutdown() waits for the verdicts still owed when there is no "consumeTimeout".
const uint64_t SHUTDOWN_GRACE_MS = 10000;
// The longest "consumeTimeout" taken (about 24.8 days); a longer one is cut to it.
const double MAX_CONSUME_TIMEOUT_MS = 2147483647.0;
// Bodies up to this size share one buffer per drain round instead of one allocation each.
const size_t POOLED_BODY_MAX = 8192;
// Rounds of one drain, so that a steady stream of records still lets the loop run its other work.
const int MAX_DRAIN_PASSES = 8;
// Entries of an environment's pending table; a token is generation * MAX_PENDING + index, an
// exact double for every 32-bit generation.
const uint64_t MAX_PENDING = 1 << 20;
const double MAX_TOKEN = 4294967295.0 * MAX_PENDING + (MAX_PENDING - 1);

enum PushConsumerWorkerType { START_PUSH_CONSUMER = 0, SHUTDOWN_PUSH_CONSUMER = 1 };

// Process-wide, shared by every environment; initialised once, by the first module load.
// Held while one message field is read through the C getters.
uv_mutex_t _get_msg_ext_column_lock;

// Guards _push_consumer_map and every environment's async handle pointer: a consume thread
// looks its wrapper up, queues its record on the wrapper's environment's queue and signals
// that environment's handle without letting go of it, so once a JavaScript thread has
// removed a wrapper no record of it can be queued, and no signal reaches a closed handle.
// Each environment adds and removes only its own wrappers.
uv_mutex_t s_mapMutex;
std::map<CPushConsumer*, OstreviaPushConsumer*> _push_consumer_map;

// Serialises the C calls that register, replace and drop message callbacks (the C interface
// keeps them in process-wide maps that one thread at a time may touch), between the
// JavaScript threads of the environments. A leaf: nothing else is taken under it.
uv_mutex_t s_bridgeMutex;

uv_once_t s_locksOnce = UV_ONCE_INIT;

void InitLocks() {
  uv_mutex_init(&_get_msg_ext_column_lock);
  uv_mutex_init(&s_mapMutex);
  uv_mutex_init(&s_bridgeMutex);
}

// verdict(ack, consumed): the verdict that an async listener's promise gives; true when the ack
// still owed it. Reachable only from the deliver function, which passes acks it made.
NAN_METHOD(GiveVerdict) {
  if (info.Length() < 2 || !info[0]->IsObject()) {
    return;
  }
  EnvironmentData* env = EnvironmentData::From(info);
  info.GetReturnValue().Set(ConsumerAck::Give(env, info[0].As<v8::Object>(),
                                              info[1]->IsTrue() ? E_CONSUME_SUCCESS : E_RECONSUME_LATER));
}

// The two functions DELIVER_SOURCE makes, deliver and reportTimeout, in the context given;
// false when the source did not give them.
bool CompileDeliver(v8::Local<v8::Context> context, v8::Local<v8::Value> data, v8::Local<v8::Function>* deliver,
                    v8::Local<v8::Function>* reportTimeout) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::String> source = Nan::New(DELIVER_SOURCE).ToLocalChecked();
  v8::ScriptOrigin origin(isolate, Nan::New("ostrevia:deliver").ToLocalChecked());
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> factory;
  v8::Local<v8::Function> verdict;
  if (!v8::Script::Compile(context, source, &origin).ToLocal(&script) || !script->Run(context).ToLocal(&factory) ||
      !factory->IsFunction() || !Nan::GetFunction(Nan::New<v8::FunctionTemplate>(GiveVerdict, data)).ToLocal(&verdict)) {
    return false;
  }
  v8::Local<v8::Value> argv[] = {verdict};
  v8::Local<v8::Value> made;
  if (!factory.As<v8::Function>()->Call(context, Nan::Undefined(), 1, argv).ToLocal(&made) || !made->IsArray()) {
    return false;
  }
  v8::Local<v8::Value> first = Nan::Get(made.As<v8::Object>(), 0).FromMaybe(v8::Local<v8::Value>());
  v8::Local<v8::Value> second = Nan::Get(made.As<v8::Object>(), 1).FromMaybe(v8::Local<v8::Value>());
  if (first.IsEmpty() || !first->IsFunction() || second.IsEmpty() || !second->IsFunction()) {
    return false;
  }
  *deliver = first.As<v8::Function>();
  *reportTimeout = second.As<v8::Function>();
  return true;
}

// One walk over a message's properties gives its tags and keys (the texts the message holds,
// as GetMessageTags and GetMessageKeys give them), whether it carries a delay level, and its
// user properties (every property but those the library reserves) as name, value, ... in
// JavaScript strings. The three names are those of the properties string on the wire.
struct PropertyWalk {
  const char* tags = nullptr;
  const char* keys = nullptr;
  bool delay = false;
  std::vector<v8::Local<v8::Value>> user;
};

int VisitProperty(void* arg, const char* name, const char* value, int reserved) {
  PropertyWalk* walk = static_cast<PropertyWalk*>(arg);
  if (std::strcmp(name, "TAGS") == 0) {
    walk->tags = value;
  } else if (std::strcmp(name, "KEYS") == 0) {
    walk->keys = value;
  } else if (std::strcmp(name, "DELAY") == 0) {
    walk->delay = true;
  } else if (reserved == 0) {
    walk->user.push_back(Nan::New(name).ToLocalChecked());
    walk->user.push_back(Nan::New(value).ToLocalChecked());
  }
  return 0;
}

v8::Local<v8::String> TextOrEmpty(const char* text) {
  return text == nullptr || *text == '\0' ? Nan::EmptyString() : Nan::New(text).ToLocalChecked();
}

// The last host text made into a JavaScript string, per host kind: the messages of one broker
// share their store host and mostly their born host, so a delivery seldom makes a new string.
// JavaScript thread only.
struct HostCache {
  char text[OSTREVIA_HOST_TEXT_SIZE] = "";
  Nan::Persistent<v8::String> value;
};

}  // namespace

// One environment's delivery: the queue its consume threads put records on, the async handle
// that wakes its loop, and what its drains use. Made by the class initialiser, freed by the
// environment's cleanup hook.
struct DeliveryState {
  // Set and cleared under s_mapMutex; null while the environment has no PushConsumer object.
  uv_async_t* async = nullptr;
  // Guards queued only (taken after s_mapMutex, never the other way round).
  uv_mutex_t queueMutex;
  std::vector<MessageHandlerParam*> queued;
  // Guarded by queueMutex: the drain under way takes the queue once more before it ends, so a
  // record queued now needs no signal (which would cost its consume thread a system call and
  // the loop a wake-up that finds the queue empty).
  bool drainTakesMore = false;

  // JavaScript thread only: records taken from the queue and not yet delivered, the
  // PushConsumer objects alive (the handle exists while there is one) and the count of started consumers (the handle keeps the loop alive
  // while there is one).
  std::deque<MessageHandlerParam*> draining;
  std::set<OstreviaPushConsumer*> consumers;
  int started = 0;
  // A listener call was cut short by the termination of this environment's thread (a
  // worker's terminate()): no listener is called again, since a second call would run
  // unchecked (the termination ends with the call it cut short); the teardown that follows
  // answers what is left.
  bool halted = false;

  Nan::Persistent<v8::Context> context;
  // The two functions made from DELIVER_SOURCE.
  Nan::Persistent<v8::Function> deliver;
  Nan::Persistent<v8::Function> reportTimeout;
  // The async resource of listener calls. One callback scope spans a whole drain, so the
  // host's callback bookkeeping (async hooks, then microtasks and next-tick callbacks once the
  // scope closes) is paid once per wake-up rather than once per message.
  Nan::Persistent<v8::Object> resource;
  node::async_context asyncContext = {0, 0};

  HostCache bornHosts;
  HostCache storeHosts;

  // JavaScript thread only: the deliveries whose verdict is owed, of every consumer of the
  // environment (at most the sum of their consume threads, and those the watchdog has not yet
  // answered), with the free entries on a list.
  std::vector<PendingDelivery> pending;
  int32_t freePending = -1;

  // A new entry's token; -1 when the table is full.
  double AddPending(OstreviaPushConsumer* consumer, ConsumerAckInner* slot, CMessageExt* msg, uint64_t deadline) {
    int32_t index = freePending;
    if (index >= 0) {
      freePending = pending[index].nextFree;
    } else if (pending.size() < MAX_PENDING) {
      index = static_cast<int32_t>(pending.size());
      pending.push_back(PendingDelivery{nullptr, nullptr, nullptr, 0, 0, -1});
    } else {
      return -1;
    }
    PendingDelivery& entry = pending[index];
    entry.consumer = consumer;
    entry.slot = slot;
    entry.msg = msg;
    entry.deadline = deadline;
    ++entry.generation;
    return static_cast<double>(entry.generation) * MAX_PENDING + index;
  }

  // The entry a token names, while it is owed; null otherwise.
  PendingDelivery* FindPending(double token) {
    if (!(token >= 0) || token > MAX_TOKEN) {
      return nullptr;
    }
    const uint64_t value = static_cast<uint64_t>(token);
    const uint64_t index = value % MAX_PENDING;
    if (index >= pending.size()) {
      return nullptr;
    }
    PendingDelivery& entry = pending[index];
    return entry.consumer != nullptr && entry.generation == value / MAX_PENDING ? &entry : nullptr;
  }

  // Frees an entry and hands its slot back for the verdict.
  ConsumerAckInner* RemovePending(PendingDelivery* entry) {
    ConsumerAckInner* slot = entry->slot;
    entry->consumer = nullptr;
    entry->slot = nullptr;
    entry->msg = nullptr;
    entry->nextFree = freePending;
    freePending = static_cast<int32_t>(entry - pending.data());
    return slot;
  }

  DeliveryState() { uv_mutex_init(&queueMutex); }
  ~DeliveryState() { uv_mutex_destroy(&queueMutex); }
};

namespace {

v8::Local<v8::String> HostString(HostCache* cache, const char* text) {
  if (!cache->value.IsEmpty() && std::strcmp(cache->text, text) == 0) {
    return Nan::New(cache->value);
  }
  v8::Local<v8::String> value = Nan::New(text).ToLocalChecked();
  cache->value.Reset(value);
  std::snprintf(cache->text, sizeof(cache->text), "%s", text);
  return value;
}

// Everything a delivery hands to the listener, read under the column lock in one hold: into
// keys[0] to [4] the five text keys (topic, tags and keys as the property walk finds them, the
// body as text, the message id), into *body the body buffer (a slice of `pool` when small), and
// into `out` the broker's metadata as the deliver function takes it after the body buffer:
// queue id, queue offset, reconsume times, born and store timestamps, born and store hosts,
// delay level and the user properties (undefined when there are none). Offsets and timestamps
// become doubles: exact up to 2^53, which no real offset or time in milliseconds reaches.
// The strings are made straight from the message's text, without a copy between.
void ReadMessage(DeliveryState* delivery, CMessageExt* msg, BodyPool* pool, v8::Local<v8::Value>* keys,
                 v8::Local<v8::Value>* body, v8::Local<v8::Value>* out) {
  CMessageExtInfo info = {};
  PropertyWalk walk;
  int length = 0;
  uv_mutex_lock(&_get_msg_ext_column_lock);
  ForEachMessageProperty(msg, VisitProperty, &walk);
  keys[0] = TextOrEmpty(GetMessageTopic(msg));
  keys[1] = TextOrEmpty(walk.tags);
  keys[2] = TextOrEmpty(walk.keys);
  keys[3] = TextOrEmpty(GetMessageBody(msg));
  keys[4] = TextOrEmpty(GetMessageId(msg));
  const char* bytes = GetMessageBodyBytes(msg, &length);
  v8::Local<v8::Object> buffer;
  *body = pool->Copy(bytes, bytes == nullptr ? 0 : static_cast<size_t>(length)).ToLocal(&buffer)
              ? v8::Local<v8::Value>(buffer)
              : v8::Local<v8::Value>(Nan::Undefined());
  GetMessageExtInfo(msg, &info);
  int delayTimeLevel = walk.delay ? GetMessageDelayTimeLevel(msg) : 0;
  uv_mutex_unlock(&_get_msg_ext_column_lock);
  out[0] = Nan::New<v8::Integer>(info.queueId);
  out[1] = Nan::New<v8::Number>(static_cast<double>(info.queueOffset));
  out[2] = Nan::New<v8::Integer>(info.reconsumeTimes);
  out[3] = Nan::New<v8::Number>(static_cast<double>(info.bornTimestamp));
  out[4] = Nan::New<v8::Number>(static_cast<double>(info.storeTimestamp));
  out[5] = HostString(&delivery->bornHosts, info.bornHost);
  out[6] = HostString(&delivery->storeHosts, info.storeHost);
  out[7] = Nan::New<v8::Integer>(delayTimeLevel);
  if (walk.user.empty()) {
    out[8] = Nan::Undefined();
  } else {
    out[8] = v8::Array::New(v8::Isolate::GetCurrent(), walk.user.data(), walk.user.size());
  }
}

// The handle's data is its environment, which waits for this before it is freed.
void FreeAsyncHandle(uv_handle_t* handle) {
  EnvironmentData* env = static_cast<EnvironmentData*>(handle->data);
  delete reinterpret_cast<uv_async_t*>(handle);
  env->HandleClosed();
}

void CloseAsyncHandle(EnvironmentData* env, uv_async_t* handle) {
  env->HandleClosing();
  uv_close(reinterpret_cast<uv_handle_t*>(handle), FreeAsyncHandle);
}

size_t BodyLength(CMessageExt* msg) {
  int length = 0;
  uv_mutex_lock(&_get_msg_ext_column_lock);
  GetMessageBodyBytes(msg, &length);
  uv_mutex_unlock(&_get_msg_ext_column_lock);
  return static_cast<size_t>(length);
}

// Moves every queued record to `draining`; false when there was none. `pooled` receives the
// size of their small bodies, read while each record's consume thread surely still waits.
// `again`: the drain takes the queue once more after delivering these (when there are any).
bool TakeQueued(DeliveryState* delivery, size_t* pooled, bool again) {
  std::vector<MessageHandlerParam*> taken;
  uv_mutex_lock(&delivery->queueMutex);
  taken.swap(delivery->queued);
  delivery->drainTakesMore = again && !taken.empty();
  uv_mutex_unlock(&delivery->queueMutex);
  *pooled = 0;
  for (MessageHandlerParam* param : taken) {
    size_t length = BodyLength(param->msg);
    if (length <= POOLED_BODY_MAX) {
      *pooled += length;
    }
  }
  delivery->draining.insert(delivery->draining.end(), taken.begin(), taken.end());
  return !taken.empty();
}

// The async handle's callback: delivers every record queued since the last wake-up (several
// signals merge into one), in queue order, then what was queued meanwhile, up to
// MAX_DRAIN_PASSES rounds: the consume threads answered in one round queue their next
// records while it runs, and taking those at once saves a wake-up of the loop and a callback
// scope each. The handle's data is its environment.
void DrainDeliveries(uv_async_t* handle) {
  EnvironmentData* env = static_cast<EnvironmentData*>(handle->data);
  if (env->Stopping()) {
    return;  // torn down: every record was answered
  }
  DeliveryState* delivery = env->delivery;
  size_t pooled = 0;
  if (delivery->halted || !TakeQueued(delivery, &pooled, MAX_DRAIN_PASSES > 1)) {
    return;
  }
  v8::Isolate* isolate = env->Isolate();
  Nan::HandleScope scope;
  v8::Local<v8::Context> context = Nan::New(delivery->context);
  v8::Context::Scope contextScope(context);
  // Declared before the callback scope, so that verdicts given by the microtasks and next-tick
  // callbacks run as it closes are in the round too.
  ConsumerAckInner::WakeRound wakeRound;
  node::CallbackScope callbackScope(isolate, Nan::New(delivery->resource), delivery->asyncContext);
  for (int pass = 1;; ++pass) {
    BodyPool pool(isolate, pooled);
    while (!delivery->draining.empty() && !delivery->halted) {
      MessageHandlerParam* param = delivery->draining.front();
      delivery->draining.pop_front();
      param->consumer->Deliver(param, &pool);
    }
    // The sleepers of this pass need not wait for the next: their next records may be ready
    // by the time it ends.
    ConsumerAckInner::WakeRound::Flush();
    if (delivery->halted) {
      // No record is delivered any more (the teardown answers them): none needs a signal.
      uv_mutex_lock(&delivery->queueMutex);
      delivery->drainTakesMore = false;
      uv_mutex_unlock(&delivery->queueMutex);
      break;
    }
    if (pass == MAX_DRAIN_PASSES || !TakeQueued(delivery, &pooled, pass + 1 < MAX_DRAIN_PASSES)) {
      break;
    }
  }
}

// Start or shutdown of a consumer on the host's work pool.
class PushConsumerStartOrShutdownWorker : public LifecycleWorker {
 public:
  PushConsumerStartOrShutdownWorker(Nan::Callback* callback, v8::Local<v8::Object> self,
                                    OstreviaPushConsumer* wrapper, PushConsumerWorkerType type)
      : LifecycleWorker(callback, self, wrapper->Environment()),
        wrapper(wrapper),
        consumer_ptr(wrapper->GetConsumer()),
        type(type) {}

 protected:
  int Run() override {
    if (type == START_PUSH_CONSUMER) return StartPushConsumer(consumer_ptr);
    if (type == SHUTDOWN_PUSH_CONSUMER) return ShutdownPushConsumer(consumer_ptr);
    return 0;
  }

  void HandleOKCallback() override {
    // A consumer that did not start, or has shut down, no longer keeps the process alive.
    if (type == SHUTDOWN_PUSH_CONSUMER || ret != 0) {
      wrapper->Release();
    }
    LifecycleWorker::HandleOKCallback();
  }

  void HandleErrorCallback() override {
    wrapper->Release();
    LifecycleWorker::HandleErrorCallback();
  }

 private:
  OstreviaPushConsumer* wrapper;  // borrowed: pinned through "self"
  CPushConsumer* consumer_ptr;    // borrowed: the wrapper owns it
  PushConsumerWorkerType type;
};

Nan::Callback* CallbackArg(const Nan::FunctionCallbackInfo<v8::Value>& info, int index) {
  if (info.Length() > index && info[index]->IsFunction()) {
    return new Nan::Callback(info[index].As<v8::Function>());
  }
  return nullptr;
}

// Shuts a collected consumer down on the work pool (shutdown waits for the consume threads
// and the network, which must not stall the event loop), then destroys it back on the
// JavaScript thread, where the C bridges are registered and unregistered. The environment
// counts the request, so that its teardown waits for the shutdown.
struct ConsumerReaper {
  uv_work_t request;
  CPushConsumer* consumer;
  EnvironmentData* env;
};

void ShutdownQuietly(CPushConsumer* consumer) {
  // A failure has nobody to report to: the JavaScript object is gone.
  ShutdownPushConsumer(consumer);
}

void DestroyQuietly(CPushConsumer* consumer) {
  uv_mutex_lock(&s_bridgeMutex);
  DestroyPushConsumer(consumer);
  uv_mutex_unlock(&s_bridgeMutex);
}

void ReapConsumer(uv_work_t* request) {
  ConsumerReaper* reaper = static_cast<ConsumerReaper*>(request->data);
  ShutdownQuietly(reaper->consumer);
  reaper->env->WorkExecuted();
}

void ReapConsumerDone(uv_work_t* request, int /*status*/) {
  ConsumerReaper* reaper = static_cast<ConsumerReaper*>(request->data);
  EnvironmentData* env = reaper->env;
  DestroyQuietly(reaper->consumer);
  delete reaper;
  env->WorkCompleted();
}

}  // namespace

OstreviaPushConsumer::OstreviaPushConsumer(EnvironmentData* env, const char* group, const char* instance)
    : EnvironmentObject(env),
      env(env),
      consumer_ptr(CreatePushConsumer(group)),
      owed(0),
      holds(0),
      shutdown_requested(false),
      consume_timeout(0),
      watchdog(nullptr),
      watchdog_due(0),
      shutdown_deadline(0),
      answer_at_once(false),
      loop(env->Loop()) {
  if (instance != nullptr) {
    SetPushConsumerInstanceName(consumer_ptr, instance);
  }
  DeliveryState* delivery = env->delivery;
  if (delivery->consumers.empty()) {
    uv_async_t* handle = new uv_async_t();
    uv_async_init(loop, handle, DrainDeliveries);
    handle->data = env;
    // Only a started consumer keeps the loop alive.
    uv_unref(reinterpret_cast<uv_handle_t*>(handle));
    uv_mutex_lock(&s_mapMutex);
    delivery->async = handle;
    uv_mutex_unlock(&s_mapMutex);
  }
  delivery->consumers.insert(this);
  uv_mutex_lock(&s_mapMutex);
  _push_consumer_map[consumer_ptr] = this;
  uv_mutex_unlock(&s_mapMutex);
  uv_mutex_lock(&s_bridgeMutex);
  RegisterMessageCallback(consumer_ptr, OnMessage);
  uv_mutex_unlock(&s_bridgeMutex);
}

OstreviaPushConsumer::~OstreviaPushConsumer() {
  if (consumer_ptr != nullptr) {
    DisposeConsumer(false);
  }
  listener_func.Reset();
  if (env->Stopping()) {
    return;  // the environment's teardown disposed it
  }
  DeliveryState* delivery = env->delivery;
  if (holds > 0 && --delivery->started == 0 && delivery->async != nullptr) {
    uv_unref(reinterpret_cast<uv_handle_t*>(delivery->async));
  }
  delivery->consumers.erase(this);
  if (delivery->consumers.empty()) {
    uv_mutex_lock(&s_mapMutex);
    uv_async_t* handle = delivery->async;
    delivery->async = nullptr;
    uv_mutex_unlock(&s_mapMutex);
    if (handle != nullptr) {
      CloseAsyncHandle(env, handle);
    }
  }
}

void OstreviaPushConsumer::DisposeConsumer(bool synchronously) {
  uv_mutex_lock(&s_mapMutex);
  _push_consumer_map.erase(consumer_ptr);
  uv_mutex_unlock(&s_mapMutex);
  // From here on the callback answers RECONSUME_LATER at once; answer what is already
  // waiting, so that the shutdown's wait for the consume threads ends.
  AnswerPending();
  CloseWatchdog();

  CPushConsumer* consumer = consumer_ptr;
  consumer_ptr = nullptr;
  if (synchronously || loop == nullptr) {
    ShutdownQuietly(consumer);
    DestroyQuietly(consumer);
    return;
  }
  ConsumerReaper* reaper = new ConsumerReaper();
  reaper->request.data = reaper;
  reaper->consumer = consumer;
  reaper->env = env;
  env->WorkQueued();
  if (uv_queue_work(loop, &reaper->request, ReapConsumer, ReapConsumerDone) != 0) {
    ReapConsumer(&reaper->request);
    ReapConsumerDone(&reaper->request, 0);
  }
}

void OstreviaPushConsumer::AnswerPending() {
  ConsumerAckInner::WakeRound wakeRound;
  DeliveryState* delivery = env->delivery;
  std::vector<MessageHandlerParam*> mine;
  uv_mutex_lock(&delivery->queueMutex);
  std::vector<MessageHandlerParam*>& queued = delivery->queued;
  auto queuedEnd = std::stable_partition(queued.begin(), queued.end(),
                                         [this](MessageHandlerParam* p) { return p->consumer != this; });
  mine.assign(queuedEnd, queued.end());
  queued.erase(queuedEnd, queued.end());
  uv_mutex_unlock(&delivery->queueMutex);
  std::deque<MessageHandlerParam*>& draining = delivery->draining;
  auto drainingEnd = std::stable_partition(draining.begin(), draining.end(),
                                           [this](MessageHandlerParam* p) { return p->consumer != this; });
  mine.insert(mine.end(), drainingEnd, draining.end());
  draining.erase(drainingEnd, draining.end());
  for (MessageHandlerParam* param : mine) {
    param->ack->Ack(E_RECONSUME_LATER);
  }

  for (PendingDelivery& entry : delivery->pending) {
    if (entry.consumer == this) {
      --owed;
      delivery->RemovePending(&entry)->Ack(E_RECONSUME_LATER);
    }
  }
}

void OstreviaPushConsumer::Hold() {
  if (env->Stopping() || holds++ > 0) {
    return;
  }
  Ref();
  DeliveryState* delivery = env->delivery;
  if (delivery->started++ == 0 && delivery->async != nullptr) {
    uv_ref(reinterpret_cast<uv_handle_t*>(delivery->async));
  }
}

void OstreviaPushConsumer::Release() {
  if (env->Stopping() || holds == 0) {
    return;
  }
  holds = 0;
  DeliveryState* delivery = env->delivery;
  if (--delivery->started == 0 && delivery->async != nullptr) {
    uv_unref(reinterpret_cast<uv_handle_t*>(delivery->async));
  }
  // The shutdown is over: every consume thread has returned, so nothing is owed any more.
  shutdown_deadline = 0;
  if (owed == 0 && watchdog != nullptr) {
    uv_timer_stop(watchdog);
    watchdog_due = 0;
  }
  Unref();
}

void OstreviaPushConsumer::BeginShutdownGrace() {
  if (env->Stopping() || holds == 0 || shutdown_deadline != 0) {
    return;
  }
  shutdown_deadline = uv_now(loop) + (consume_timeout > 0 ? consume_timeout : SHUTDOWN_GRACE_MS);
  if (watchdog_due == 0 || shutdown_deadline < watchdog_due) {
    ArmWatchdog(shutdown_deadline);
  }
}

void OstreviaPushConsumer::ArmWatchdog(uint64_t due) {
  if (watchdog == nullptr) {
    watchdog = new uv_timer_t();
    uv_timer_init(loop, watchdog);
    watchdog->data = this;
    // A started consumer keeps the loop alive by itself; the watchdog never does.
    uv_unref(reinterpret_cast<uv_handle_t*>(watchdog));
  }
  uint64_t now = uv_now(loop);
  uv_timer_start(watchdog, OnWatchdog, due > now ? due - now : 0, 0);
  watchdog_due = due;
}

void OstreviaPushConsumer::CloseWatchdog() {
  if (watchdog == nullptr) {
    return;
  }
  // Stopped, it calls nothing more: its data becomes the environment, which waits for the close.
  uv_timer_stop(watchdog);
  watchdog->data = env;
  env->HandleClosing();
  uv_close(reinterpret_cast<uv_handle_t*>(watchdog), [](uv_handle_t* handle) {
    EnvironmentData* owner = static_cast<EnvironmentData*>(handle->data);
    delete reinterpret_cast<uv_timer_t*>(handle);
    owner->HandleClosed();
  });
  watchdog = nullptr;
  watchdog_due = 0;
}

void OstreviaPushConsumer::OnWatchdog(uv_timer_t* timer) {
  OstreviaPushConsumer* self = static_cast<OstreviaPushConsumer*>(timer->data);
  if (self->env->Stopping()) {
    return;  // torn down: every verdict was answered
  }
  self->watchdog_due = 0;
  self->ExpireDeliveries();
}

namespace {

// What a report names of a delivery the watchdog answered, read while its consume thread
// still waits.
struct ExpiredDelivery {
  std::string topic;
  std::string msgId;
  int queueId;
  int64_t queueOffset;
  bool shuttingDown;
};

ExpiredDelivery DescribeExpired(CMessageExt* msg, bool shuttingDown) {
  CMessageExtInfo info = {};
  uv_mutex_lock(&_get_msg_ext_column_lock);
  const char* topic = GetMessageTopic(msg);
  const char* msgId = GetMessageId(msg);
  ExpiredDelivery expired = {topic == nullptr ? "" : topic, msgId == nullptr ? "" : msgId, 0, 0, shuttingDown};
  GetMessageExtInfo(msg, &info);
  uv_mutex_unlock(&_get_msg_ext_column_lock);
  expired.queueId = info.queueId;
  expired.queueOffset = info.queueOffset;
  return expired;
}

}  // namespace

void OstreviaPushConsumer::ExpireDeliveries() {
  const uint64_t now = uv_now(loop);
  const bool graceOver = shutdown_deadline != 0 && now >= shutdown_deadline;
  if (graceOver) {
    answer_at_once = true;
  }
  std::vector<ExpiredDelivery> expired;
  uint64_t next = graceOver ? 0 : shutdown_deadline;
  // The sleepers answered by the scan are woken together once it is complete.
  ConsumerAckInner::WakeRound wakeRound;
  DeliveryState* table = env->delivery;
  for (PendingDelivery& delivery : table->pending) {
    if (delivery.consumer != this) {
      continue;
    }
    const bool timedOut = delivery.deadline != 0 && delivery.deadline <= now;
    if (!timedOut && !graceOver) {
      if (delivery.deadline != 0 && (next == 0 || delivery.deadline < next)) {
        next = delivery.deadline;
      }
      continue;
    }
    // The message is read before the verdict: once answered, its consume thread may return.
    // The entry is freed, so a late done() of the listener does nothing.
    expired.push_back(DescribeExpired(delivery.msg, !timedOut));
    --owed;
    table->RemovePending(&delivery)->Ack(E_RECONSUME_LATER);
  }
  ConsumerAckInner::WakeRound::Flush();
  if (next != 0) {
    ArmWatchdog(next);
  }
  DeliveryState* state = env->delivery;
  if (expired.empty() || state->halted) {
    return;
  }

  // The reports run JavaScript (the 'error' listeners), which may give other verdicts: the
  // scan above is complete by then.
  v8::Isolate* isolate = env->Isolate();
  Nan::HandleScope scope;
  v8::Local<v8::Context> context = Nan::New(state->context);
  v8::Context::Scope contextScope(context);
  node::CallbackScope callbackScope(isolate, Nan::New(state->resource), state->asyncContext);
  v8::Local<v8::Function> reportTimeout = Nan::New(state->reportTimeout);
  // Held here, the object (and so this wrapper) outlives whatever the reports run.
  v8::Local<v8::Object> self = handle();
  const double timeoutMs = static_cast<double>(consume_timeout);
  const double graceMs = static_cast<double>(consume_timeout > 0 ? consume_timeout : SHUTDOWN_GRACE_MS);
  for (const ExpiredDelivery& delivery : expired) {
    Nan::HandleScope each;
    v8::Local<v8::Value> argv[] = {
        self,
        Nan::New<v8::Number>(delivery.shuttingDown ? graceMs : timeoutMs),
        Nan::New(delivery.shuttingDown),
        Nan::New(delivery.topic).ToLocalChecked(),
        Nan::New(delivery.msgId).ToLocalChecked(),
        Nan::New<v8::Integer>(delivery.queueId),
        Nan::New<v8::Number>(static_cast<double>(delivery.queueOffset)),
    };
    Nan::TryCatch tryCatch;
    if (reportTimeout->Call(context, Nan::Undefined(), 7, argv).IsEmpty() && tryCatch.HasCaught()) {
      if (!tryCatch.CanContinue()) {
        state->halted = true;  // the thread is being terminated: no more JavaScript
        return;
      }
      // An 'error' listener that throws.
      Nan::FatalException(tryCatch);
    }
  }
}

bool OstreviaPushConsumer::GiveVerdict(EnvironmentData* env, double token, CConsumeStatus status) {
  if (env->Stopping()) {
    return false;  // torn down: every verdict was answered
  }
  DeliveryState* delivery = env->delivery;
  PendingDelivery* entry = delivery->FindPending(token);
  if (entry == nullptr) {
    return false;
  }
  --entry->consumer->owed;
  // The consume thread may destroy the slot as soon as it is answered.
  delivery->RemovePending(entry)->Ack(status);
  return true;
}

int OstreviaPushConsumer::OnMessage(CPushConsumer* consumer, CMessageExt* msg) {
  ConsumerAckInner ack;
  MessageHandlerParam param = {nullptr, &ack, msg};
  ConsumerAckInner::EnterAwake();
  uv_mutex_lock(&s_mapMutex);
  auto it = _push_consumer_map.find(consumer);
  // A wrapper in the map has its environment and that environment's delivery state.
  DeliveryState* delivery = it == _push_consumer_map.end() ? nullptr : it->second->env->delivery;
  if (delivery != nullptr && delivery->async != nullptr) {
    param.consumer = it->second;
    uv_mutex_lock(&delivery->queueMutex);
    delivery->queued.push_back(&param);
    const bool signal = !delivery->drainTakesMore;
    uv_mutex_unlock(&delivery->queueMutex);
    if (signal) {
      uv_async_send(delivery->async);
    }
  }
  uv_mutex_unlock(&s_mapMutex);
  if (param.consumer == nullptr) {
    // The wrapper is gone or going: the library delivers the message again later.
    ConsumerAckInner::LeaveAwake();
    return E_RECONSUME_LATER;
  }
  return ack.WaitResult();
}

BodyPool::BodyPool(v8::Isolate* isolate, size_t size) : isolate(isolate), used(0), size(size) {
  if (size > 0) {
    buffer = v8::ArrayBuffer::New(isolate, size);
  }
}

v8::MaybeLocal<v8::Object> BodyPool::Copy(const char* bytes, size_t length) {
  if (length > POOLED_BODY_MAX || length > size - used || buffer.IsEmpty()) {
    return Nan::CopyBuffer(length == 0 ? "" : bytes, static_cast<uint32_t>(length));
  }
  std::memcpy(static_cast<char*>(buffer->Data()) + used, bytes, length);
  v8::MaybeLocal<v8::Uint8Array> slice = node::Buffer::New(isolate, buffer, used, length);
  used += length;
  v8::Local<v8::Uint8Array> view;
  if (!slice.ToLocal(&view)) {
    return v8::MaybeLocal<v8::Object>();
  }
  return view;
}

void OstreviaPushConsumer::Deliver(MessageHandlerParam* param, BodyPool* pool) {
  // Without a listener, or once the shutdown has stopped waiting for verdicts, the message
  // goes back at once.
  if (listener_func.IsEmpty() || answer_at_once) {
    param->ack->Ack(E_RECONSUME_LATER);
    return;
  }
  Nan::HandleScope scope;
  DeliveryState* delivery = env->delivery;
  uint64_t deadline = 0;
  if (consume_timeout > 0) {
    deadline = uv_now(loop) + consume_timeout;
  }
  const double token = delivery->AddPending(this, param->ack, param->msg, deadline);
  v8::Local<v8::Object> ackObject;
  if (token < 0 || !ConsumerAck::NewInstance(env, token).ToLocal(&ackObject)) {
    if (token >= 0) {
      delivery->RemovePending(delivery->FindPending(token));
    }
    param->ack->Ack(E_RECONSUME_LATER);
    return;
  }
  ++owed;
  // Armed for the earliest deadline: the later ones are found when it fires.
  if (deadline != 0 && watchdog_due == 0) {
    ArmWatchdog(deadline);
  }

  // The listener, this consumer, the ack, the five text keys, the body buffer and the metadata.
  const int TOPIC = 3;
  const int ARGC = TOPIC + MESSAGE_KEY_COUNT + 1 + MESSAGE_EXTRA_COUNT - 1;
  const int BODY_BUFFER = TOPIC + MESSAGE_KEY_COUNT;
  v8::Local<v8::Value> argv[ARGC];
  argv[0] = listener_func.GetFunction();
  argv[1] = handle();
  argv[2] = ackObject;
  ReadMessage(env->delivery, param->msg, pool, argv + TOPIC, argv + BODY_BUFFER, argv + BODY_BUFFER + 1);

  // From the call on the record belongs to the consume thread: once the listener has called
  // done, that thread may return and its stack is gone.
  // A listener that throws has not consumed the message (as done(false), unless it gave its
  // verdict before it threw), and the exception is reported as an uncaught exception. The
  // verdict comes first: when no handler takes the exception the process ends inside
  // FatalException, whose exit hooks answer what is still owed. With a handler the rest of
  // the drain goes on. A worker being terminated stops the listener with an exception that
  // can be neither caught nor reported: the drain stops, and the worker's teardown answers the
  // verdicts owed.
  Nan::TryCatch tryCatch;
  env->delivering = param->msg;  // for the delivery tracing, during the call only
  const bool called = !Nan::New(delivery->deliver)->Call(Nan::GetCurrentContext(), Nan::Undefined(), ARGC, argv).IsEmpty();
  env->delivering = nullptr;
  if (!called) {
    if (tryCatch.HasCaught() && !tryCatch.CanContinue()) {
      delivery->halted = true;
      return;
    }
    GiveVerdict(env, token, E_RECONSUME_LATER);
    if (tryCatch.HasCaught()) {
      Nan::FatalException(tryCatch);
    }
  }
}

void OstreviaPushConsumer::StopEnvironment(EnvironmentData* env) {
  // The environment goes away with consumers still alive (their objects will never be
  // collected): out of the map first, so that their consume threads queue nothing more
  // here, then every verdict they owe.
  DeliveryState* delivery = env->delivery;
  std::vector<OstreviaPushConsumer*> alive(delivery->consumers.begin(), delivery->consumers.end());
  uv_mutex_lock(&s_mapMutex);
  for (OstreviaPushConsumer* consumer : alive) {
    if (consumer->consumer_ptr != nullptr) {
      _push_consumer_map.erase(consumer->consumer_ptr);
    }
  }
  uv_mutex_unlock(&s_mapMutex);
  for (OstreviaPushConsumer* consumer : alive) {
    consumer->AnswerPending();
  }
  // The teardown may run inside a drain (process.exit() called by a listener): the sleepers
  // just answered are woken now, not when the drain ends, since the shutdown that follows
  // waits for them.
  ConsumerAckInner::WakeRound::Flush();
}

void OstreviaPushConsumer::DisposeEnvironment(EnvironmentData* env) {
  DeliveryState* delivery = env->delivery;
  std::set<OstreviaPushConsumer*> alive;
  alive.swap(delivery->consumers);
  for (OstreviaPushConsumer* consumer : alive) {
    if (consumer->consumer_ptr != nullptr) {
      consumer->DisposeConsumer(true);
    }
  }
}

void OstreviaPushConsumer::CloseEnvironment(EnvironmentData* env) {
  DeliveryState* delivery = env->delivery;
  uv_mutex_lock(&s_mapMutex);
  uv_async_t* handle = delivery->async;
  delivery->async = nullptr;
  uv_mutex_unlock(&s_mapMutex);
  if (handle != nullptr) {
    CloseAsyncHandle(env, handle);
  }
  if (!delivery->resource.IsEmpty()) {
    node::EmitAsyncDestroy(env->Isolate(), delivery->asyncContext);
  }
  delete delivery;
  env->delivery = nullptr;
}

void OstreviaPushConsumer::Init(v8::Local<v8::Object> target, EnvironmentData* env) {
  uv_once(&s_locksOnce, InitLocks);
  DeliveryState* delivery = new DeliveryState();
  env->delivery = delivery;
  delivery->context.Reset(Nan::GetCurrentContext());
  v8::Local<v8::Object> resource = Nan::New<v8::Object>();
  delivery->resource.Reset(resource);
  delivery->asyncContext = node::EmitAsyncInit(env->Isolate(), resource, "ostrevia:PushConsumer.listener");
  v8::Local<v8::Function> deliver;
  v8::Local<v8::Function> reportTimeout;
  if (!CompileDeliver(Nan::GetCurrentContext(), env->Data(), &deliver, &reportTimeout)) {
    return;
  }
  delivery->deliver.Reset(deliver);
  delivery->reportTimeout.Reset(reportTimeout);

  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New, env->Data());
  tpl->SetClassName(Nan::New("OstreviaPushConsumer").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);

  Nan::SetPrototypeMethod(tpl, "start", Start);
  Nan::SetPrototypeMethod(tpl, "shutdown", Shutdown);
  Nan::SetPrototypeMethod(tpl, "subscribe", Subscribe);
  Nan::SetPrototypeMethod(tpl, "setListener", SetListener);
  Nan::SetPrototypeMethod(tpl, "setSessionCredentials", SetSessionCredentials);
  Nan::SetPrototypeMethod(tpl, "pause", Pause);
  Nan::SetPrototypeMethod(tpl, "resume", Resume);

  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  env->pushConsumerConstructor.Reset(function);
  Nan::Set(target, Nan::New("PushConsumer").ToLocalChecked(), function);
}

NAN_METHOD(OstreviaPushConsumer::New) {
  EnvironmentData* env = EnvironmentData::From(info);
  ConstructClient(
      info, env->pushConsumerConstructor,
      [env](const char* group, const char* instance, v8::Local<v8::Object> self) {
        OstreviaPushConsumer* consumer = new OstreviaPushConsumer(env, group, instance);
        consumer->Wrap(self);
        return consumer;
      },
      [](OstreviaPushConsumer* consumer, v8::Local<v8::Object> options, CapturedError& error) {
        // First: SetOptions may stop at an option it refuses, with its TypeError pending.
        consumer->SetDeliveryOptions(options);
        consumer->SetOptions(options, error);
      });
}

void OstreviaPushConsumer::SetDeliveryOptions(v8::Local<v8::Object> options) {
  // "consumeTimeout": ms; a value that is not a finite number of at least 1 means none.
  v8::Local<v8::Value> value = Conversion::Get(options, "consumeTimeout");
  if (value->IsNumber()) {
    double ms = Nan::To<double>(value).FromMaybe(0);
    if (std::isfinite(ms) && ms >= 1) {
      consume_timeout = static_cast<uint64_t>(std::min(ms, MAX_CONSUME_TIMEOUT_MS));
    }
  }
}

namespace {

// The consumer's choices: the model, and where a queue without a stored offset begins. Unlike
// the older options a bad value is refused (a TypeError, or a RangeError for a number out of
// range), since ignoring it would consume other messages than the ones asked for.
struct ConsumerChoices {
  int messageModel = E_CLUSTERING;
  int consumeFromWhere = E_CONSUME_FROM_LAST_OFFSET;
  int64_t consumeTimestamp = -1;
};

// One of `names` (mapped to the value beside it), or the default when absent; false with a
// TypeError pending otherwise.
bool ReadChoice(v8::Local<v8::Object> options, const char* key,
                const std::vector<std::pair<const char*, int>>& names, int* out) {
  v8::Local<v8::Value> value = Conversion::Get(options, key);
  if (value->IsUndefined()) {
    return true;
  }
  std::string list;
  for (const auto& name : names) {
    list += (list.empty() ? "'" : ", '") + std::string(name.first) + "'";
  }
  if (value->IsString()) {
    std::string text = Conversion::ToUtf8(value);
    for (const auto& name : names) {
      if (text == name.first) {
        *out = name.second;
        return true;
      }
    }
  }
  std::string message = std::string(key) + " must be one of " + list;
  Nan::ThrowTypeError(message.c_str());
  return false;
}

// "consumeTimestamp": ms since the Unix epoch as an integer number or a Date, from 0 to
// 2^53 - 1; false with an error pending otherwise.
bool ReadConsumeTimestamp(v8::Local<v8::Value> value, int64_t* out) {
  double ms = 0;
  if (value->IsDate()) {
    ms = value.As<v8::Date>()->ValueOf();
    if (std::isnan(ms)) {
      Nan::ThrowRangeError("consumeTimestamp is an invalid Date");
      return false;
    }
  } else if (value->IsNumber()) {
    ms = value.As<v8::Number>()->Value();
  } else {
    Nan::ThrowTypeError("consumeTimestamp must be a number of ms since the Unix epoch or a Date");
    return false;
  }
  if (std::isnan(ms) || std::isinf(ms) || std::trunc(ms) != ms) {
    Nan::ThrowTypeError("consumeTimestamp must be an integer number of ms since the Unix epoch");
    return false;
  }
  if (ms < 0 || ms > 9007199254740991.0) {
    Nan::ThrowRangeError("consumeTimestamp must be from 0 to 9007199254740991");
    return false;
  }
  *out = static_cast<int64_t>(ms);
  return true;
}

bool ReadConsumerChoices(v8::Local<v8::Object> options, ConsumerChoices* choices) {
  if (!ReadChoice(options, "messageModel", {{"clustering", E_CLUSTERING}, {"broadcasting", E_BROADCASTING}},
                  &choices->messageModel) ||
      !ReadChoice(options, "consumeFromWhere",
                  {{"last", E_CONSUME_FROM_LAST_OFFSET},
                   {"first", E_CONSUME_FROM_FIRST_OFFSET},
                   {"timestamp", E_CONSUME_FROM_TIMESTAMP}},
                  &choices->consumeFromWhere)) {
    return false;
  }
  v8::Local<v8::Value> timestamp = Conversion::Get(options, "consumeTimestamp");
  if (choices->consumeFromWhere != E_CONSUME_FROM_TIMESTAMP) {
    if (!timestamp->IsUndefined()) {
      Nan::ThrowTypeError("consumeTimestamp is only read with consumeFromWhere 'timestamp'");
      return false;
    }
    return true;
  }
  if (timestamp->IsUndefined()) {
    Nan::ThrowTypeError("consumeFromWhere 'timestamp' needs a consumeTimestamp");
    return false;
  }
  return ReadConsumeTimestamp(timestamp, &choices->consumeTimestamp);
}

}  // namespace

void OstreviaPushConsumer::SetOptions(v8::Local<v8::Object> options, CapturedError& error) {
  ConsumerChoices choices;
  if (!ReadConsumerChoices(options, &choices)) {
    return;
  }
  if (!error.Check(SetPushConsumerMessageModel(consumer_ptr, choices.messageModel)) ||
      !error.Check(SetPushConsumerConsumeFromWhere(consumer_ptr, choices.consumeFromWhere)) ||
      (choices.consumeTimestamp >= 0 &&
       !error.Check(SetPushConsumerConsumeTimestamp(consumer_ptr, choices.consumeTimestamp)))) {
    return;
  }
  v8::Local<v8::Value> value = Conversion::Get(options, "nameServer");
  if (value->IsString()) {
    std::string list = Conversion::ToUtf8(value);
    if (!Conversion::CheckNameServerList(list)) {
      return;
    }
    if (!error.Check(SetPushConsumerNameServerAddress(consumer_ptr, list.c_str()))) {
      return;
    }
  }
  value = Conversion::Get(options, "threadCount");
  if (value->IsNumber() && Conversion::ToInt32(value) > 0 &&
      !error.Check(SetPushConsumerThreadCount(consumer_ptr, Conversion::ToInt32(value)))) {
    return;
  }
  value = Conversion::Get(options, "maxBatchSize");
  if (value->IsNumber() && Conversion::ToInt32(value) > 0 &&
      !error.Check(SetPushConsumerMessageBatchMaxSize(consumer_ptr, Conversion::ToInt32(value)))) {
    return;
  }
  // The cache bounds; values the library does not take (below 1, or a count above 65534)
  // keep the defaults, as for the two options above.
  value = Conversion::Get(options, "maxCachedMessagesPerQueue");
  if (value->IsNumber()) {
    SetPushConsumerMaxCachedMessagesPerQueue(consumer_ptr, Conversion::ToInt32(value));
  }
  value = Conversion::Get(options, "maxCachedBytesPerQueue");
  if (value->IsNumber()) {
    SetPushConsumerMaxCachedBytesPerQueue(consumer_ptr, Conversion::ToInt64(value));
  }
  value = Conversion::Get(options, "maxCachedBytes");
  if (value->IsNumber()) {
    SetPushConsumerMaxCachedBytes(consumer_ptr, Conversion::ToInt64(value));
  }
  value = Conversion::Get(options, "skipUndecodable");
  if (value->IsBoolean()) {
    SetPushConsumerSkipUndecodable(consumer_ptr, value->IsTrue() ? 1 : 0);
  }
  // "orderly": the same handler behind the orderly bridge, so each queue is consumed in
  // offset order under its broker lock. The concurrent bridge it replaces is never started.
  value = Conversion::Get(options, "orderly");
  if (value->IsBoolean() && value->IsTrue()) {
    uv_mutex_lock(&s_bridgeMutex);
    bool replaced = error.Check(RegisterMessageCallbackOrderly(consumer_ptr, OnMessage)) &&
                    error.Check(UnregisterMessageCallback(consumer_ptr));
    uv_mutex_unlock(&s_bridgeMutex);
    if (!replaced) {
      return;
    }
  }

  // The log file settings are applied in every case, with their defaults when absent.
  int fileNum = DEFAULT_LOG_FILE_NUM;
  int64_t fileSize = DEFAULT_LOG_FILE_SIZE;
  value = Conversion::Get(options, "logFileNum");
  if (value->IsNumber()) {
    fileNum = Conversion::ToInt32(value);
  }
  value = Conversion::Get(options, "logFileSize");
  if (value->IsNumber()) {
    fileSize = Conversion::ToInt64(value);
  }
  if (!error.Check(SetPushConsumerLogFileNumAndSize(consumer_ptr, fileNum, fileSize))) {
    return;
  }

  value = Conversion::Get(options, "logLevel");
  if (value->IsNumber()) {
    error.Check(SetPushConsumerLogLevel(consumer_ptr, static_cast<CLogLevel>(Conversion::ToInt32(value))));
  }
}

NAN_METHOD(OstreviaPushConsumer::Start) {
  OstreviaPushConsumer* self = ObjectWrap::Unwrap<OstreviaPushConsumer>(info.Holder());
  // A consumer cannot start again once shut down: such a start must not keep the process alive.
  if (!self->shutdown_requested) {
    self->Hold();
  }
  Nan::AsyncQueueWorker(
      new PushConsumerStartOrShutdownWorker(CallbackArg(info, 0), info.Holder(), self, START_PUSH_CONSUMER));
}

NAN_METHOD(OstreviaPushConsumer::Shutdown) {
  OstreviaPushConsumer* self = ObjectWrap::Unwrap<OstreviaPushConsumer>(info.Holder());
  self->shutdown_requested = true;
  self->BeginShutdownGrace();
  Nan::AsyncQueueWorker(
      new PushConsumerStartOrShutdownWorker(CallbackArg(info, 0), info.Holder(), self, SHUTDOWN_PUSH_CONSUMER));
}

NAN_METHOD(OstreviaPushConsumer::Subscribe) {
  OstreviaPushConsumer* self = ObjectWrap::Unwrap<OstreviaPushConsumer>(info.Holder());
  Nan::TryCatch tryCatch;
  std::string topic = Conversion::ToUtf8(info[0]);
  std::string expression = Conversion::ToUtf8(info[1]);
  if (tryCatch.HasCaught()) {
    tryCatch.ReThrow();
    return;
  }
  int ret = ::Subscribe(self->consumer_ptr, topic.c_str(), expression.c_str());
  CapturedError error;
  if (error.Check(ret)) {
    info.GetReturnValue().Set(ret);
  } else {
    error.Throw();
  }
}

NAN_METHOD(OstreviaPushConsumer::SetListener) {
  OstreviaPushConsumer* self = ObjectWrap::Unwrap<OstreviaPushConsumer>(info.Holder());
  if (info.Length() < 1 || !info[0]->IsFunction()) {
    return Nan::ThrowTypeError("the listener must be a function");
  }
  self->listener_func.Reset(info[0].As<v8::Function>());
}

NAN_METHOD(OstreviaPushConsumer::SetSessionCredentials) {
  OstreviaPushConsumer* self = ObjectWrap::Unwrap<OstreviaPushConsumer>(info.Holder());
  Nan::TryCatch tryCatch;
  std::string accessKey = Conversion::ToUtf8(info[0]);
  std::string secretKey = Conversion::ToUtf8(info[1]);
  std::string channel = Conversion::ToUtf8(info[2]);
  if (tryCatch.HasCaught()) {
    tryCatch.ReThrow();
    return;
  }
  int ret =
      SetPushConsumerSessionCredentials(self->consumer_ptr, accessKey.c_str(), secretKey.c_str(), channel.c_str());
  CapturedError error;
  if (error.Check(ret)) {
    info.GetReturnValue().Set(ret);
  } else {
    error.Throw();
  }
}

// Both return at once: they only park or hand back the consumer's pending pulls and batches.
NAN_METHOD(OstreviaPushConsumer::Pause) {
  OstreviaPushConsumer* self = ObjectWrap::Unwrap<OstreviaPushConsumer>(info.Holder());
  if (self->consumer_ptr != nullptr) {
    PausePushConsumer(self->consumer_ptr);
  }
}

NAN_METHOD(OstreviaPushConsumer::Resume) {
  OstreviaPushConsumer* self = ObjectWrap::Unwrap<OstreviaPushConsumer>(info.Holder());
  if (self->consumer_ptr != nullptr) {
    ResumePushConsumer(self->consumer_ptr);
  }
}

}  // namespace __node_ostrevia__
