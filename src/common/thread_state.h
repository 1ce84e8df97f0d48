// The per-thread state that a thread makes before it runs any of the system's code.
//
// In a library loaded at run time (the Python module), the C++ runtime's
// exception state and the system's own thread_locals live in blocks that
// the C library allocates at a thread's first use of them, and it ends the
// process when that allocation fails. Throwing std::bad_alloc needs the
// first of them, so memory exhaustion would kill the process exactly where
// a call should fail. Each thread therefore makes all of them at once,
// before it does anything else, after a trial allocation has shown memory
// for them; a thread that cannot is turned away before it changed anything:
// a thread the system starts counts as one that could not be started, and
// a call from Python fails with MemoryError.
#ifndef TARNVALE_COMMON_THREAD_STATE_H_
#define TARNVALE_COMMON_THREAD_STATE_H_

namespace tarnvale {

// Makes the calling thread's state unless it was made before; true when it
// exists. False when memory is short, and then nothing was thrown: the
// thread may not be able to throw yet.
bool prepare_thread_state() noexcept;

// For tests: while `fail` holds, the trial allocation fails, so every
// thread without its state fails to make it.
void fail_thread_state_trial_for_testing(bool fail);

// Adds `make`, which makes one thread_local of the calling thread (by using
// it), to the state that prepare_thread_state makes. Every thread_local of
// the system is registered by one such object at namespace scope beside it,
// constructed while the library loads; `make` may throw std::bad_alloc.
class ThreadStateUse {
 public:
  explicit ThreadStateUse(void (*make)()) noexcept;
  ThreadStateUse(const ThreadStateUse&) = delete;
  ThreadStateUse& operator=(const ThreadStateUse&) = delete;

 private:
  friend bool prepare_thread_state() noexcept;
  void (*const make_)();
  const ThreadStateUse* const next_;
};

// Reaches `object` in a way that the compiler keeps although nothing is
// read: a `make` that only has to bring a thread_local into being.
template <typename T>
void keep_used(T& object) noexcept {
  asm volatile("" : : "r"(&object) : "memory");
}

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_THREAD_STATE_H_
