/*
 * Tests how the CPU limit is derived: a quota and period reduced to whole CPUs, the cgroup v2
 * cpu.max text parsed into that limit, and available_cpus() kept within this thread's affinity
 * mask.
 */
#include "common/cpu_count.h"

#include <sched.h>

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

TEST(CpuQuotaTest, QuotaRoundsDownToWholeCpusAtLeastOne) {
  // The quota is divided by the period and rounded down, then raised to at least 1: 250000/100000
  // gives 2, and 50000/100000 gives 0, so 1; a zero period gives no limit.
  EXPECT_EQ(cpu_limit_from_quota(200000, 100000), 2u);
  EXPECT_EQ(cpu_limit_from_quota(250000, 100000), 2u);
  EXPECT_EQ(cpu_limit_from_quota(50000, 100000), 1u);
  EXPECT_EQ(cpu_limit_from_quota(0, 100000), 1u);
  EXPECT_EQ(cpu_limit_from_quota(100000, 0), std::nullopt);
}

TEST(CpuQuotaTest, ParsesCgroupV2CpuMax) {
  // "max" means unlimited; a lone quota such as "300000" uses a period of 100000, giving 3; empty
  // or unparsable text gives no limit.
  EXPECT_EQ(cpu_limit_from_cpu_max("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpu_limit_from_cpu_max("400000 100000\n"), 4u);
  EXPECT_EQ(cpu_limit_from_cpu_max("150000 100000"), 1u);
  EXPECT_EQ(cpu_limit_from_cpu_max("300000"), 3u);
  EXPECT_EQ(cpu_limit_from_cpu_max(""), std::nullopt);
  EXPECT_EQ(cpu_limit_from_cpu_max("garbage"), std::nullopt);
}

TEST(AvailableCpusTest, WithinTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // pid 0 means the calling thread.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  uint64_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<uint64_t>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace tarnvale
