#include "common/thread.h"

#include <memory>

namespace tarnvale {

namespace {

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

bool spawn(std::function<void()> fn, bool detached, pthread_t* out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kThreadStackSize) == 0 &&
            (!detached || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
  if (ok) {
    auto boxed = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t tid;
    if (pthread_create(&tid, &attr, trampoline, boxed.get()) == 0) {
      boxed.release();  // now owned by the thread
      if (out) *out = tid;
    } else {
      ok = false;
    }
  }
  pthread_attr_destroy(&attr);
  return ok;
}

}  // namespace

std::optional<JoinableThread> JoinableThread::start(std::function<void()> fn) {
  pthread_t tid;
  if (!spawn(std::move(fn), false, &tid)) return std::nullopt;
  return JoinableThread(tid);
}

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : tid_(other.tid_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

JoinableThread::~JoinableThread() { join(); }

void JoinableThread::join() {
  if (joinable_) {
    pthread_join(tid_, nullptr);
    joinable_ = false;
  }
}

bool start_detached_thread(std::function<void()> fn) {
  return spawn(std::move(fn), true, nullptr);
}

}  // namespace tarnvale
