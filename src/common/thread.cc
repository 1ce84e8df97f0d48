#include "common/thread.h"

#include <algorithm>
#include <memory>
#include <new>
#include <thread>

#include "common/thread_state.h"

namespace tarnvale {

namespace {

// What a new thread is given: its function and, when its starter waits for
// it, where to say whether it made its state (thread_state.h). It makes
// that state before anything else and runs the function only if it could.
struct Start {
  std::function<void()> fn;
  std::atomic<int>* outcome;
};
constexpr int kStarting = 0;
constexpr int kRunning = 1;
constexpr int kRefused = 2;

// What a thread that could not make its state returns to its joiner.
int g_refused;

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  const bool ready = prepare_thread_state();
  // The starter's variable, which it may drop as soon as it sees the store.
  if (start->outcome) start->outcome->store(ready ? kRunning : kRefused);
  if (!ready) return &g_refused;
  start->fn();
  return nullptr;
}

bool spawn(std::function<void()> fn, bool detached, pthread_t* out,
           std::atomic<int>* outcome) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kThreadStackSize) == 0 &&
            (!detached || pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0);
  if (ok) {
    std::unique_ptr<Start> start(new (std::nothrow) Start{std::move(fn), outcome});
    pthread_t tid;
    if (start && pthread_create(&tid, &attr, trampoline, start.get()) == 0) {
      start.release();  // now owned by the thread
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
  if (!spawn(std::move(fn), false, &tid, nullptr)) return std::nullopt;
  return JoinableThread(tid);
}

JoinableThread::JoinableThread(JoinableThread&& other) noexcept
    : tid_(other.tid_), joinable_(other.joinable_), ran_(other.ran_) {
  other.joinable_ = false;
}

JoinableThread::~JoinableThread() { join(); }

bool JoinableThread::join() {
  if (joinable_) {
    void* result = nullptr;
    pthread_join(tid_, &result);
    joinable_ = false;
    ran_ = result != &g_refused;
  }
  return ran_;
}

bool start_detached_thread(std::function<void()> fn) {
  // Nobody can learn later whether it ran: the start waits to know.
  std::atomic<int> outcome{kStarting};
  if (!spawn(std::move(fn), true, nullptr, &outcome)) return false;
  // Rare (a saver per table) and short: the new thread's first steps.
  while (outcome.load() == kStarting) std::this_thread::yield();
  return outcome.load() == kRunning;
}

namespace {

inline uint32_t generation_of(uint64_t next) { return static_cast<uint32_t>(next >> 32); }

// The value of work_ that ends the threads; generations run below it.
constexpr uint32_t kStop = 0x7FFFFFFF;

// Set by release_task: the task this thread runs has counted itself ended.
thread_local bool t_task_released = false;
ThreadStateUse g_task_released_use([] { keep_used(t_task_released); });

// The task part of next_ while a new generation's task and count are being
// stored: no claim can succeed, neither of the new generation nor, by a
// thread that read the new task or count late, of the old one.
constexpr uint64_t kClosed = 0xFFFFFFFFu;

}  // namespace

TaskPool::~TaskPool() {
  work_.store(kStop);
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
  live_.fetch_add(1);
  uint32_t seen = 0;
  while (true) {
    // While a run is under way the next one usually follows as soon as it
    // ends (a batch's chunks), and a sleeper would start it late.
    const uint32_t gen =
        work_.wait_until([seen](uint32_t w) { return w != seen; },
                         [this] { return done_.load() < count_.load(); });
    if (gen == kStop) return;
    seen = gen;
    // work_ was set after task_ and count_, so they hold this generation's
    // values or a newer one's; a newer generation closed next_ before it
    // stored them, so then no claim of this one succeeds.
    drain(gen, task_.load(), count_.load());
  }
}

void TaskPool::drain(uint32_t gen, const Task* task, size_t count, size_t below) {
  const size_t end = std::min(count, below);
  uint64_t cur = next_.load();
  while (true) {
    if (generation_of(cur) != gen || (cur & 0xFFFFFFFFu) >= end) return;
    if (!next_.compare_exchange_weak(cur, cur + 1)) continue;  // cur reloaded
    const size_t i = static_cast<size_t>(cur & 0xFFFFFFFFu);
    t_task_released = false;
    try {
      (*task)(i);
    } catch (...) {
      // A released task must not throw; were it to, its run (and the
      // failure slot with it) may belong to the past.
      if (!t_task_released) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!failed_ || i < failed_index_) {
          failed_ = std::current_exception();
          failed_index_ = i;
        }
      }
    }
    if (t_task_released) {
      t_task_released = false;  // counted already
    } else {
      done_.add_one(static_cast<uint32_t>(count));
    }
    cur = next_.load();
  }
}

void TaskPool::release_task() {
  t_task_released = true;
  // The run has not ended (this task was not counted), so count_ is its own.
  done_.add_one(static_cast<uint32_t>(count_.load()));
}

std::exception_ptr TaskPool::run(size_t count, const Task& task, size_t caller_below,
                                 const std::function<void()>& caller_idle) {
  if (count == 0) return nullptr;
  if (!started_ && count > 1) start_threads();
  // Tasks are numbered in the low 32 bits of next_, and done_ counts below
  // 2^31; larger steps run in parts.
  constexpr size_t kMaxPart = 0x7FFFFFFF;
  if (count > kMaxPart) {
    std::exception_ptr first;
    for (size_t base = 0; base < count && !first; base += kMaxPart) {
      const size_t part = std::min(kMaxPart, count - base);
      const Task shifted = [&task, base](size_t i) { task(base + i); };
      first = run(part, shifted, caller_below > base ? caller_below - base : 0,
                  base + part >= count ? caller_idle : std::function<void()>{});
    }
    return first;
  }
  gen_ = gen_ % (kStop - 1) + 1;
  next_.store((uint64_t{gen_} << 32) | kClosed);
  done_.store(0);  // nobody waits on it between runs
  failed_ = nullptr;
  failed_index_ = 0;
  task_.store(&task);
  count_.store(count);
  next_.store(uint64_t{gen_} << 32);
  // Only as many threads woken as there are tasks besides the caller's.
  work_.store(gen_, count - 1 < threads_.size() ? static_cast<uint32_t>(count - 1)
                                                : WakeWord::kEveryone);
  drain(gen_, &task, count, caller_below);
  // The rest is left to the other threads only when one runs: each claims
  // tasks until none is left, and a task waits only for lower-numbered
  // ones, all claimed already.
  if (live_.load() == 0) drain(gen_, &task, count);
  if (caller_idle) caller_idle();
  const auto all_done = [count](uint32_t d) { return d == count; };
  if (caller_below < count) {
    // It left work to the others and is the one to go on once they end.
    done_.wait_until_urgent(all_done, [] { return true; });
  } else {
    done_.wait_until(all_done, [] { return true; });
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::exception_ptr failed = std::move(failed_);
  failed_ = nullptr;
  return failed;
}

}  // namespace tarnvale
