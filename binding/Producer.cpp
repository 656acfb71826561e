#include "Producer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "c/CMessage.h"
#include "c/CSendResult.h"
#include "CapturedError.h"
#include "ClientConstructor.h"
#include "CompletionQueue.h"
#include "Conversion.h"
#include "LifecycleWorker.h"

namespace __node_ostrevia__ {

typedef std::chrono::steady_clock Clock;

const int DEFAULT_LOG_FILE_NUM = 3;
const int64_t DEFAULT_LOG_FILE_SIZE = 104857600;
// The library's default send message time-out, for a producer not given "sendMessageTimeout".
const int DEFAULT_SEND_TIMEOUT_MS = 3000;

// One send, from its call to its callback. Made on the JavaScript thread at the call, it pins
// the producer's JavaScript object until it is destroyed there, so the CProducer outlives it.
// It is an async resource of its own, made when the call is made, so its callback runs in that
// call's async context (AsyncLocalStorage included) with microtasks run after it, as for any
// host callback. Its outcome is written once: by the library's completion (any thread, before
// it is posted), or on the JavaScript thread for a send that never reached the library.
class ProducerSend : public Completion {
 public:
  ProducerSend(OstreviaProducer* producer, Nan::Callback* callback, CMessage* msg, Clock::time_point deadline)
      : issued(false),
        producer(producer),
        callback(callback),
        msg(msg),
        deadline(deadline),
        ok(false),
        sendStatus(0),
        offset(0) {
    producer->Pin();
    if (callback != nullptr) {
      v8::Local<v8::Object> object = Nan::New<v8::Object>();
      resource.Reset(object);
      asyncContext = node::EmitAsyncInit(v8::Isolate::GetCurrent(), object, "nan:AsyncWorker");
    }
  }

  ~ProducerSend() override {
    if (msg != nullptr) {
      DestroyMessage(msg);
    }
    if (callback != nullptr) {
      delete callback;
      node::EmitAsyncDestroy(v8::Isolate::GetCurrent(), asyncContext);
      resource.Reset();
    }
    producer->Unpin();
  }

  // The message, for the C call (which copies it): the caller destroys it after the call.
  CMessage* TakeMessage() {
    CMessage* taken = msg;
    msg = nullptr;
    return taken;
  }

  int MillisLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
  }

  // The completion of SendMessageWithCompletion, on a thread of the library: exactly once per
  // send the library took.
  static void OnComplete(void* context, const CSendResult* sent, const CSendError* failure) {
    ProducerSend* send = static_cast<ProducerSend*>(context);
    if (sent != nullptr) {
      send->ok = true;
      send->sendStatus = static_cast<int32_t>(sent->sendStatus);
      send->msgId = sent->msgId;
      send->offset = sent->offset;
    } else if (failure != nullptr) {
      send->error.CaptureSendError(*failure);
    }
    send->producer->Environment()->sends->Post(send);
  }

  bool Complete() override {
    if (issued) {
      producer->SendEnded();  // before the callback: the next send in line goes out first
    }
    if (callback == nullptr) {
      return true;  // called without a callback: the outcome is dropped
    }
    Nan::HandleScope scope;
    if (!ok) {
      v8::Local<v8::Value> argv[] = {error.ToError()};
      return Call(1, argv);
    }
    v8::Local<v8::Value> argv[] = {Nan::Undefined(), Nan::New(sendStatus), Nan::New(msgId).ToLocalChecked(),
                                   Nan::New(static_cast<double>(offset))};
    return Call(4, argv);
  }

  bool issued;  // handed to the library: its end frees a slot of the producer
  CapturedError error;

 private:
  // The callback with the global object as receiver, inside this send's callback scope, which
  // runs microtasks as it closes. What the callback throws is reported as an uncaught
  // exception; false when the call was cut short by the termination of the thread.
  bool Call(int argc, v8::Local<v8::Value> argv[]) {
    v8::Isolate* isolate = v8::Isolate::GetCurrent();
    node::CallbackScope callbackScope(isolate, Nan::New(resource), asyncContext);
    v8::Local<v8::Context> context = Nan::GetCurrentContext();
    Nan::TryCatch tryCatch;
    if (callback->GetFunction()->Call(context, context->Global(), argc, argv).IsEmpty() && tryCatch.HasCaught()) {
      if (!tryCatch.CanContinue()) {
        return false;
      }
      Nan::FatalException(tryCatch);
    }
    return true;
  }

  OstreviaProducer* producer;  // borrowed: pinned by Ref()
  Nan::Callback* callback;     // owned; null without a callback
  Nan::Persistent<v8::Object> resource;
  node::async_context asyncContext;
  CMessage* msg;  // owned until handed to the library
  const Clock::time_point deadline;
  // The result, kept as small as it comes: every send waiting holds room for it.
  bool ok;
  int32_t sendStatus;
  std::string msgId;
  int64_t offset;
};

// The timer of a producer's line, armed for the deadline of the send at its head. Freed in its
// close callback, which may come after the producer is gone.
struct LineTimer {
  uv_timer_t handle;
  OstreviaProducer* owner;  // null once closed
  EnvironmentData* env;
};

namespace {

// Start or shutdown of a producer on the host's work pool.
class ProducerStartOrShutdownWorker : public LifecycleWorker {
 public:
  enum Kind { START, SHUTDOWN };

  ProducerStartOrShutdownWorker(Nan::Callback* callback, v8::Local<v8::Object> self, OstreviaProducer* producer,
                                Kind kind)
      : LifecycleWorker(callback, self, producer->Environment()), producer_ptr(producer->GetProducer()), kind(kind) {}

 protected:
  int Run() override { return kind == START ? StartProducer(producer_ptr) : ShutdownProducer(producer_ptr); }

 private:
  CProducer* producer_ptr;  // borrowed: the wrapper, pinned through "self", owns it
  Kind kind;
};

Nan::Callback* CallbackArg(const Nan::FunctionCallbackInfo<v8::Value>& info, int index) {
  if (info.Length() > index && info[index]->IsFunction()) {
    return new Nan::Callback(info[index].As<v8::Function>());
  }
  return nullptr;
}

// Shuts a collected producer down and destroys it on the work pool: shutdown waits for the
// network (unregistering from brokers), which must not stall the event loop.
// The environment counts the request, so that its teardown waits for the shutdown.
struct ProducerReaper {
  uv_work_t request;
  CProducer* producer;
  EnvironmentData* env;
};

void ReapProducer(uv_work_t* request) {
  ProducerReaper* reaper = static_cast<ProducerReaper*>(request->data);
  // A failure has nobody to report to: the JavaScript object is gone.
  ShutdownProducer(reaper->producer);
  DestroyProducer(reaper->producer);
  reaper->env->WorkExecuted();
}

void ReapProducerDone(uv_work_t* request, int /*status*/) {
  ProducerReaper* reaper = static_cast<ProducerReaper*>(request->data);
  EnvironmentData* env = reaper->env;
  delete reaper;
  env->WorkCompleted();
}

// The "maxInFlight" option: undefined or null for no bound, else an integer from 1 to 2^31 - 1.
// Anything else throws (a TypeError, or a RangeError) and returns false: a bound silently
// ignored would let an application's sends grow without one.
bool ReadMaxInFlight(v8::Local<v8::Value> value, int* bound) {
  *bound = 0;
  if (value->IsUndefined() || value->IsNull()) {
    return true;
  }
  if (!value->IsNumber()) {
    Nan::ThrowTypeError("maxInFlight must be a positive integer");
    return false;
  }
  double number = value.As<v8::Number>()->Value();
  if (!std::isfinite(number) || std::trunc(number) != number) {
    Nan::ThrowTypeError("maxInFlight must be a positive integer");
    return false;
  }
  if (number < 1 || number > INT_MAX) {
    Nan::ThrowRangeError("maxInFlight must be from 1 to 2147483647");
    return false;
  }
  *bound = static_cast<int>(number);
  return true;
}

// The separators of the properties string, which no name or value may hold.
bool HoldsSeparator(const std::string& text) {
  return text.find('\x01') != std::string::npos || text.find('\x02') != std::string::npos;
}

// A property name fit to quote in an error: control characters as \xNN.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// The "properties" send option, read into `out` as (name, value) pairs: an object whose own
// enumerable string keys map to strings; undefined or null for none. Throws a TypeError (and
// returns false) for anything else, for an empty name, a name the library reserves, a value
// that is not a string, and a name or value holding a separator byte of the properties string
// (the library would refuse it at send; here it is refused before anything is queued).
bool ReadSendProperties(v8::Local<v8::Value> value, std::vector<std::pair<std::string, std::string>>* out) {
  if (value->IsUndefined() || value->IsNull()) {
    return true;
  }
  if (!value->IsObject() || value->IsArray() || value->IsFunction()) {
    Nan::ThrowTypeError("properties must be an object of strings");
    return false;
  }
  v8::Local<v8::Object> object = value.As<v8::Object>();
  v8::Local<v8::Array> names;
  if (!Nan::GetOwnPropertyNames(object).ToLocal(&names)) {
    return false;
  }
  for (uint32_t i = 0; i < names->Length(); ++i) {
    v8::Local<v8::Value> key;
    v8::Local<v8::Value> item;
    if (!Nan::Get(names, i).ToLocal(&key) || !Nan::Get(object, key).ToLocal(&item)) {
      return false;
    }
    std::string name = Conversion::ToUtf8(key);
    if (name.empty()) {
      Nan::ThrowTypeError("message property names must not be empty");
      return false;
    }
    if (IsReservedMessageProperty(name.c_str()) != 0) {
      Nan::ThrowTypeError(("message property " + Quoted(name) + " is reserved by the library").c_str());
      return false;
    }
    if (!item->IsString()) {
      Nan::ThrowTypeError(("message property " + Quoted(name) + " must be a string").c_str());
      return false;
    }
    std::string text = Conversion::ToUtf8(item);
    if (HoldsSeparator(name) || HoldsSeparator(text)) {
      Nan::ThrowTypeError(("message property " + Quoted(name) +
                           " must not hold U+0001 or U+0002, which separate the properties on the wire")
                              .c_str());
      return false;
    }
    out->emplace_back(std::move(name), std::move(text));
  }
  return true;
}

// The "delayTimeLevel" send option: undefined for none (0), else an integer from 0 to 2^31 - 1.
bool ReadDelayTimeLevel(v8::Local<v8::Value> value, int* level) {
  *level = 0;
  if (value->IsUndefined()) {
    return true;
  }
  if (!value->IsNumber()) {
    Nan::ThrowTypeError("delayTimeLevel must be a non-negative integer");
    return false;
  }
  double number = value.As<v8::Number>()->Value();
  if (!std::isfinite(number) || std::trunc(number) != number) {
    Nan::ThrowTypeError("delayTimeLevel must be a non-negative integer");
    return false;
  }
  if (number < 0 || number > INT_MAX) {
    Nan::ThrowRangeError("delayTimeLevel must be from 0 to 2147483647");
    return false;
  }
  *level = static_cast<int>(number);
  return true;
}

}  // namespace

OstreviaProducer::OstreviaProducer(EnvironmentData* env, const char* group, const char* instance)
    : EnvironmentObject(env),
      producer_ptr(CreateProducer(group)),
      env(env),
      loop(env->Loop()),
      sendTimeout(DEFAULT_SEND_TIMEOUT_MS),
      maxInFlight(0),
      inFlight(0),
      lineTimer(nullptr) {
  if (instance != nullptr) {
    SetProducerInstanceName(producer_ptr, instance);
  }
  if (env->Stopping()) {
    return;  // made during the teardown: nothing will shut it down but its destructor
  }
  env->producers.insert(this);
}

OstreviaProducer::~OstreviaProducer() {
  env->producers.erase(this);
  // The line is empty here: every send in it pins the object, and the environment's teardown
  // drops them before it deletes what is left.
  CloseLineTimer();
  if (producer_ptr == nullptr) {
    return;  // the environment's teardown destroyed it
  }
  ProducerReaper* reaper = new ProducerReaper();
  reaper->request.data = reaper;
  reaper->producer = producer_ptr;
  reaper->env = env;
  env->WorkQueued();
  if (loop == nullptr || env->Stopping() ||
      uv_queue_work(loop, &reaper->request, ReapProducer, ReapProducerDone) != 0) {
    ReapProducer(&reaper->request);
    ReapProducerDone(&reaper->request, 0);
  }
}

void OstreviaProducer::StopEnvironment(EnvironmentData* env) {
  for (OstreviaProducer* producer : env->producers) {
    // A failure has nobody to report to: the environment is going away. The sends in flight
    // end here, their completions posted to a queue that no longer calls back.
    ShutdownProducer(producer->producer_ptr);
  }
}

void OstreviaProducer::DisposeEnvironment(EnvironmentData* env) {
  std::set<OstreviaProducer*> producers;
  producers.swap(env->producers);
  for (OstreviaProducer* producer : producers) {
    // A start that was running during StopEnvironment may have left it running: destroying a
    // producer shuts it down.
    DestroyProducer(producer->producer_ptr);
    producer->producer_ptr = nullptr;
    producer->DropLine();
    producer->CloseLineTimer();
  }
}

void OstreviaProducer::SendEnded() {
  --inFlight;
  if (!line.empty()) {
    PumpLine();
  }
}

void OstreviaProducer::Issue(ProducerSend* send, bool waited, int millisLeft) {
  CMessage* msg = send->TakeMessage();
  send->issued = true;
  ++inFlight;
  // Once the call answered OK the completion may already run on another thread: `send` is
  // not touched here any more.
  int status = waited ? SendMessageWithCompletionTimeout(producer_ptr, msg, millisLeft, ProducerSend::OnComplete, send)
                      : SendMessageWithCompletion(producer_ptr, msg, ProducerSend::OnComplete, send);
  if (status != OK) {
    // Refused at the call (an invalid message, a producer not running): the library never
    // calls back, the outcome goes to the event loop from here.
    --inFlight;
    send->issued = false;
    if (status == CALL_FAILED) {
      send->error.CaptureSendRefusal();
    } else {
      send->error.SetSendFailure("the producer has been destroyed, send refused", E_SEND_ERROR_SHUT_DOWN, false);
    }
    env->sends->Post(send);
  }
  // The library copied the message at the call.
  DestroyMessage(msg);
}

void OstreviaProducer::PumpLine() {
  while (!line.empty() && inFlight < maxInFlight && producer_ptr != nullptr) {
    ProducerSend* next = line.front();
    line.pop_front();
    int left = next->MillisLeft();
    if (left == 0) {
      next->error.SetSendFailure("the send waited for one of the producer's " + std::to_string(maxInFlight) +
                                     " sends in flight (maxInFlight) until its deadline (sendMessageTimeout " +
                                     std::to_string(sendTimeout) + " ms from the call) and was not sent",
                                 E_SEND_ERROR_TIMEOUT, true);
      env->sends->Post(next);
      continue;
    }
    Issue(next, true, left);
  }
  ArmLineTimer();
}

void OstreviaProducer::ExpireLine() {
  // The deadlines in the line come in call order: one time-out for every send.
  while (!line.empty() && line.front()->MillisLeft() == 0) {
    ProducerSend* expired = line.front();
    line.pop_front();
    expired->error.SetSendFailure("the send waited for one of the producer's " + std::to_string(maxInFlight) +
                                      " sends in flight (maxInFlight) until its deadline (sendMessageTimeout " +
                                      std::to_string(sendTimeout) + " ms from the call) and was not sent",
                                  E_SEND_ERROR_TIMEOUT, true);
    env->sends->Post(expired);
  }
  ArmLineTimer();
}

void OstreviaProducer::ArmLineTimer() {
  if (line.empty()) {
    if (lineTimer != nullptr) {
      uv_timer_stop(&lineTimer->handle);
    }
    return;
  }
  if (lineTimer == nullptr) {
    if (loop == nullptr || env->Stopping()) {
      return;
    }
    lineTimer = new LineTimer();
    lineTimer->owner = this;
    lineTimer->env = env;
    lineTimer->handle.data = lineTimer;
    uv_timer_init(loop, &lineTimer->handle);
    // The sends in line keep the loop alive (the completion queue owes their callbacks).
    uv_unref(reinterpret_cast<uv_handle_t*>(&lineTimer->handle));
  }
  // Rounded up, so that the head's deadline has passed when it fires.
  uint64_t wait = static_cast<uint64_t>(line.front()->MillisLeft()) + 1;
  uv_timer_start(
      &lineTimer->handle,
      [](uv_timer_t* handle) {
        LineTimer* timer = static_cast<LineTimer*>(handle->data);
        if (timer->owner != nullptr) {
          timer->owner->ExpireLine();
        }
      },
      wait, 0);
}

void OstreviaProducer::CloseLineTimer() {
  if (lineTimer == nullptr) {
    return;
  }
  LineTimer* timer = lineTimer;
  lineTimer = nullptr;
  timer->owner = nullptr;
  env->HandleClosing();
  uv_close(reinterpret_cast<uv_handle_t*>(&timer->handle), [](uv_handle_t* handle) {
    LineTimer* closed = static_cast<LineTimer*>(handle->data);
    EnvironmentData* owner = closed->env;
    delete closed;
    owner->HandleClosed();
  });
}

void OstreviaProducer::DropLine() {
  std::deque<ProducerSend*> dropped;
  dropped.swap(line);
  for (ProducerSend* send : dropped) {
    delete send;
  }
}

void OstreviaProducer::Init(v8::Local<v8::Object> target, EnvironmentData* env) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New, env->Data());
  tpl->SetClassName(Nan::New("OstreviaProducer").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);

  Nan::SetPrototypeMethod(tpl, "start", Start);
  Nan::SetPrototypeMethod(tpl, "shutdown", Shutdown);
  Nan::SetPrototypeMethod(tpl, "send", Send);
  Nan::SetPrototypeMethod(tpl, "setSessionCredentials", SetSessionCredentials);

  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  env->producerConstructor.Reset(function);
  Nan::Set(target, Nan::New("Producer").ToLocalChecked(), function);
}

NAN_METHOD(OstreviaProducer::New) {
  EnvironmentData* env = EnvironmentData::From(info);
  ConstructClient(
      info, env->producerConstructor,
      [env](const char* group, const char* instance, v8::Local<v8::Object> self) {
        OstreviaProducer* producer = new OstreviaProducer(env, group, instance);
        producer->Wrap(self);
        return producer;
      },
      [](OstreviaProducer* producer, v8::Local<v8::Object> options, CapturedError& error) {
        producer->SetOptions(options, error);
      });
}

void OstreviaProducer::SetOptions(v8::Local<v8::Object> options, CapturedError& error) {
  // Checked first: a refused bound leaves the process-wide log settings untouched.
  if (!ReadMaxInFlight(Conversion::Get(options, "maxInFlight"), &maxInFlight)) {
    return;
  }
  v8::Local<v8::Value> value = Conversion::Get(options, "nameServer");
  if (value->IsString()) {
    std::string list = Conversion::ToUtf8(value);
    if (!Conversion::CheckNameServerList(list)) {
      return;
    }
    if (!error.Check(SetProducerNameServerAddress(producer_ptr, list.c_str()))) {
      return;
    }
  }
  value = Conversion::Get(options, "groupName");
  if (value->IsString() && !error.Check(SetProducerGroupName(producer_ptr, Conversion::ToUtf8(value).c_str()))) {
    return;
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
  if (!error.Check(SetProducerLogFileNumAndSize(producer_ptr, fileNum, fileSize))) {
    return;
  }

  value = Conversion::Get(options, "logLevel");
  if (value->IsNumber() &&
      !error.Check(SetProducerLogLevel(producer_ptr, static_cast<CLogLevel>(Conversion::ToInt32(value))))) {
    return;
  }
  value = Conversion::Get(options, "compressLevel");
  if (value->IsNumber() && !error.Check(SetProducerCompressLevel(producer_ptr, Conversion::ToInt32(value)))) {
    return;
  }
  value = Conversion::Get(options, "sendMessageTimeout");
  if (value->IsNumber()) {
    int timeout = Conversion::ToInt32(value);
    if (!error.Check(SetProducerSendMsgTimeout(producer_ptr, timeout))) {
      return;
    }
    // As the library counts it: a negative time-out has passed at the call.
    sendTimeout = std::max(timeout, 0);
  }
  value = Conversion::Get(options, "maxMessageSize");
  if (value->IsNumber()) {
    error.Check(SetProducerMaxMessageSize(producer_ptr, Conversion::ToInt32(value)));
  }
}

NAN_METHOD(OstreviaProducer::Start) {
  OstreviaProducer* self = ObjectWrap::Unwrap<OstreviaProducer>(info.Holder());
  Nan::Callback* callback = CallbackArg(info, 0);
  if (self->producer_ptr == nullptr || self->env->Stopping()) {
    delete callback;  // the environment is going away: nothing calls back
    return;
  }
  Nan::AsyncQueueWorker(
      new ProducerStartOrShutdownWorker(callback, info.Holder(), self, ProducerStartOrShutdownWorker::START));
}

NAN_METHOD(OstreviaProducer::Shutdown) {
  OstreviaProducer* self = ObjectWrap::Unwrap<OstreviaProducer>(info.Holder());
  Nan::Callback* callback = CallbackArg(info, 0);
  if (self->producer_ptr == nullptr || self->env->Stopping()) {
    delete callback;
    return;
  }
  Nan::AsyncQueueWorker(
      new ProducerStartOrShutdownWorker(callback, info.Holder(), self, ProducerStartOrShutdownWorker::SHUTDOWN));
}

NAN_METHOD(OstreviaProducer::Send) {
  OstreviaProducer* self = ObjectWrap::Unwrap<OstreviaProducer>(info.Holder());
  // The deadline counts from here, as the library counts it from its own call.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(self->sendTimeout);

  // Refuse a body we cannot send before building anything.
  v8::Local<v8::Value> body = info[1];
  bool isString = body->IsString();
  if (!isString && !node::Buffer::HasInstance(body)) {
    return Nan::ThrowTypeError("message body must be a string or a Buffer");
  }
  if (!isString && node::Buffer::Length(body) > static_cast<size_t>(INT_MAX)) {
    return Nan::ThrowRangeError("message body is larger than 2147483647 bytes");
  }

  // A topic or option that throws while converted fails the call before anything is queued.
  Nan::TryCatch tryCatch;
  std::string topic = Conversion::ToUtf8(info[0]);
  v8::Local<v8::Object> options = Conversion::ToOptions(info[2]);
  v8::Local<v8::Value> tags = Conversion::Get(options, "tags");
  v8::Local<v8::Value> keys = Conversion::Get(options, "keys");
  v8::Local<v8::Value> propertiesOption = Conversion::Get(options, "properties");
  v8::Local<v8::Value> delayOption = Conversion::Get(options, "delayTimeLevel");
  if (tryCatch.HasCaught()) {
    tryCatch.ReThrow();
    return;
  }
  std::vector<std::pair<std::string, std::string>> properties;
  int delayTimeLevel = 0;
  if (!ReadSendProperties(propertiesOption, &properties) || !ReadDelayTimeLevel(delayOption, &delayTimeLevel)) {
    if (tryCatch.HasCaught()) {
      tryCatch.ReThrow();
    }
    return;
  }
  if (self->producer_ptr == nullptr || self->env->Stopping()) {
    return;  // the environment is going away: nothing is sent and nothing calls back
  }

  CMessage* msg = CreateMessage(topic.c_str());
  if (tags->IsString()) {
    SetMessageTags(msg, Conversion::ToUtf8(tags).c_str());
  }
  if (keys->IsString()) {
    SetMessageKeys(msg, Conversion::ToUtf8(keys).c_str());
  }
  for (const auto& property : properties) {
    SetMessageProperty(msg, property.first.c_str(), property.second.c_str());
  }
  if (delayTimeLevel > 0) {
    SetDelayTimeLevel(msg, delayTimeLevel);
  }

  if (isString) {
    // A string body ends at its first U+0000, as the C string it becomes.
    SetMessageBody(msg, Conversion::ToUtf8(body).c_str());
  } else {
    SetByteMessageBody(msg, node::Buffer::Data(body), static_cast<int>(node::Buffer::Length(body)));
  }

  ProducerSend* send = new ProducerSend(self, CallbackArg(info, 3), msg, deadline);
  self->env->sends->Expect();
  if (self->maxInFlight > 0 && (self->inFlight >= self->maxInFlight || !self->line.empty())) {
    // Behind the sends already waiting, so that they go out in call order.
    self->line.push_back(send);
    if (self->line.size() == 1) {
      self->ArmLineTimer();
    }
    return;
  }
  self->Issue(send, false, 0);
}

NAN_METHOD(OstreviaProducer::SetSessionCredentials) {
  OstreviaProducer* self = ObjectWrap::Unwrap<OstreviaProducer>(info.Holder());
  std::string accessKey = Conversion::ToUtf8(info[0]);
  std::string secretKey = Conversion::ToUtf8(info[1]);
  std::string channel = Conversion::ToUtf8(info[2]);
  int ret = SetProducerSessionCredentials(self->producer_ptr, accessKey.c_str(), secretKey.c_str(), channel.c_str());
  CapturedError error;
  if (error.Check(ret)) {
    info.GetReturnValue().Set(ret);
  } else {
    error.Throw();
  }
}

}  // namespace __node_ostrevia__
