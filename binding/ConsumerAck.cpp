#include "ConsumerAck.h"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "EnvironmentData.h"
#include "PushConsumer.h"

namespace __node_ostrevia__ {

namespace {

// How long a waiter looks for its verdict before it sleeps: a verdict found while looking needs
// a wake-up on neither side, and a wake-up of a sleeping thread costs 20-35 us here, twice per
// message (the record to the loop, the verdict back). A listener that answers at once gives it
// within one hand-off to the loop and back, well inside this; a slow listener costs each of at
// most MAX_SPINNERS threads this long once per message before they sleep.
const uint64_t WAIT_SPINNING_NS = 100000;
// At most this many consume threads look at once.
const int MAX_SPINNERS = 4;
std::atomic<int> s_spinners{0};

#ifdef __linux__
void FutexWait(std::atomic<uint32_t>* word, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
#endif

// A round's root not yet woken, left for a consume thread that is awake anyway to wake before it
// sleeps or leaves: the wake-up's system call then costs that thread, not the event loop.
// s_awake counts the consume threads between EnterAwake and LeaveAwake (handing a record over
// and looking for its verdict; waking the sleepers under it once woken). Both sequentially
// consistent: a round that sees nobody awake takes its root back and wakes it itself, and a
// thread that leaves after the round looked finds the root; whoever exchanges it out first
// wakes it, so it is woken exactly once, and never left while no thread is awake.
std::atomic<ConsumerAckInner*> s_delegated{nullptr};
std::atomic<int> s_awake{0};

// Open WakeRound objects, and the sleeping waiters answered inside them: each JavaScript
// thread's own (every environment's records are answered on its own thread).
thread_local int t_rounds = 0;
thread_local std::vector<ConsumerAckInner*> t_answered;

}  // namespace

ConsumerAckInner::ConsumerAckInner()
    : acked(false), status(E_CONSUME_SUCCESS), state(WAITING), children{nullptr, nullptr} {
#ifndef __linux__
  uv_cond_init(&cond);
  uv_mutex_init(&mutex);
#endif
}

ConsumerAckInner::~ConsumerAckInner() {
#ifndef __linux__
  uv_mutex_destroy(&mutex);
  uv_cond_destroy(&cond);
#endif
}

void ConsumerAckInner::Ack(CConsumeStatus value) {
  if (acked) {
    return;
  }
  acked = true;
  status = value;
  uint32_t expected = WAITING;
  if (state.compare_exchange_strong(expected, ANSWERED, std::memory_order_acq_rel)) {
    return;  // not asleep: it sees the verdict without a wake-up
  }
  // Asleep, it waits until released, so the slot stays valid until then.
  if (t_rounds > 0) {
    t_answered.push_back(this);
  } else {
    Release();
  }
}

void ConsumerAckInner::Release() {
#ifdef __linux__
  // The waiter may return (and its stack be reused) as soon as it sees ANSWERED, so the wake
  // below may reach a word that is no longer this slot: a futex wake of another word is at worst
  // a spurious wake-up, which every futex waiter waits out.
  state.store(ANSWERED, std::memory_order_release);
  FutexWakeOne(&state);
#else
  uv_mutex_lock(&mutex);
  state.store(ANSWERED, std::memory_order_release);
  // Signalled under the mutex: the waiter cannot destroy the slot before this unlocks.
  uv_cond_signal(&cond);
  uv_mutex_unlock(&mutex);
#endif
}

ConsumerAckInner::WakeRound::WakeRound() { ++t_rounds; }

ConsumerAckInner::WakeRound::~WakeRound() {
  if (--t_rounds == 0) {
    Flush();
  }
}

void ConsumerAckInner::WakeRound::Flush() {
  std::vector<ConsumerAckInner*>& answered = t_answered;
  if (answered.empty()) {
    return;
  }
  // A binary heap over the list: slot i wakes slots 2i+1 and 2i+2. Every slot of the list
  // sleeps until released, so each can be written here; the release of the root publishes all.
  const size_t count = answered.size();
  for (size_t i = 0; i < count; ++i) {
    answered[i]->children[0] = 2 * i + 1 < count ? answered[2 * i + 1] : nullptr;
    answered[i]->children[1] = 2 * i + 2 < count ? answered[2 * i + 2] : nullptr;
  }
  ConsumerAckInner* root = answered.front();
  answered.clear();
  ConsumerAckInner* earlier = s_delegated.exchange(root);
  if (earlier != nullptr) {
    earlier->Release();  // an earlier round nobody has taken yet
  }
  if (s_awake.load() == 0) {
    TakeDelegated();
  }
}

void ConsumerAckInner::EnterAwake() { s_awake.fetch_add(1); }

void ConsumerAckInner::LeaveAwake() {
  s_awake.fetch_sub(1);
  TakeDelegated();
}

void ConsumerAckInner::TakeDelegated() {
  ConsumerAckInner* root = s_delegated.exchange(nullptr);
  if (root != nullptr) {
    root->Release();
  }
}

CConsumeStatus ConsumerAckInner::WaitResult() {
  if (s_spinners.fetch_add(1, std::memory_order_relaxed) < MAX_SPINNERS) {
    const uint64_t start = uv_hrtime();
    for (unsigned spins = 1; state.load(std::memory_order_acquire) != ANSWERED; ++spins) {
      if (spins % 16 == 0) {
        // A round's root left to the awake threads is woken now, not once this look ends.
        if (s_delegated.load(std::memory_order_relaxed) != nullptr) {
          TakeDelegated();
        }
        if (uv_hrtime() - start >= WAIT_SPINNING_NS) {
          break;
        }
      }
      __builtin_ia32_pause();
    }
  }
  s_spinners.fetch_sub(1, std::memory_order_relaxed);
  LeaveAwake();
#ifdef __linux__
  uint32_t expected = WAITING;
  if (!state.compare_exchange_strong(expected, SLEEPING, std::memory_order_acq_rel)) {
    return status;  // answered while looking: nobody will wake this slot
  }
  while (state.load(std::memory_order_acquire) != ANSWERED) {
    FutexWait(&state, SLEEPING);
  }
#else
  uv_mutex_lock(&mutex);
  uint32_t expected = WAITING;
  if (!state.compare_exchange_strong(expected, SLEEPING, std::memory_order_acq_rel)) {
    uv_mutex_unlock(&mutex);
    return status;
  }
  while (state.load(std::memory_order_acquire) != ANSWERED) {
    uv_cond_wait(&cond, &mutex);
  }
  uv_mutex_unlock(&mutex);
#endif
  // Released by a round: the sleepers under this one in its tree are woken before returning.
  CConsumeStatus result = status;
  ConsumerAckInner* first = children[0];
  ConsumerAckInner* second = children[1];
  if (first != nullptr) {
    EnterAwake();
    first->Release();
    if (second != nullptr) {
      second->Release();
    }
    LeaveAwake();
  }
  return result;
}

void ConsumerAck::Init(v8::Local<v8::Object> target, EnvironmentData* env) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New, env->Data());
  tpl->SetClassName(Nan::New("ConsumerAck").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  // The method's signature makes V8 refuse done() called on anything but a ConsumerAck
  // (a TypeError) before native code sees the receiver; its data is the environment.
  Nan::SetPrototypeMethod(tpl, "done", Done, env->Data());

  v8::Local<v8::Function> function = Nan::GetFunction(tpl).ToLocalChecked();
  env->consumerAckConstructor.Reset(function);
  env->consumerAckInstance.Reset(tpl->InstanceTemplate());
  Nan::Set(target, Nan::New("ConsumerAck").ToLocalChecked(), function);
}

v8::MaybeLocal<v8::Object> ConsumerAck::NewInstance(EnvironmentData* env, double token) {
  // Made from the template, without a call of the constructor.
  v8::Local<v8::Object> ack;
  if (!Nan::New(env->consumerAckInstance)->NewInstance(Nan::GetCurrentContext()).ToLocal(&ack)) {
    return v8::MaybeLocal<v8::Object>();
  }
  ack->SetInternalField(0, Nan::New<v8::Number>(token));
  return ack;
}

NAN_METHOD(ConsumerAck::New) {
  if (!info.IsConstructCall()) {
    v8::Local<v8::Object> instance;
    if (Nan::NewInstance(Nan::New(EnvironmentData::From(info)->consumerAckConstructor), 0, nullptr)
            .ToLocal(&instance)) {
      info.GetReturnValue().Set(instance);
    }
    return;
  }
  // One the application makes answers no delivery: its field stays undefined.
  info.This()->SetInternalField(0, Nan::Undefined());
  info.GetReturnValue().Set(info.This());
}

bool ConsumerAck::Give(EnvironmentData* env, v8::Local<v8::Object> ack, CConsumeStatus status) {
  if (ack->InternalFieldCount() < 1) {
    return false;
  }
  v8::Local<v8::Value> token = ack->GetInternalField(0).As<v8::Value>();
  if (!token->IsNumber()) {
    return false;
  }
  ack->SetInternalField(0, Nan::Undefined());
  return OstreviaPushConsumer::GiveVerdict(env, token.As<v8::Number>()->Value(), status);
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
  Give(EnvironmentData::From(info), info.Holder(), status);
}

}  // namespace __node_ostrevia__
