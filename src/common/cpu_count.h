// How many CPUs this process may use: its affinity mask, lowered by any
// cgroup CPU quota. The parsing pieces are exposed for testing.
#ifndef TARNVALE_COMMON_CPU_COUNT_H_
#define TARNVALE_COMMON_CPU_COUNT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvale {

// An optional '+' followed by one or more ASCII digits that fit in 64 bits.
std::optional<uint64_t> parse_count(std::string_view v);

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

#endif  // TARNVALE_COMMON_CPU_COUNT_H_
