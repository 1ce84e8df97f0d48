// Start-up of the threads that the system runs itself.
//
// Every such thread is unnamed and gets a 2 MiB stack, which std::thread
// cannot set; hence plain pthreads behind this one helper.
#ifndef TARNVALE_COMMON_THREAD_H_
#define TARNVALE_COMMON_THREAD_H_

#include <pthread.h>

#include <functional>
#include <optional>

namespace tarnvale {

inline constexpr size_t kThreadStackSize = 2 * 1024 * 1024;

// A joinable thread. Joins in its destructor if still running, so a thread
// never outlives the scope that started it.
class JoinableThread {
 public:
  // Starts `fn` on a new thread; returns nullopt when the thread cannot be
  // started (resources exhausted), in which case `fn` has not run.
  static std::optional<JoinableThread> start(std::function<void()> fn);

  JoinableThread(JoinableThread&& other) noexcept;
  JoinableThread& operator=(JoinableThread&&) = delete;
  JoinableThread(const JoinableThread&) = delete;
  ~JoinableThread();

  void join();

 private:
  explicit JoinableThread(pthread_t tid) : tid_(tid), joinable_(true) {}
  pthread_t tid_;
  bool joinable_;
};

// Starts `fn` on a detached thread. Returns false when it cannot be started.
bool start_detached_thread(std::function<void()> fn);

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_THREAD_H_
