#include "distance/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/case_name.h"

namespace tarnvale {
namespace {

constexpr DistanceAlgorithm kL2 = DistanceAlgorithm::L2Sqr;
constexpr DistanceAlgorithm kCos = DistanceAlgorithm::Cosine;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

float dist(DistanceAlgorithm d, const std::vector<float>& a, const std::vector<float>& b) {
  return DistanceAdapter::distance(d, a, b);
}

// Inputs chosen so that any other order of summation gives other bits: large
// and small terms mixed, where the small ones vanish only in index order.
TEST(DistanceTest, SumsAreSequentialInIndexOrder) {
  // 1 + 1e8 rounds back to 1e8, so index order gives 0; reversed order gives 1.
  EXPECT_EQ(dot_product(std::vector<float>{1, 1e8f, -1e8f}, std::vector<float>{1, 1, 1}), 0.0f);
  // Sequential: 1e8 swallows the three ones, then 3 ones survive: 3.
  // Four interleaved partial sums would give 6.
  std::vector<float> a = {1e8f, 1, 1, 1, -1e8f, 1, 1, 1};
  std::vector<float> ones(8, 1.0f);
  EXPECT_EQ(dot_product(a, ones), 3.0f);
  // Sum of squares: 1e8 then eight ones, each lost (the exact sum 100000008
  // is representable, and a pairwise sum would reach it).
  std::vector<float> v = {1e4f, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(sum_of_squares(v), 1e8f);
  EXPECT_EQ(dist(kL2, v, {}), 1e8f);
  EXPECT_EQ(norm_of(kCos, v), 1e4f);
}

TEST(DistanceTest, EmptySumsAreNegativeZero) {
  EXPECT_EQ(bits(sum_of_squares({})), bits(-0.0f));
  EXPECT_EQ(bits(dot_product({}, std::vector<float>{1, 2})), bits(-0.0f));
}

struct Case {
  const char* name;
  DistanceAlgorithm d;
  std::vector<float> a, b;
  float expected;  // NaN: expect NaN
};

class DistanceCaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(DistanceCaseTest, GivesExpectedValueBothWays) {
  const Case& c = GetParam();
  float ab = dist(c.d, c.a, c.b);
  float ba = dist(c.d, c.b, c.a);
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(ab)) << ab;
  } else {
    EXPECT_EQ(ab, c.expected);
  }
  // Every formula is symmetric in a and b, to the bit.
  EXPECT_EQ(bits(ab), bits(ba));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistanceCaseTest,
    ::testing::Values(
        Case{"identical_l2", kL2, {0.1f, -3.7f, 2.25f}, {0.1f, -3.7f, 2.25f}, 0.0f},
        Case{"zero_vs_finite_cos", kCos, {0, 0, 0}, {1, 2, 3}, 1.0f},
        Case{"empty_vs_finite_cos", kCos, {}, {1, 2, 3}, 1.0f},
        Case{"empty_both_l2", kL2, {}, {}, 0.0f},
        Case{"empty_both_cos", kCos, {}, {}, 1.0f},
        Case{"shorter_l2", kL2, {1, 0}, {1}, 0.0f},
        Case{"shorter_cos", kCos, {1, 0}, {1}, 0.0f},
        Case{"shorter_counts_whole_norm", kL2, {1, 1}, {1}, 1.0f},
        Case{"plain_l2", kL2, {1, 2}, {3, 5}, 13.0f},
        Case{"opposite_cos", kCos, {1, 0}, {-2, 0}, 2.0f},
        Case{"orthogonal_cos", kCos, {0, 3}, {4, 0}, 1.0f},
        Case{"nan_l2", kL2, {1, kNaN}, {1, 1}, kNaN},
        Case{"nan_in_dot_cos", kCos, {kNaN, 1}, {1, 1}, kNaN},
        // NaN only in a norm: the NaN product counts as the floor.
        Case{"nan_beyond_shorter_cos", kCos, {1, kNaN}, {1}, 1.0f - 1.0f / 1e-10f},
        Case{"inf_l2", kL2, {kInf}, {1}, kNaN},
        Case{"inf_cos", kCos, {kInf, 0}, {1, 0}, kNaN}),
    test::CaseName());

// The cached-norm form that the index uses must give the same bits as the
// direct form, for random vectors of equal and different lengths.
TEST(DistanceTest, CachedNormFormMatchesDirectForm) {
  std::mt19937 gen(7);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  for (DistanceAlgorithm d : {kL2, kCos}) {
    for (int t = 0; t < 200; ++t) {
      std::vector<float> a(1 + gen() % 40), b(1 + gen() % 40);
      for (float& x : a) x = nd(gen);
      for (float& x : b) x = nd(gen);
      float direct = dist(d, a, b);
      float cached = distance_from_norms(d, norm_of(d, a), norm_of(d, b), dot_product(a, b));
      ASSERT_EQ(bits(direct), bits(cached)) << "trial " << t;
    }
  }
}

// The batched kernel must reproduce the plain loop bit for bit, for every
// batch size (full groups and padded remainders) and every length (whole
// blocks of four and tails).
TEST(DistanceTest, ManyDotProductsMatchPlainLoop) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> ud(-1e4f, 1e4f);
  std::vector<std::vector<float>> rows(19, std::vector<float>(37));
  for (auto& r : rows) {
    for (float& x : r) x = ud(gen) * (gen() % 2 ? 1e-4f : 1.0f);
  }
  std::vector<float> q(37);
  for (float& x : q) x = ud(gen);
  std::vector<const float*> ptrs;
  for (auto& r : rows) ptrs.push_back(r.data());
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 31u, 37u}) {
    for (size_t count = 0; count <= rows.size(); ++count) {
      std::vector<float> out(count + 1, 42.0f);
      dot_product_many(q.data(), n, ptrs.data(), count, out.data());
      for (size_t j = 0; j < count; ++j) {
        float want = dot_product(std::span<const float>(rows[j].data(), n),
                                 std::span<const float>(q.data(), n));
        ASSERT_EQ(bits(out[j]), bits(want)) << "n " << n << " count " << count << " row " << j;
      }
      EXPECT_EQ(out[count], 42.0f) << "wrote past the end";
    }
  }
  // The mixed-magnitude case above, as one lane among others.
  std::vector<float> a = {1e8f, 1, 1, 1, -1e8f, 1, 1, 1};
  std::vector<float> ones(8, 1.0f);
  const float* six[6] = {ones.data(), a.data(), ones.data(), a.data(), a.data(), ones.data()};
  float out[6];
  dot_product_many(ones.data(), 8, six, 6, out);
  EXPECT_EQ(out[1], 3.0f);
  EXPECT_EQ(out[0], 8.0f);
}

TEST(DistanceTest, CosineUsesProductOfRoots) {
  std::vector<float> a = {3, 4};  // root 5
  std::vector<float> b = {1, 1};  // root sqrt(2)
  float expected = 1.0f - 7.0f / (std::sqrt(25.0f) * std::sqrt(2.0f));
  EXPECT_EQ(bits(dist(kCos, a, b)), bits(expected));
}

}  // namespace
}  // namespace tarnvale
