#include "common/thread_state.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "common/posix.h"

namespace tarnvale {

namespace {

// The registered uses, a list through the objects themselves, filled while
// the library loads (one thread) and only read afterwards.
constinit const ThreadStateUse* g_uses = nullptr;

// More than making the state takes: the library's thread-local block (a few
// KiB), the runtime's (a few words), the table of blocks and one record per
// thread_local with a destructor. Below malloc's mmap threshold (128 KiB at
// least), so that it comes from the arena the thread allocates from and is
// given back to it, to be taken again by the allocations it made room for.
constexpr size_t kTrialBytes = 64 * 1024;
std::atomic<bool> g_fail_trial_for_testing{false};

// One thread at a time makes its state, so that two threads' trials never
// count the same free memory. A fork while another thread holds the mutex
// would leave the child's copy locked for ever (the holder does not exist
// there), and the child's first new thread would wait on it: the fork waits
// for the preparation to end instead, and both sides unlock.
std::mutex& prepare_mutex() {
  static std::mutex mu;
  static const bool handlers_installed =
      at_fork([] { mu.lock(); }, [] { mu.unlock(); }, [] { mu.unlock(); }) == 0;
  (void)handlers_installed;
  return mu;
}

// Whether a thread has made its state. Without the mark the next call only
// makes the state again, which is cheap.
const ThreadMark& prepared_mark() {
  static const ThreadMark mark;
  return mark;
}

// Whether `bytes` can be allocated now; the memory is given back at once.
bool trial_allocation(size_t bytes) noexcept {
  void* p = std::malloc(bytes);
  if (p == nullptr) return false;
  keep_used(p);  // the allocation is the point: the pair must not be dropped
  std::free(p);
  return true;
}

// Both made while the library loads, before any thread of its own exists.
// Made at first use instead, a fork could copy one half made (its guard
// taken by a thread that the child does not have, or the fork handlers not
// yet installed while the mutex is held), and the child's first preparation
// would wait on it for ever.
const bool g_made_at_load = (prepare_mutex(), prepared_mark(), true);

}  // namespace

void fail_thread_state_trial_for_testing(bool fail) { g_fail_trial_for_testing.store(fail); }

ThreadStateUse::ThreadStateUse(void (*make)()) noexcept : make_(make), next_(g_uses) {
  g_uses = this;
}

bool prepare_thread_state() noexcept {
  const ThreadMark& mark = prepared_mark();
  if (mark.is_set()) return true;
  try {
    // Locking can throw (in principle): inside the try, so that it ends in
    // a refusal, not in the end of the process.
    std::lock_guard<std::mutex> lock(prepare_mutex());
    if (g_fail_trial_for_testing.load() || !trial_allocation(kTrialBytes)) return false;
    // The runtime's exception state: any throw or catch needs it. (The call
    // is declared pure: unless its result is used, it is not made.)
    const int uncaught = std::uncaught_exceptions();
    keep_used(uncaught);
    for (const ThreadStateUse* use = g_uses; use != nullptr; use = use->next_) use->make_();
  } catch (...) {
    return false;
  }
  mark.set();
  return true;
}

}  // namespace tarnvale
