#include "ConsumerAck.h"

#include <sys/prctl.h>

#include "EnvironmentData.h"

namespace __node_ostrevia__ {

namespace {

const uint64_t WAIT_SPINNING_NS = 100000;
// At most this many consume threads spin at once: more would take the processors the event
// loop needs (measured: 20 spinners on 15 cores were slower than 4).
const int MAX_SPINNERS = 4;
std::atomic<int> s_spinners{0};

// Open WakeBatch objects, and the sleeping waiters answered inside them: each JavaScript
// thread's own (every environment's records are answered on its own thread).
thread_local int t_batches = 0;
thread_local std::vector<ConsumerAckInner*> t_answered;

// The waker thread and its list of answered sleepers. s_wakerMutex guards s_toWake,
// s_wakerStopping and s_wakerRunning (cleared by the thread itself as it ends, so that a
// sleeper handed over after that is released by the JavaScript thread instead).
// s_wakerLifeMutex serialises the starts and stops and guards s_wakerUsers (the environments
// that hold the thread) and s_waker; it is taken before s_wakerMutex, never the other way.
uv_mutex_t s_wakerMutex;
uv_cond_t s_wakerCond;
std::vector<ConsumerAckInner*> s_toWake;
bool s_wakerStopping = false;
bool s_wakerRunning = false;
uv_mutex_t s_wakerLifeMutex;
int s_wakerUsers = 0;
bool s_wakerJoinable = false;
uv_thread_t s_waker;
uv_once_t s_wakerOnce = UV_ONCE_INIT;

void InitWaker() {
  uv_mutex_init(&s_wakerMutex);
  uv_cond_init(&s_wakerCond);
  uv_mutex_init(&s_wakerLifeMutex);
}

}  // namespace

ConsumerAckInner::ConsumerAckInner()
    : acked(false), status(E_CONSUME_SUCCESS), sleeping(false), released(false), settled(false) {
  uv_cond_init(&cond);
  uv_mutex_init(&mutex);
}

ConsumerAckInner::~ConsumerAckInner() {
  uv_mutex_destroy(&mutex);
  uv_cond_destroy(&cond);
}

void ConsumerAckInner::Ack(CConsumeStatus value) {
  if (acked) {
    return;
  }
  acked = true;
  uv_mutex_lock(&mutex);
  status = value;
  if (!sleeping) {
    // Still spinning (or not yet waiting): it sees the verdict without a wake-up.
    released = true;
    settled.store(true, std::memory_order_release);
    uv_mutex_unlock(&mutex);
    return;
  }
  uv_mutex_unlock(&mutex);
  // A sleeper waits until released, so the slot stays valid until Release.
  if (t_batches > 0) {
    t_answered.push_back(this);
  } else {
    Release();
  }
}

void ConsumerAckInner::Release() {
  uv_mutex_lock(&mutex);
  released = true;
  settled.store(true, std::memory_order_release);
  uv_cond_signal(&cond);
  uv_mutex_unlock(&mutex);
}

ConsumerAckInner::WakeBatch::WakeBatch() { ++t_batches; }

ConsumerAckInner::WakeBatch::~WakeBatch() {
  if (--t_batches == 0) {
    Flush();
  }
}

void ConsumerAckInner::WakeBatch::Flush() {
  if (t_answered.empty()) {
    return;
  }
  uv_once(&s_wakerOnce, InitWaker);
  uv_mutex_lock(&s_wakerMutex);
  if (s_wakerRunning) {
    s_toWake.insert(s_toWake.end(), t_answered.begin(), t_answered.end());
    uv_cond_signal(&s_wakerCond);
    uv_mutex_unlock(&s_wakerMutex);
    t_answered.clear();
    return;
  }
  uv_mutex_unlock(&s_wakerMutex);
  for (ConsumerAckInner* slot : t_answered) {
    slot->Release();
  }
  t_answered.clear();
}

void ConsumerAckInner::StartWaker() {
  uv_once(&s_wakerOnce, InitWaker);
  uv_mutex_lock(&s_wakerLifeMutex);
  if (s_wakerUsers++ > 0) {
    uv_mutex_unlock(&s_wakerLifeMutex);
    return;
  }
  uv_mutex_lock(&s_wakerMutex);
  s_wakerStopping = false;
  uv_mutex_unlock(&s_wakerMutex);
  s_wakerJoinable = uv_thread_create(&s_waker, [](void*) {
        prctl(PR_SET_NAME, "AckWaker", 0, 0, 0);
        std::vector<ConsumerAckInner*> taken;
        uv_mutex_lock(&s_wakerMutex);
        for (;;) {
          while (s_toWake.empty() && !s_wakerStopping) {
            uv_cond_wait(&s_wakerCond, &s_wakerMutex);
          }
          if (s_toWake.empty()) {
            break;
          }
          taken.swap(s_toWake);
          uv_mutex_unlock(&s_wakerMutex);
          for (ConsumerAckInner* slot : taken) {
            slot->Release();
          }
          taken.clear();
          uv_mutex_lock(&s_wakerMutex);
        }
        s_wakerRunning = false;
        uv_mutex_unlock(&s_wakerMutex);
      }, nullptr) == 0;
  if (s_wakerJoinable) {
    // Without a thread the JavaScript threads wake their sleepers themselves.
    uv_mutex_lock(&s_wakerMutex);
    s_wakerRunning = true;
    uv_mutex_unlock(&s_wakerMutex);
  }
  uv_mutex_unlock(&s_wakerLifeMutex);
}

void ConsumerAckInner::StopWaker() {
  uv_once(&s_wakerOnce, InitWaker);
  uv_mutex_lock(&s_wakerLifeMutex);
  if (s_wakerUsers == 0 || --s_wakerUsers > 0 || !s_wakerJoinable) {
    uv_mutex_unlock(&s_wakerLifeMutex);
    return;
  }
  uv_mutex_lock(&s_wakerMutex);
  s_wakerStopping = true;
  uv_cond_signal(&s_wakerCond);
  uv_mutex_unlock(&s_wakerMutex);
  uv_thread_join(&s_waker);
  s_wakerJoinable = false;
  uv_mutex_unlock(&s_wakerLifeMutex);
}

CConsumeStatus ConsumerAckInner::WaitResult() {
  // The event loop answers a drain of records within about a hundred microseconds, while a
  // sleeping waiter costs a wake-up on each side (a system call for the waker, the
  // scheduler's latency for this thread): spin for the verdict that long before sleeping.
  // Yielding instead of spinning was measured slower: it takes the processor from the event loop.
  if (s_spinners.fetch_add(1, std::memory_order_relaxed) < MAX_SPINNERS) {
    const uint64_t start = uv_hrtime();
    for (unsigned spins = 1; !settled.load(std::memory_order_acquire); ++spins) {
      if (spins % 64 == 0 && uv_hrtime() - start >= WAIT_SPINNING_NS) {
        break;
      }
      __builtin_ia32_pause();
    }
  }
  s_spinners.fetch_sub(1, std::memory_order_relaxed);
  uv_mutex_lock(&mutex);
  sleeping = true;
  while (!released) {
    uv_cond_wait(&cond, &mutex);
  }
  CConsumeStatus result = status;
  uv_mutex_unlock(&mutex);
  return result;
}

ConsumerAck::~ConsumerAck() {
  // No verdict: the consume thread keeps waiting, but the owner learns that this object can
  // no longer give one.
  if (inner != nullptr && owner != nullptr) {
    owner->AckCollected(inner);
  }
  inner = nullptr;
  owner = nullptr;
}

void ConsumerAck::Init(v8::Local<v8::Object> target, EnvironmentData* env) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New, env->Data());
  tpl->SetClassName(Nan::New("ConsumerAck").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  // The method's signature makes V8 refuse done() called on anything but a ConsumerAck
  // (a TypeError) before native code sees the receiver.
  Nan::SetPrototypeMethod(tpl, "done", Done);

  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  env->consumerAckConstructor.Reset(function);
  Nan::Set(target, Nan::New("ConsumerAck").ToLocalChecked(), function);
}

v8::MaybeLocal<v8::Object> ConsumerAck::NewInstance(EnvironmentData* env) {
  return Nan::NewInstance(Nan::New<v8::Function>(env->consumerAckConstructor), 0, nullptr);
}

NAN_METHOD(ConsumerAck::New) {
  if (!info.IsConstructCall()) {
    v8::Local<v8::Object> instance;
    if (NewInstance(EnvironmentData::From(info)).ToLocal(&instance)) {
      info.GetReturnValue().Set(instance);
    }
    return;
  }
  ConsumerAck* ack = new ConsumerAck(EnvironmentData::From(info));
  ack->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

bool ConsumerAck::Ack(CConsumeStatus status) {
  if (inner == nullptr) {
    return false;
  }
  ConsumerAckInner* slot = inner;
  AckOwner* by = owner;
  inner = nullptr;
  owner = nullptr;
  if (by != nullptr) {
    by->AckSettled(slot);
  }
  // The consume thread may destroy the slot as soon as this returns.
  slot->Ack(status);
  return true;
}

void ConsumerAck::SetInner(ConsumerAckInner* slot, AckOwner* by) {
  inner = slot;
  owner = by;
}

void ConsumerAck::Detach() {
  inner = nullptr;
  owner = nullptr;
}

NAN_METHOD(ConsumerAck::Done) {
  CConsumeStatus status = E_CONSUME_SUCCESS;
  if (info.Length() > 0 && !info[0]->IsUndefined() && !info[0]->IsNull()) {
    // A value whose truth cannot be computed counts as not consumed.
    Nan::TryCatch tryCatch;
    Nan::Maybe<bool> truth = Nan::To<bool>(info[0]);
    if (tryCatch.HasCaught() || truth.IsNothing() || !truth.FromJust()) {
      status = E_RECONSUME_LATER;
    }
  }
  ConsumerAck* ack = ObjectWrap::Unwrap<ConsumerAck>(info.Holder());
  ack->Ack(status);
}

}  // namespace __node_ostrevia__
