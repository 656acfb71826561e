#include "Producer.h"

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
#include "Conversion.h"

namespace __node_ostrevia__ {

namespace {

const int DEFAULT_LOG_FILE_NUM = 3;
const int64_t DEFAULT_LOG_FILE_SIZE = 104857600;

// One start, shutdown or send, run on the pool. The job pins the JavaScript object until it
// has called back, so the CProducer is alive while the job runs. It is an async resource of its
// own, made when the call is made, so its callback runs in that call's async context
// (AsyncLocalStorage included) with microtasks run after it, as for any host callback.
class ProducerJob : public SendJob {
 public:
  enum Kind { START, SHUTDOWN, SEND };

  ProducerJob(Kind kind, Nan::Callback* callback, v8::Local<v8::Object> self, OstreviaProducer* producer,
              CMessage* msg)
      : kind(kind),
        callback(callback),
        producer(producer),
        msg(msg),
        ret(0),
        send_ret() {
    pinned.Reset(self);
    v8::Local<v8::Object> object = Nan::New<v8::Object>();
    resource.Reset(object);
    asyncContext = node::EmitAsyncInit(v8::Isolate::GetCurrent(), object, "nan:AsyncWorker");
  }

  ~ProducerJob() override {
    if (msg != nullptr) {
      DestroyMessage(msg);
    }
    delete callback;
    pinned.Reset();
    node::EmitAsyncDestroy(v8::Isolate::GetCurrent(), asyncContext);
    resource.Reset();
  }

  // The C calls throw nothing: a failure is read from this thread's last error at once.
  void Execute() override {
    CProducer* handle = producer->GetProducer();
    if (kind == START) {
      ret = StartProducer(handle);
      error.Check(ret);
    } else if (kind == SHUTDOWN) {
      ret = ShutdownProducer(handle);
      error.Check(ret);
    } else {
      error.Check(SendMessageSync(handle, msg, &send_ret));
    }
  }

  bool Complete() override {
    if (callback == nullptr) {
      return true;  // called without a callback: the outcome is dropped
    }
    Nan::HandleScope scope;
    if (error.Failed()) {
      v8::Local<v8::Value> argv[] = {error.ToError()};
      return Call(1, argv);
    }
    if (kind == SEND) {
      v8::Local<v8::Value> argv[] = {
          Nan::Undefined(), Nan::New(static_cast<int32_t>(send_ret.sendStatus)),
          Nan::New(send_ret.msgId).ToLocalChecked(), Nan::New(static_cast<double>(send_ret.offset))};
      return Call(4, argv);
    }
    v8::Local<v8::Value> argv[] = {Nan::Undefined(), Nan::New(ret)};
    return Call(2, argv);
  }

 private:
  // The callback with the global object as receiver, inside this job's callback scope, which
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

  Kind kind;
  Nan::Callback* callback;  // owned; null without a callback
  Nan::Persistent<v8::Object> resource;
  node::async_context asyncContext;
  Nan::Persistent<v8::Object> pinned;
  OstreviaProducer* producer;  // borrowed: pinned
  CMessage* msg;               // owned; null for start and shutdown
  int ret;
  CSendResult send_ret;
  CapturedError error;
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
    : EnvironmentObject(env), producer_ptr(CreateProducer(group)), pool(env->pool), env(env), loop(env->Loop()) {
  if (instance != nullptr) {
    SetProducerInstanceName(producer_ptr, instance);
  }
  if (pool != nullptr) {
    pool->Register(this);
  }
}

void OstreviaProducer::StopForTeardown() {
  // A failure has nobody to report to: the environment is going away.
  ShutdownProducer(producer_ptr);
}

void OstreviaProducer::DisposeAfterTeardown() {
  DestroyProducer(producer_ptr);
  producer_ptr = nullptr;
  pool = nullptr;
}

void OstreviaProducer::Queue(SendJob* job) {
  if (pool == nullptr) {
    delete job;
    return;
  }
  pool->Submit(job);
}

OstreviaProducer::~OstreviaProducer() {
  if (pool != nullptr) {
    pool->Unregister(this);
  }
  if (producer_ptr == nullptr) {
    return;  // the environment's teardown destroyed it
  }
  ProducerReaper* reaper = new ProducerReaper();
  reaper->request.data = reaper;
  reaper->producer = producer_ptr;
  reaper->env = env;
  env->WorkQueued();
  if (loop == nullptr || uv_queue_work(loop, &reaper->request, ReapProducer, ReapProducerDone) != 0) {
    ReapProducer(&reaper->request);
    ReapProducerDone(&reaper->request, 0);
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
  if (value->IsNumber() && !error.Check(SetProducerSendMsgTimeout(producer_ptr, Conversion::ToInt32(value)))) {
    return;
  }
  value = Conversion::Get(options, "maxMessageSize");
  if (value->IsNumber()) {
    error.Check(SetProducerMaxMessageSize(producer_ptr, Conversion::ToInt32(value)));
  }
}

NAN_METHOD(OstreviaProducer::Start) {
  OstreviaProducer* self = ObjectWrap::Unwrap<OstreviaProducer>(info.Holder());
  self->Queue(new ProducerJob(ProducerJob::START, CallbackArg(info, 0), info.Holder(), self, nullptr));
}

NAN_METHOD(OstreviaProducer::Shutdown) {
  OstreviaProducer* self = ObjectWrap::Unwrap<OstreviaProducer>(info.Holder());
  self->Queue(new ProducerJob(ProducerJob::SHUTDOWN, CallbackArg(info, 0), info.Holder(), self, nullptr));
}

NAN_METHOD(OstreviaProducer::Send) {
  OstreviaProducer* self = ObjectWrap::Unwrap<OstreviaProducer>(info.Holder());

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

  self->Queue(new ProducerJob(ProducerJob::SEND, CallbackArg(info, 3), info.Holder(), self, msg));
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
