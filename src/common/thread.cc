#include "common/thread.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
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

namespace {

// Steps of spin_wait_step that pause before it starts yielding.
constexpr unsigned kPausingSteps = 64;

}  // namespace

void spin_wait_step(unsigned step) {
  if (step < kPausingSteps) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    sched_yield();
  }
}

namespace {

// How a pool thread (or the caller) waits for the next step: spin_wait_step's
// spins, then giving its processor away for up to 10 ms, and only then
// sleeping. Steps follow each other within a batch, so the threads rarely
// sleep until the batch ends, and a sleeping thread would cost the next step
// a wake-up of tens of microseconds; a pool lives only as long as its batch.
constexpr auto kYieldFor = std::chrono::milliseconds(10);

// Calls ready() until it is true (then returns true) or the wait above is
// over (then returns false).
template <typename Ready>
bool wait_awake(Ready&& ready) {
  std::chrono::steady_clock::time_point until;
  for (unsigned step = 0;; ++step) {
    if (ready()) return true;
    // The clock is read once the pauses are over, then every 64 yields.
    if (step > 0 && step % kPausingSteps == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (step == kPausingSteps) {
        until = now + kYieldFor;
      } else if (now >= until) {
        return ready();
      }
    }
    spin_wait_step(step);
  }
}

inline uint32_t generation_of(uint64_t next) { return static_cast<uint32_t>(next >> 32); }

// The task part of next_ while a new generation's task and count are being
// stored: no claim can succeed, and no thread takes the generation up yet.
constexpr uint64_t kClosed = 0xFFFFFFFFu;

}  // namespace

TaskPool::~TaskPool() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
  }
  work_cv_.notify_all();
  for (JoinableThread& t : threads_) t.join();
}

void TaskPool::start_threads() {
  started_ = true;
  const uint64_t extra = max_threads_ - 1;
  threads_.reserve(static_cast<size_t>(std::min<uint64_t>(extra, 1024)));
  for (uint64_t i = 0; i < extra; ++i) {
    std::optional<JoinableThread> t = JoinableThread::start([this] { thread_main(); });
    if (!t) break;  // the threads that did start, and the caller, do the work
    threads_.push_back(std::move(*t));
  }
}

void TaskPool::thread_main() {
  uint32_t seen = 0;
  uint64_t next = 0;
  // A new generation that is open, or stop.
  auto ready = [&] {
    next = next_.load();
    return stop_.load() || (generation_of(next) != seen && (next & kClosed) != kClosed);
  };
  while (true) {
    // Stay awake a while, then sleep.
    if (!wait_awake(ready)) {
      std::unique_lock<std::mutex> lock(mu_);
      sleepers_.fetch_add(1);
      work_cv_.wait(lock, ready);
      sleepers_.fetch_sub(1);
    }
    if (stop_.load()) return;
    // `next` was seen open, so task_ and count_ hold that generation's values
    // or a newer one's; a newer generation closed this one first, so then no
    // claim of it succeeds.
    seen = generation_of(next);
    drain(seen, task_.load(), count_.load());
  }
}

void TaskPool::drain(uint32_t gen, const Task* task, size_t count) {
  uint64_t cur = next_.load();
  while (true) {
    if (generation_of(cur) != gen || (cur & 0xFFFFFFFFu) >= count) return;
    if (!next_.compare_exchange_weak(cur, cur + 1)) continue;  // cur reloaded
    const size_t i = static_cast<size_t>(cur & 0xFFFFFFFFu);
    try {
      (*task)(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failed_ || i < failed_index_) {
        failed_ = std::current_exception();
        failed_index_ = i;
      }
    }
    if (done_.fetch_add(1) + 1 == count && caller_sleeping_.load()) {
      std::lock_guard<std::mutex> lock(mu_);
      done_cv_.notify_all();
    }
    cur = next_.load();
  }
}

std::exception_ptr TaskPool::run(size_t count, const Task& task) {
  if (count == 0) return nullptr;
  if (!started_ && count > 1) start_threads();
  // Tasks are numbered in the low 32 bits; larger steps run in parts.
  constexpr size_t kMaxPart = kClosed;
  if (count > kMaxPart) {
    std::exception_ptr first;
    for (size_t base = 0; base < count && !first; base += kMaxPart) {
      const size_t part = std::min(kMaxPart, count - base);
      const Task shifted = [&task, base](size_t i) { task(base + i); };
      first = run(part, shifted);
    }
    return first;
  }
  ++gen_;
  next_.store((uint64_t{gen_} << 32) | kClosed);
  done_.store(0);
  failed_ = nullptr;
  failed_index_ = 0;
  task_.store(&task);
  count_.store(count);
  next_.store(uint64_t{gen_} << 32);
  if (sleepers_.load() > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    work_cv_.notify_all();
  }
  drain(gen_, &task, count);
  auto finished = [&] { return done_.load() == count; };
  if (!wait_awake(finished)) {
    std::unique_lock<std::mutex> lock(mu_);
    caller_sleeping_.store(true);
    done_cv_.wait(lock, finished);
    caller_sleeping_.store(false);
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::exception_ptr failed = std::move(failed_);
  failed_ = nullptr;
  return failed;
}

}  // namespace tarnvale
