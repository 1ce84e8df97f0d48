#include "common/thread.h"

#include <algorithm>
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

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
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
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stop_ || gen_ != seen; });
    if (stop_) return;
    seen = gen_;
    ++busy_;
    const std::function<void(size_t)>* task = task_;
    const size_t count = count_;
    lock.unlock();
    drain(task, count);
    lock.lock();
    if (--busy_ == 0) done_cv_.notify_all();
  }
}

void TaskPool::drain(const std::function<void(size_t)>* task, size_t count) {
  for (size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count;
       i = next_.fetch_add(1, std::memory_order_relaxed)) {
    try {
      (*task)(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failed_ || i < failed_index_) {
        failed_ = std::current_exception();
        failed_index_ = i;
      }
    }
  }
}

std::exception_ptr TaskPool::run(size_t count, const std::function<void(size_t)>& task) {
  if (!started_ && count > 1) start_threads();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A thread that woke too late for the previous run may still be leaving it.
    done_cv_.wait(lock, [&] { return busy_ == 0; });
    task_ = &task;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    failed_ = nullptr;
    failed_index_ = 0;
    ++gen_;
  }
  if (!threads_.empty() && count > 1) work_cv_.notify_all();
  drain(&task, count);
  std::unique_lock<std::mutex> lock(mu_);
  done_cv_.wait(lock, [&] { return busy_ == 0; });
  std::exception_ptr failed = std::move(failed_);
  failed_ = nullptr;
  return failed;
}

}  // namespace tarnvale
