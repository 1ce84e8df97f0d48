/*
 * Tests how worker_count_from picks a worker count from two optional text values and a CPU count,
 * using a table of cases run through one parameterised test. It also checks that
 * default_worker_count returns at least 1 and the same value on two calls.
 */
#include "index_algorithm/worker_count.h"

#include <string>

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace tarnvale {
namespace {

struct EnvCase {
  const char* name;
  const char* rayon_num_threads;  // nullptr: unset
  const char* rayon_rs_num_cpus;
  // A count of 0 means no CPUs could be read; the table then expects 1, unless a positive second
  // value supplies the count.
  uint64_t cpus;
  uint64_t want;
};

class WorkerCountFromTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(WorkerCountFromTest, AppliesTheOverrideRules) {
  const EnvCase& c = GetParam();
  EXPECT_EQ(worker_count_from(c.rayon_num_threads, c.rayon_rs_num_cpus, c.cpus), c.want);
}

// Per the table, the first value counts only as a decimal with an optional '+', no blanks, fitting
// 64 bits: positive wins, 0 keeps cpus, anything else defers to the second.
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

// Only a lower bound and repeatability are checked, since the real value depends on the machine.
TEST(DefaultWorkerCountTest, IsPositiveAndStable) {
  uint64_t first = default_worker_count();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(default_worker_count(), first);
}

}  // namespace
}  // namespace tarnvale
