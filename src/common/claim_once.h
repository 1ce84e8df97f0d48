// Work that one thread claims and others wait for, and the wait itself: a
// short spin, then sleeping on the word that changes; and the count of
// users that the owner of a shared thing waits out before it goes.
#ifndef TARNVALE_COMMON_CLAIM_ONCE_H_
#define TARNVALE_COMMON_CLAIM_ONCE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarnvale {

// The processor's spin-wait hint.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A 32-bit value (below 2^31) that some threads change and others wait for.
//
// A waiter spins for up to 200 microseconds (the work it waits for usually
// ends that soon: a list's write, the gap between two steps of
// the pool, a chunk's slowest search; and a sleeping thread costs tens of
// microseconds to wake, more on a busy machine: spins of 4 and 50
// microseconds made a 100k x 128 batch 1.2x and 1.13x slower; longer while
// the caller knows the work to be under way, see the second wait_until), then
// sleeps on the word itself (a futex) until a change wakes it. A thread
// about to sleep first sets the word's top bit, so a change wakes sleepers
// only when there may be some: a change with nobody asleep costs no call
// into the kernel.
//
// Memory order: every change is a release and every read by a waiter an
// acquire, so what a thread wrote before a change is visible to whoever sees
// the changed value. Setting the sleeper bit is a read-modify-write of the
// same word, so in the word's one order of changes it comes either before a
// change (which then sees the bit and wakes it) or after (then the sleeper
// sees the new value and does not sleep): no wake-up is lost. The kernel
// sleeps only while the word still holds the value the sleeper saw.
class WakeWord {
 public:
  explicit WakeWord(uint32_t value = 0) : word_(value) {}
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  uint32_t load() const { return word_.load(std::memory_order_acquire) & ~kSleeper; }

  // Sets the value and wakes up to `wake` sleepers (every one by default).
  // When fewer than all may have been woken the sleeper bit stays, so the
  // next change wakes the rest.
  void store(uint32_t value, uint32_t wake = kEveryone) {
    if (wake != kEveryone) {
      if (word_.load(std::memory_order_relaxed) & kSleeper) {
        word_.store(value | kSleeper, std::memory_order_release);
        for (uint32_t i = 0; i < wake; ++i) word_.notify_one();
        return;
      }
    }
    if (word_.exchange(value, std::memory_order_acq_rel) & kSleeper) word_.notify_all();
  }

  // Sets the value to `value` if it is `expected` (which nobody sleeps on);
  // true when it did.
  bool change(uint32_t expected, uint32_t value) {
    return word_.compare_exchange_strong(expected, value, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }

  // Adds one and wakes every sleeper when the result is `wake_at`.
  void add_one(uint32_t wake_at) {
    const uint32_t old = word_.fetch_add(1, std::memory_order_acq_rel);
    if ((old & ~kSleeper) + 1 == wake_at && (old & kSleeper)) word_.notify_all();
  }

  // Adds one and wakes every sleeper (below 2^31 it wraps to 0).
  void bump() {
    uint32_t w = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(w, ((w & ~kSleeper) + 1) & ~kSleeper,
                                        std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    if (w & kSleeper) word_.notify_all();
  }

  // Returns the first value seen for which done(value) holds, spinning then
  // sleeping until then.
  template <typename Done>
  uint32_t wait_until(Done&& done) const {
    return wait_until(done, [] { return false; });
  }

  // The same, but the spin goes on while busy() holds (the work that ends
  // the wait is under way on other threads, so the change is near): up to
  // 200 microseconds past the last time it held, and at most 2 milliseconds
  // in all. Not while the machine is short of processors (short_of_processors).
  template <typename Done, typename Busy>
  uint32_t wait_until(Done&& done, Busy&& busy) const {
    return *wait<true>(done, busy);
  }

  // The same for a waiter whose next step the other threads will wait for
  // (a pool's caller that plans the next run): its spin goes on while
  // busy() holds up to the 2 millisecond limit even when the machine seems
  // short of processors, since asleep it would be woken late and hold them
  // all up; it still sleeps once it lost its own processor.
  template <typename Done, typename Busy>
  uint32_t wait_until_urgent(Done&& done, Busy&& busy) const {
    return *wait<true, false>(done, busy);
  }

  // The spin of wait_until alone: nullopt where that would sleep. For a
  // waiter that has better things to do than sleep here, and so that a
  // change of this word never has a sleeper to wake (a wake-up costs the
  // thread that makes the change).
  template <typename Done, typename Busy>
  std::optional<uint32_t> spin_until(Done&& done, Busy&& busy) const {
    return wait<false>(done, busy);
  }

  static constexpr uint32_t kEveryone = UINT32_MAX;

 private:
  template <bool kMaySleep, bool kHeedCrowd = true, typename Done, typename Busy>
  std::optional<uint32_t> wait(Done&& done, Busy&& busy) const {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    Clock::time_point last;
    Clock::time_point until;
    bool spinning = true;
    for (unsigned spin = 0;; ++spin) {
      uint32_t w = word_.load(std::memory_order_acquire);
      if (done(w & ~kSleeper)) return w & ~kSleeper;
      if (spinning) {
        // The clock is read at the start, then every 64 pauses (a few
        // microseconds).
        if (spin % 64 == 0) {
          const Clock::time_point now = Clock::now();
          if (spin == 0) {
            start = now;
            until = now + kSpinFor;
          } else if (now - last > kPreempted) {
            note_preempted(now);
            spinning = false;
          } else if (now >= until) {
            if (now - start < kSpinAtMost && (!kHeedCrowd || !short_of_processors(now)) &&
                busy()) {
              until = now + kSpinFor;
            } else {
              spinning = false;
            }
          }
          last = now;
        }
        if (spinning) {
          spin_pause();
          continue;
        }
      }
      if (!kMaySleep) return std::nullopt;
      if (!(w & kSleeper)) {
        if (!word_.compare_exchange_weak(w, w | kSleeper, std::memory_order_relaxed)) continue;
        w |= kSleeper;
      }
      word_.wait(w, std::memory_order_acquire);
    }
  }

  static constexpr uint32_t kSleeper = uint32_t{1} << 31;
  static constexpr std::chrono::microseconds kSpinFor{200};
  static constexpr std::chrono::microseconds kSpinAtMost{2000};
  // A spinner whose clock jumps this far between two reads was taken off its
  // processor for another thread. (Interrupts and a virtual machine's own
  // pauses make gaps of up to about 200 microseconds many times a second; a
  // thread that loses its processor to another loses it for a slice of a
  // millisecond or more.)
  static constexpr std::chrono::microseconds kPreempted{500};

  // Whether a spin should give its processor back after its first 200
  // microseconds instead of holding it for the threads that work: when a
  // spinner of this process lost its processor to another thread in the
  // last 100 ms, or when more threads of the machine want to run than this
  // process has processors (the kernel's count, read at most every 10 ms by
  // whichever spinner asks first). With other processes busy beside a batch,
  // a 1 ms spin made it 1.16x slower, and a longer spin beside three
  // compilers 1.12x (there the working threads were the ones preempted).
  // One answer for the process, from relaxed readings: a wrong guess costs
  // only a shorter or a longer spin.
  static void note_preempted(std::chrono::steady_clock::time_point now);
  static bool short_of_processors(std::chrono::steady_clock::time_point now);

  mutable std::atomic<uint32_t> word_;
};

// Threads that may be using something that its owner is about to take
// away: each user enters before it looks for the thing and leaves when done
// with it; the owner, once no new user can find it, waits until every user
// has left (spinning: users hold it briefly; then asleep).
//
// Memory order: sequentially consistent throughout, so that a user either
// finds the thing or the owner sees it entered (it enters, then looks; the
// owner hides the thing, then counts), and a user leaving either sees the
// owner waiting or the owner sees it gone.
class UserCount {
 public:
  void enter() { count_.fetch_add(1); }
  void leave() {
    if (count_.fetch_sub(1) == 1 && waiting_.load()) count_.notify_all();
  }
  void wait_unused() {
    for (unsigned spin = 0;; ++spin) {
      uint32_t c = count_.load();
      if (c == 0) break;
      if (spin < kSpins) {
        spin_pause();
        continue;
      }
      waiting_.store(true);
      c = count_.load();
      if (c != 0) count_.wait(c);
    }
    waiting_.store(false);
  }

 private:
  static constexpr unsigned kSpins = 1 << 12;
  std::atomic<uint32_t> count_{0};
  std::atomic<bool> waiting_{false};
};

// A piece of work that exactly one thread does while any others that need
// its result wait for it.
//
// States and who moves them:
//   kUnready   the work's input is not there yet;
//     -> kOpen       by its publisher, once the input is written;
//     -> kWithdrawn  by its publisher, when there will be no input: the work
//                    is never done and nobody waits for it any more;
//   kOpen      -> kClaimed by the one thread whose claim() returns true;
//   kClaimed   -> kDone or kFailed by that thread, once the result (or the
//                 error) is written.
// An object is used again (opened anew, whatever its state) only between
// runs of the work, when nobody can claim it or wait for it.
//
// Memory order (that of WakeWord): the publisher's input happens before a
// successful claim, and the claimer's result or error before the return of
// every wait that sees kDone or kFailed. Waiters wait only while the state is
// kUnready or kClaimed, that is while some thread is bound to move it on.
class ClaimOnce {
 public:
  enum State : uint32_t { kUnready, kOpen, kClaimed, kDone, kFailed, kWithdrawn };

  explicit ClaimOnce(State state = kUnready) : word_(state) {}

  void open() { word_.store(kOpen); }
  void withdraw() { word_.store(kWithdrawn); }
  // True for the one caller that is to do the work.
  bool claim() { return word_.change(kOpen, kClaimed); }
  void finish(bool ok) { word_.store(ok ? kDone : kFailed); }

  State state() const { return static_cast<State>(word_.load()); }
  // Waits while the state is `from` (kUnready or kClaimed); returns the next.
  State wait_past(State from) const {
    return static_cast<State>(word_.wait_until([from](uint32_t s) { return s != from; }));
  }

 private:
  WakeWord word_;
};

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_CLAIM_ONCE_H_
