#include "common/claim_once.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/posix.h"

namespace tarnvale {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPreemptedFor{100};
constexpr std::chrono::milliseconds kReadEvery{10};

std::atomic<int64_t> g_preempted_until{0};  // steady clock ticks
std::atomic<int64_t> g_crowd_read_at{0};    // steady clock ticks of the last reading
std::atomic<bool> g_crowded{true};
// Counted while the library loads: a function-local static could be copied
// half made by a fork.
const uint64_t g_cpus = affinity_cpu_count();

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

void WakeWord::note_preempted(Clock::time_point now) {
  g_preempted_until.store(ticks(now + kPreemptedFor), std::memory_order_relaxed);
}

bool WakeWord::short_of_processors(Clock::time_point now) {
  const int64_t t = ticks(now);
  if (t < g_preempted_until.load(std::memory_order_relaxed)) return true;
  int64_t at = g_crowd_read_at.load(std::memory_order_relaxed);
  // One spinner reads; the others go on with the last answer.
  if (t - at >= Clock::duration(kReadEvery).count() &&
      g_crowd_read_at.compare_exchange_strong(at, t, std::memory_order_relaxed)) {
    const std::optional<uint64_t> runnable = os_runnable_threads();
    g_crowded.store(!runnable || *runnable > g_cpus, std::memory_order_relaxed);
  }
  return g_crowded.load(std::memory_order_relaxed);
}

}  // namespace tarnvale
