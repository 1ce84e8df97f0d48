#include "index_algorithm/worker_count.h"

#include <sched.h>

#include <string>

#include <gtest/gtest.h>

#include "common/cpu_count.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

struct EnvCase {
  const char* name;
  const char* rayon_num_threads;  // nullptr: unset
  const char* rayon_rs_num_cpus;
  uint64_t cpus;
  uint64_t want;
};

class WorkerCountFromTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(WorkerCountFromTest, AppliesTheOverrideRules) {
  const EnvCase& c = GetParam();
  EXPECT_EQ(worker_count_from(c.rayon_num_threads, c.rayon_rs_num_cpus, c.cpus), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerCountFromTest,
    ::testing::Values(
        EnvCase{"nothingSet", nullptr, nullptr, 8, 8},
        EnvCase{"noCpusReadable", nullptr, nullptr, 0, 1},
        EnvCase{"threadsPositive", "3", nullptr, 8, 3},
        EnvCase{"threadsWinsOverCpus", "3", "5", 8, 3},
        EnvCase{"threadsZeroKeepsCpus", "0", nullptr, 8, 8},
        // 0 is a number: the second variable is not consulted.
        EnvCase{"threadsZeroIgnoresSecond", "0", "5", 8, 8},
        EnvCase{"threadsZeroNoCpus", "0", nullptr, 0, 1},
        EnvCase{"threadsNotANumberFallsToSecond", "lots", "5", 8, 5},
        EnvCase{"threadsEmptyFallsToSecond", "", "5", 8, 5},
        EnvCase{"threadsNegativeFallsToSecond", "-2", "5", 8, 5},
        EnvCase{"threadsBlankFallsToSecond", " 4", "5", 8, 5},
        EnvCase{"threadsOverflowFallsToSecond", "18446744073709551616", "5", 8, 5},
        EnvCase{"threadsPlusSign", "+4", nullptr, 8, 4},
        EnvCase{"threadsLargest", "18446744073709551615", nullptr, 8, 18446744073709551615ULL},
        EnvCase{"secondPositive", nullptr, "6", 8, 6},
        EnvCase{"secondZeroKeepsCpus", nullptr, "0", 8, 8},
        EnvCase{"secondNotANumber", nullptr, "x6", 8, 8},
        EnvCase{"secondPositiveNoCpus", nullptr, "2", 0, 2}),
    test::CaseName());

TEST(CpuQuotaTest, QuotaRoundsDownToWholeCpusAtLeastOne) {
  EXPECT_EQ(cpu_limit_from_quota(200000, 100000), 2u);
  EXPECT_EQ(cpu_limit_from_quota(250000, 100000), 2u);
  EXPECT_EQ(cpu_limit_from_quota(50000, 100000), 1u);
  EXPECT_EQ(cpu_limit_from_quota(0, 100000), 1u);
  EXPECT_EQ(cpu_limit_from_quota(100000, 0), std::nullopt);
}

TEST(CpuQuotaTest, ParsesCgroupV2CpuMax) {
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
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  uint64_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<uint64_t>(CPU_COUNT(&set)));
}

TEST(DefaultWorkerCountTest, IsPositiveAndStable) {
  uint64_t first = default_worker_count();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(default_worker_count(), first);
}

}  // namespace
}  // namespace tarnvale
