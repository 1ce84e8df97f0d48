/*
 * Tests RowMatrix, which copies float rows into one contiguous block. A parameterized suite checks
 * that first_length_other_than reports the length of the earliest row differing from a given
 * dimension. Plain tests check that rows read back in order, that slice and move keep pointing
 * into the same block, and that a builder given a huge announced row count still collects the rows
 * pushed.
 */
#include "common/row_matrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/case_name.h"

namespace tarnvale {
namespace {

using Rows = std::vector<std::vector<float>>;

// What a dimension check of the copied rows reports against `dim`: the
// length of the first row, in row order, that differs from it.
struct LengthCase {
  std::string name;
  Rows rows;
  size_t dim;
  // nullopt when every row has length dim, and also when there are no rows.
  std::optional<size_t> reported;
};

class RowMatrixLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(RowMatrixLengthTest, ReportsTheFirstRowOfAnotherLength) {
  const LengthCase& c = GetParam();
  RowMatrix m = RowMatrix::copy_of(c.rows);
  EXPECT_EQ(m.rows(), c.rows.size());
  EXPECT_EQ(m.first_length_other_than(c.dim), c.reported);
}

// In "third_other" the lengths run 2, 2, 3, 1 against dim 2, so the third row's 3 is reported, not
// the later 1; "full_then_empty" shows that a reported 0 differs from nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowMatrixLengthTest,
    ::testing::Values(LengthCase{"none", {}, 3, std::nullopt},
                      LengthCase{"all_fit", {{1, 2}, {3, 4}}, 2, std::nullopt},
                      LengthCase{"all_other", {{1, 2}, {3, 4}}, 3, 2},
                      LengthCase{"first_other", {{1}, {1, 2, 3}, {1, 2}}, 2, 1},
                      LengthCase{"third_other", {{1, 2}, {3, 4}, {5, 6, 7}, {8}}, 2, 3},
                      LengthCase{"later_back_to_first", {{1, 2}, {3}, {4, 5}}, 2, 1},
                      LengthCase{"empty_rows", {{}, {}}, 0, std::nullopt},
                      LengthCase{"empty_then_full", {{}, {1}}, 0, 1},
                      LengthCase{"full_then_empty", {{1}, {}}, 1, 0}),
    test::CaseName());

TEST(RowMatrixTest, CopyKeepsRowsInOrderAndSlicesViewThem) {
  const Rows rows = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  RowMatrix m = RowMatrix::copy_of(rows);
  ASSERT_EQ(m.dim(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(std::vector<float>(m.row(i).begin(), m.row(i).end()), rows[i]);
  }
  RowMatrix tail = m.slice(1, 2);
  EXPECT_EQ(tail.rows(), 2u);
  // With dim 3, slice(1, 2) starts at row 1, that is 1 × 3 = 3 floats into the block.
  EXPECT_EQ(tail.data(), m.data() + 3) << "a slice views the block, it copies nothing";
  const float* before = m.data();
  RowMatrix moved = std::move(m);
  EXPECT_EQ(moved.data(), before) << "moving keeps the block where it is";
}

TEST(RowMatrixTest, AnnouncedRowsBeyondMemoryOnlyLeaveTheBlockToGrow) {
  RowMatrixBuilder b;
  // No memory can hold this many rows, yet building must still succeed.
  b.expect_rows(std::numeric_limits<size_t>::max() / 8);
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 4; ++i) b.push(static_cast<float>(r * 4 + i));
    b.end_row();
  }
  RowMatrix m = std::move(b).finish();
  ASSERT_EQ(m.rows(), 3u);
  // Row 2 holds 2·4+0 through 2·4+3, so its last value is 11.
  EXPECT_EQ(m.row(2)[3], 11.0f);
}

}  // namespace
}  // namespace tarnvale
