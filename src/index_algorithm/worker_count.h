// The process's default worker count: how many CPUs it may use, unless the
// environment says otherwise. Pure pieces are exposed for testing; the cached
// value is default_worker_count() in hnsw_index.h.
#ifndef TARNVALE_INDEX_ALGORITHM_WORKER_COUNT_H_
#define TARNVALE_INDEX_ALGORITHM_WORKER_COUNT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvale {

// The worker count from the two environment values (nullptr when unset) and
// the CPU count (0 when it could not be read):
//  - RAYON_NUM_THREADS, when it is a number: itself when positive, the CPU
//    count when 0;
//  - otherwise RAYON_RS_NUM_CPUS, when it is a positive number;
//  - otherwise the CPU count; 1 when that is 0.
// "A number" is an optional '+' followed by ASCII digits that fit in 64 bits.
uint64_t worker_count_from(const char* rayon_num_threads, const char* rayon_rs_num_cpus,
                           uint64_t cpus);

// The whole-CPU limit of a quota of `quota` microseconds per `period`:
// quota / period rounded down, at least 1. nullopt for a zero period.
std::optional<uint64_t> cpu_limit_from_quota(uint64_t quota, uint64_t period);

// The limit that a cgroup v2 "cpu.max" text ("max 100000", "150000 100000")
// sets; nullopt for no limit or unreadable text.
std::optional<uint64_t> cpu_limit_from_cpu_max(std::string_view text);

// CPUs available to this process: the affinity mask's count, lowered by any
// cgroup (v1 or v2) CPU quota on the process's cgroup or its ancestors.
// 0 when the affinity mask cannot be read.
uint64_t available_cpus();

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_WORKER_COUNT_H_
