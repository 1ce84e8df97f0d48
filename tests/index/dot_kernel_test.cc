// Each dot-product kernel the processor can run must reproduce the plain
// sequential loop bit for bit, whatever the batch size (whole groups, padded
// remainders, several blocks) and the length (whole steps and tails).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "distance/distance.h"
#include "distance/dot_kernels.h"

namespace tarnvale {
namespace {

// Same bits, or both NaN: a NaN's payload is not part of the result (the
// compiler may order the operands of the plain loop's additions either way).
bool same_result(float got, float want) {
  if (std::isnan(want)) return std::isnan(got);
  return std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want);
}

float plain(const std::vector<float>& row, const std::vector<float>& q, size_t n) {
  return dot_product(std::span<const float>(row.data(), n), std::span<const float>(q.data(), n));
}

// Values whose sums depend on the order of addition: mixed magnitudes, so any
// reassociation changes the bits, plus signed zeros, denormals, infinities and
// NaNs at a low rate, so that most sums stay finite.
float awkward(std::mt19937& gen) {
  std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
  switch (gen() % 64) {
    case 0: return -0.0f;
    case 1: return 0.0f;
    case 2: return std::numeric_limits<float>::denorm_min() * float(1 + gen() % 100);
    case 3: return gen() % 16 == 0 ? std::numeric_limits<float>::infinity() : 1e30f;
    case 4: return gen() % 16 == 0 ? -std::numeric_limits<float>::infinity() : -1e30f;
    case 5: return gen() % 16 == 0 ? std::numeric_limits<float>::quiet_NaN() : 1e-30f;
    default: {
      static const float kScales[] = {1e-6f, 1e-2f, 1.0f, 1e3f, 1e7f};
      return ud(gen) * kScales[gen() % 5];
    }
  }
}

class DotKernelTest : public ::testing::TestWithParam<DotKernel> {
 protected:
  void SetUp() override {
    if (!dot_kernel_available(GetParam())) GTEST_SKIP() << "not available here";
  }
};

TEST_P(DotKernelTest, MatchesPlainLoopOnAwkwardData) {
  std::mt19937 gen(11);
  const size_t kMaxLen = 133;
  std::vector<std::vector<float>> rows(70, std::vector<float>(kMaxLen));
  for (auto& r : rows) {
    for (float& x : r) x = awkward(gen);
  }
  std::vector<float> q(kMaxLen);
  for (float& x : q) x = awkward(gen);
  // Duplicated pointers too: the search never passes them, but padding does.
  std::vector<const float*> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  ptrs[5] = ptrs[3];

  size_t nan_results = 0;
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 15u, 16u, 17u, 31u, 64u, 128u, 133u}) {
    for (size_t count = 0; count <= rows.size(); ++count) {
      std::vector<float> out(count + 1, 42.0f);
      dot_product_many_with(GetParam(), q.data(), n, ptrs.data(), count, out.data());
      for (size_t j = 0; j < count; ++j) {
        const float want = dot_product(std::span<const float>(ptrs[j], n),
                                       std::span<const float>(q.data(), n));
        nan_results += std::isnan(want);
        ASSERT_TRUE(same_result(out[j], want))
            << "n " << n << " count " << count << " row " << j << ": " << out[j] << " vs " << want;
      }
      ASSERT_EQ(out[count], 42.0f) << "wrote past the end";
      sum_of_squares_many_with(GetParam(), ptrs.data(), n, count, out.data());
      for (size_t j = 0; j < count; ++j) {
        const float want = sum_of_squares(std::span<const float>(ptrs[j], n));
        ASSERT_TRUE(same_result(out[j], want))
            << "squares: n " << n << " count " << count << " row " << j << ": " << out[j]
            << " vs " << want;
      }
      ASSERT_EQ(out[count], 42.0f) << "squares wrote past the end";
    }
  }
  // The data must exercise the special values, not just finite sums.
  EXPECT_GT(nan_results, 0u);
}

// A sum whose bits differ under any other order of addition, put in every
// lane position of a batch of 40 rows (several groups and a remainder).
TEST_P(DotKernelTest, EveryLaneAddsInIndexOrder) {
  // Index order: 1e8 swallows the first three ones, -1e8 cancels, then three
  // ones survive: 3. Partial sums or pairwise addition give other values.
  std::vector<float> tricky = {1e8f, 1, 1, 1, -1e8f, 1, 1, 1, 0.5f};
  std::vector<float> other = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<float> ones(tricky.size(), 1.0f);
  const float want_tricky = plain(tricky, ones, tricky.size());
  const float want_other = plain(other, ones, other.size());
  ASSERT_EQ(want_tricky, 3.5f);
  for (size_t lane = 0; lane < 40; ++lane) {
    std::vector<const float*> ptrs(40, other.data());
    ptrs[lane] = tricky.data();
    std::vector<float> out(40);
    dot_product_many_with(GetParam(), ones.data(), tricky.size(), ptrs.data(), 40, out.data());
    for (size_t j = 0; j < 40; ++j) {
      ASSERT_EQ(out[j], j == lane ? want_tricky : want_other) << "lane " << lane << " row " << j;
    }
  }
}

// The same for sums of squares: 1e8 swallows each of the sixteen ones that
// follow it in index order; any grouping of the ones first gives 1e8 + 16.
TEST_P(DotKernelTest, EverySquaresLaneAddsInIndexOrder) {
  std::vector<float> tricky(17, 1.0f);
  tricky[0] = 1e4f;
  std::vector<float> other(17, 2.0f);
  const float want_tricky = sum_of_squares(tricky);
  ASSERT_EQ(want_tricky, 1e8f);
  for (size_t lane = 0; lane < 40; ++lane) {
    std::vector<const float*> ptrs(40, other.data());
    ptrs[lane] = tricky.data();
    std::vector<float> out(40);
    sum_of_squares_many_with(GetParam(), ptrs.data(), tricky.size(), 40, out.data());
    for (size_t j = 0; j < 40; ++j) {
      ASSERT_EQ(out[j], j == lane ? want_tricky : 68.0f) << "lane " << lane << " row " << j;
    }
  }
}

// An empty sum is -0.0 in every lane.
TEST_P(DotKernelTest, EmptySumsAreNegativeZero) {
  std::vector<float> row = {1.0f};
  std::vector<const float*> ptrs(20, row.data());
  std::vector<float> out(20, 1.0f);
  dot_product_many_with(GetParam(), row.data(), 0, ptrs.data(), ptrs.size(), out.data());
  for (float x : out) EXPECT_EQ(std::bit_cast<uint32_t>(x), std::bit_cast<uint32_t>(-0.0f));
}

INSTANTIATE_TEST_SUITE_P(Kernels, DotKernelTest, ::testing::ValuesIn(kAllDotKernels),
                         [](const ::testing::TestParamInfo<DotKernel>& info) {
                           return std::string(dot_kernel_name(info.param));
                         });

TEST(DotKernelChoiceTest, ActiveKernelIsAvailable) {
  EXPECT_TRUE(dot_kernel_available(active_dot_kernel()));
  EXPECT_TRUE(dot_kernel_available(DotKernel::kScalar));
}

}  // namespace
}  // namespace tarnvale
