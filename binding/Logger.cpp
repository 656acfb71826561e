#include "Logger.h"

#include <uv.h>

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "c/CLogSink.h"

namespace __node_ostrevia__ {

struct LoggerState {
  EnvironmentData* env = nullptr;
  uv_async_t* async = nullptr;  // made by the first setLogger; closed by the cleanup hook

  std::mutex mutex;
  std::deque<std::pair<int, std::string>> lines;  // guarded by mutex
  uint64_t dropped = 0;                           // guarded by mutex

  // JavaScript thread only: the logger and its four methods (error, warn, info, debug).
  Nan::Persistent<v8::Object> logger;
  Nan::Persistent<v8::Function> methods[4];
};

namespace {

// Which state the sink hands lines to (null: files). Held across SetLogSink, so the sink and
// this pointer change together; never taken by the sink itself.
std::mutex s_installMutex;
LoggerState* s_installed = nullptr;  // guarded by s_installMutex

const char* const METHOD_NAMES[4] = {"error", "warn", "info", "debug"};

// fatal and error go to error, warn to warn, info to info, debug and trace to debug.
int MethodOf(int level) {
  if (level <= E_LOG_LEVEL_ERROR) return 0;
  if (level == E_LOG_LEVEL_WARN) return 1;
  if (level == E_LOG_LEVEL_INFO) return 2;
  return 3;
}

// On a library thread, inside the sink's shared lock: queue and wake, nothing else.
void OnLine(void* context, int level, const char* text) {
  LoggerState* state = static_cast<LoggerState*>(context);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->lines.size() >= Logger::MAX_PENDING_LINES) {
      ++state->dropped;
      return;
    }
    state->lines.emplace_back(level, text);
  }
  uv_async_send(state->async);
}

LoggerState* StateOf(EnvironmentData* env) {
  if (env->logger == nullptr) {
    env->logger = new LoggerState();
    env->logger->env = env;
  }
  return env->logger;
}

// Takes the sink away when `state` holds it (or, with null, whoever holds it). Files again.
void Uninstall(LoggerState* state) {
  std::lock_guard<std::mutex> lock(s_installMutex);
  if (state != nullptr && s_installed != state) return;
  SetLogSink(nullptr, nullptr);
  s_installed = nullptr;
}

void EmitWarning(const std::string& text) {
  Nan::TryCatch tryCatch;
  v8::Local<v8::Object> global = Nan::GetCurrentContext()->Global();
  v8::Local<v8::Value> process;
  if (!Nan::Get(global, Nan::New("process").ToLocalChecked()).ToLocal(&process) || !process->IsObject()) return;
  v8::Local<v8::Value> emit;
  if (!Nan::Get(process.As<v8::Object>(), Nan::New("emitWarning").ToLocalChecked()).ToLocal(&emit) ||
      !emit->IsFunction()) {
    return;
  }
  v8::Local<v8::Value> argv[] = {Nan::New(text).ToLocalChecked()};
  Nan::Call(emit.As<v8::Function>(), process.As<v8::Object>(), 1, argv);
}

void ForgetLogger(LoggerState* state) {
  state->logger.Reset();
  for (auto& method : state->methods) method.Reset();
}

// Hands every queued line to the logger held now, in order; a method that throws drops it.
void Drain(LoggerState* state) {
  std::deque<std::pair<int, std::string>> lines;
  uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    lines.swap(state->lines);
    dropped = state->dropped;
    state->dropped = 0;
  }
  if (state->logger.IsEmpty() || (lines.empty() && dropped == 0)) return;
  Nan::HandleScope scope;
  // Taken once: a method that calls setLogger still gets the rest of this batch.
  v8::Local<v8::Object> receiver = Nan::New(state->logger);
  v8::Local<v8::Function> methods[4];
  for (int i = 0; i < 4; ++i) methods[i] = Nan::New(state->methods[i]);
  auto call = [&](int method, const std::string& text) {
    Nan::TryCatch tryCatch;
    v8::Local<v8::Value> argv[] = {Nan::New(text).ToLocalChecked()};
    if (!Nan::Call(methods[method], receiver, 1, argv).IsEmpty()) return true;
    if (tryCatch.HasCaught() && !tryCatch.CanContinue()) return false;  // the thread is being terminated
    std::string why = "an exception";
    if (tryCatch.HasCaught()) {
      Nan::Utf8String text8(tryCatch.Exception());
      if (*text8 != nullptr) why = *text8;
    }
    // Only the logger this batch was for is dropped: a newer one set meanwhile stays.
    if (!state->logger.IsEmpty() && Nan::New(state->logger)->StrictEquals(receiver)) {
      Uninstall(state);
      ForgetLogger(state);
    }
    EmitWarning(std::string("ostrevia: the logger's ") + METHOD_NAMES[method] + " threw (" + why +
                "); it was removed and log lines go to the log file again");
    return false;
  };
  for (const auto& line : lines) {
    if (!call(MethodOf(line.first), line.second)) return;
  }
  if (dropped > 0) {
    call(1, "ostrevia: " + std::to_string(dropped) + " log lines dropped: the logger did not keep up (at most " +
                std::to_string(Logger::MAX_PENDING_LINES) + " wait)");
  }
}

void OnAsync(uv_async_t* handle) { Drain(static_cast<LoggerState*>(handle->data)); }

void OnClosed(uv_handle_t* handle) {
  LoggerState* state = static_cast<LoggerState*>(handle->data);
  EnvironmentData* env = state->env;
  delete reinterpret_cast<uv_async_t*>(handle);
  delete state;
  env->HandleClosed();
}

// setLogger(logger): an object with error, warn, info and debug methods, or null/undefined
// for the log files again.
NAN_METHOD(SetLogger) {
  EnvironmentData* env = EnvironmentData::From(info);
  if (env->Stopping()) return;
  v8::Local<v8::Value> value = info.Length() > 0 ? info[0] : Nan::Undefined().As<v8::Value>();
  LoggerState* state = StateOf(env);
  if (value->IsNullOrUndefined()) {
    Uninstall(nullptr);
    Drain(state);  // what was logged while it was set still reaches it
    ForgetLogger(state);
    return;
  }
  v8::Local<v8::Function> methods[4];
  bool usable = value->IsObject();
  for (int i = 0; usable && i < 4; ++i) {
    v8::Local<v8::Value> method;
    usable = Nan::Get(value.As<v8::Object>(), Nan::New(METHOD_NAMES[i]).ToLocalChecked()).ToLocal(&method) &&
             method->IsFunction();
    if (usable) methods[i] = method.As<v8::Function>();
  }
  if (!usable) {
    return Nan::ThrowTypeError("setLogger: the logger must be null or an object with the methods error, warn, info and debug");
  }
  if (state->async == nullptr) {
    state->async = new uv_async_t();
    uv_async_init(env->Loop(), state->async, OnAsync);
    state->async->data = state;
    uv_unref(reinterpret_cast<uv_handle_t*>(state->async));  // a logger keeps no process alive
  }
  {
    std::lock_guard<std::mutex> lock(s_installMutex);
    SetLogSink(OnLine, state);
    s_installed = state;
  }
  Drain(state);  // lines queued for the logger before this one
  state->logger.Reset(value.As<v8::Object>());
  for (int i = 0; i < 4; ++i) state->methods[i].Reset(methods[i]);
}

}  // namespace

void Logger::Init(v8::Local<v8::Object> target, EnvironmentData* env) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(SetLogger, env->Data());
  Nan::Set(target, Nan::New("setLogger").ToLocalChecked(), Nan::GetFunction(tpl).ToLocalChecked());
}

void Logger::StopEnvironment(EnvironmentData* env) {
  if (env->logger == nullptr) return;
  Uninstall(env->logger);
}

void Logger::CloseEnvironment(EnvironmentData* env) {
  LoggerState* state = env->logger;
  if (state == nullptr) return;
  env->logger = nullptr;
  ForgetLogger(state);
  if (state->async == nullptr) {
    delete state;
    return;
  }
  env->HandleClosing();
  uv_close(reinterpret_cast<uv_handle_t*>(state->async), OnClosed);
}

}  // namespace __node_ostrevia__
