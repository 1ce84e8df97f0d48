#include "index_algorithm/worker_count.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "common/cpu_count.h"

namespace tarnvale {

namespace {

// An environment value that is a number; nullptr (unset) is none.
std::optional<uint64_t> parse_env_count(const char* s) {
  if (s == nullptr) return std::nullopt;
  return parse_count(s);
}

std::atomic<uint64_t> g_thread_limit_for_testing{0};

}  // namespace

uint64_t worker_count_from(const char* rayon_num_threads, const char* rayon_rs_num_cpus,
                           uint64_t cpus) {
  uint64_t fallback = cpus > 0 ? cpus : 1;
  if (auto n = parse_env_count(rayon_num_threads)) return *n > 0 ? *n : fallback;
  if (auto n = parse_env_count(rayon_rs_num_cpus); n && *n > 0) return *n;
  return fallback;
}

uint64_t default_worker_count() {
  // Read once: every index created by this process gets the same count.
  static const uint64_t count =
      worker_count_from(std::getenv("RAYON_NUM_THREADS"), std::getenv("RAYON_RS_NUM_CPUS"),
                        available_cpus());
  return count;
}

uint64_t batch_thread_limit() {
  if (uint64_t t = g_thread_limit_for_testing.load(std::memory_order_relaxed)) return t;
  static const uint64_t cpus = std::max<uint64_t>(available_cpus(), 1);
  return cpus;
}

void set_batch_thread_limit_for_testing(uint64_t limit) {
  g_thread_limit_for_testing.store(limit, std::memory_order_relaxed);
}

}  // namespace tarnvale
