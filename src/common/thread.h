// Start-up of the threads that the system runs itself.
//
// Every such thread is unnamed and gets a 2 MiB stack, which std::thread
// cannot set; hence plain pthreads behind this one helper.
#ifndef TARNVALE_COMMON_THREAD_H_
#define TARNVALE_COMMON_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/claim_once.h"

namespace tarnvale {

inline constexpr size_t kThreadStackSize = 2 * 1024 * 1024;

// A joinable thread. Joins in its destructor if still running, so a thread
// never outlives the scope that started it.
class JoinableThread {
 public:
  // Starts `fn` on a new thread; returns nullopt when the thread cannot be
  // started (resources exhausted), in which case `fn` has not run. The
  // thread first makes its state (thread_state.h); one that cannot ends
  // without running `fn`, which join() tells.
  static std::optional<JoinableThread> start(std::function<void()> fn);

  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&&) = delete;
  JoinableThread(const JoinableThread&) = delete;
  ~JoinableThread();

  // Waits for the thread to end, if it has not been waited for; true when
  // it ran `fn`, false when it could not make its state.
  bool join();

 private:
  explicit JoinableThread(pthread_t tid) : tid_(tid), joinable_(true) {}
  pthread_t tid_;
  bool joinable_;
  bool ran_ = false;
};

// Starts `fn` on a detached thread. Returns false when it cannot be started
// or cannot make its state (then `fn` never runs); waits to know that.
bool start_detached_thread(std::function<void()> fn);

// A fixed set of threads that run numbered tasks together with the calling
// thread, kept from one run() to the next so that a long series of short
// parallel steps does not start threads for each step.
//
// The threads are started at the first run() that has more than one task,
// at most `max_threads` - 1 of them (the calling thread is the last one), so
// no more than `max_threads` threads ever work at once. A thread that cannot
// be started, or cannot make its state, is simply missing: its share of the
// tasks is taken by the others, the calling thread at least, so every task
// still runs.
//
// Between steps the threads wait the way of WakeWord: spinning while a step
// is under way on other threads and for up to 200 microseconds after (within
// a series of steps the next one usually follows that soon), then sleeping
// until a step with work for them starts. The caller spins the same way for
// its step's end. When the machine is short of processors a spin lasts the
// 200 microseconds only (WakeWord::short_of_processors): a thread spinning
// longer holds a processor that one of the step's own threads may be
// waiting for. A caller that left tasks to the others (caller_below) spins
// on regardless, up to the 2 ms limit: they wait for its next step.
//
// Invariants: next_ holds the current generation (high 32 bits) and the next
// unclaimed task (low 32 bits); a task is claimed only by a compare-exchange
// that still sees its own generation, so a thread that wakes late can never
// run an old task under a new counter. work_ holds the generation last
// opened (or kStop), the word the threads sleep on. done_ counts the
// finished or released tasks of the current generation, each once, the word
// the caller sleeps on; run() returns only when it reaches the task count. A
// released task still running is no part of any generation: it counts for
// nothing later and reports no failure. mu_ guards failed_.
class TaskPool {
 public:
  explicit TaskPool(uint64_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs task(i) once for every i < count and returns when all have ended.
  // Tasks are handed out in ascending order: task i is claimed (and so has
  // begun, on some thread) before any thread claims task i + 1. A task may
  // thus wait for a lower-numbered one without risk of waiting for ever,
  // since that one is always under way on another thread.
  // A task that throws does not stop the others; the exception of the
  // lowest-numbered failed task is returned (null when none failed), so the
  // outcome does not depend on scheduling.
  //
  // The calling thread claims only tasks numbered below `caller_below`
  // while any other thread of the pool runs (else it claims them all):
  // run() cannot return before the calling thread's own task ends, so a
  // task that counts itself ended early and goes on (release_task) would
  // hold up the end of the run there, and so whatever the caller does next.
  // `caller_idle`, when given, runs on the calling thread once it has no
  // more tasks to claim, before it waits for the others to end theirs: work
  // for its own next step, done while they are busy. It must not throw.
  std::exception_ptr run(size_t count, const std::function<void(size_t)>& task,
                         size_t caller_below = SIZE_MAX,
                         const std::function<void()>& caller_idle = {});

  // Called by a task to count itself as ended at once, though it goes on:
  // run() may then return, and the next run begin, while it still runs (on
  // the calling thread run() still waits for it, since that thread runs it).
  // From then on the task must not throw, nor use anything of its run that
  // the caller may change once run() returns (the task function among
  // them); whoever needs its results waits for them by other means.
  void release_task();

  // Threads started besides the calling thread.
  size_t started_threads() const { return threads_.size(); }
  // Of those, the ones that have begun taking tasks.
  size_t running_threads() const { return live_.load(); }

 private:
  using Task = std::function<void(size_t)>;

  void start_threads();
  void thread_main();
  // Claims and runs tasks of generation `gen` numbered below `below` until
  // none is left there.
  void drain(uint32_t gen, const Task* task, size_t count, size_t below = SIZE_MAX);

  const uint64_t max_threads_;
  bool started_ = false;
  std::vector<JoinableThread> threads_;
  uint32_t gen_ = 0;  // the calling thread's count of runs

  // Sequentially consistent (the defaults): a thread that sees a
  // generation in work_ or next_ sees task_ and count_ stored before it.
  std::atomic<uint64_t> next_{0};
  std::atomic<const Task*> task_{nullptr};
  std::atomic<size_t> count_{0};
  WakeWord work_{0};
  WakeWord done_{0};
  // Threads that have begun waiting for tasks; none ever stops before the
  // pool does.
  std::atomic<uint32_t> live_{0};

  std::mutex mu_;
  size_t failed_index_ = 0;
  std::exception_ptr failed_;
};

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_THREAD_H_
