/*
 * Checks VecSet as a store of rows of one fixed dimension. Pushed rows read back in order through
 * operator[], and data() holds all of their values (3 rows of 3 give 9). A push of the wrong
 * length, a read past the end, and dimension 0 each raise Panic and change nothing.
 */
#include "vec_set/vec_set.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/panic.h"

namespace tarnvale {
namespace {

// Copies the row that s[i] returns, so EXPECT_EQ can compare it with a vector.
std::vector<float> row(const VecSet& s, uint64_t i) {
  auto r = s[i];
  return std::vector<float>(r.begin(), r.end());
}

TEST(VecSetTest, NewSetIsEmpty) {
  VecSet s(3);
  EXPECT_EQ(s.dim(), 3u);
  EXPECT_EQ(s.len(), 0u);
  EXPECT_THROW(s[0], Panic);
}

TEST(VecSetTest, PushedRowsReadBackInOrder) {
  VecSet s(3);
  std::vector<std::vector<float>> rows = {{1, 2, 3}, {-0.5f, 4, 1e30f}, {7, 8, 9}};
  for (const auto& r : rows) s.push(r);
  ASSERT_EQ(s.len(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(row(s, i), rows[i]);
  EXPECT_EQ(s.data().size(), 9u);
  EXPECT_THROW(s[3], Panic);
}

TEST(VecSetTest, WrongLengthIsFatalAndChangesNothing) {
  VecSet s(3);
  s.push(std::vector<float>{1, 2, 3});
  // Lengths 0, 2 and 4 cover empty, short and long rows against dimension 3.
  for (size_t n : {0u, 2u, 4u}) {
    std::vector<float> v(n, 5.0f);
    EXPECT_THROW(s.push(v), Panic) << n;
    EXPECT_EQ(s.len(), 1u);
    EXPECT_EQ(s.data().size(), 3u);
  }
}

// A set of dimension 0 could not count what it holds: it counts no rows and
// refuses every push.
TEST(VecSetTest, DimensionZeroRefusesRows) {
  VecSet s(0);
  EXPECT_EQ(s.len(), 0u);
  EXPECT_THROW(s.push(std::vector<float>{}), Panic);
  EXPECT_EQ(s.len(), 0u);
  EXPECT_THROW(s[0], Panic);
}

}  // namespace
}  // namespace tarnvale
