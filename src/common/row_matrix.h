// Rows of floats in one row-major block: how a batch of rows crosses the layers.
#ifndef TARNVALE_COMMON_ROW_MATRIX_H_
#define TARNVALE_COMMON_ROW_MATRIX_H_

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tarnvale {

// rows() rows of dim() floats, row i at data() + i * dim(): either a view of
// memory that its giver keeps alive and unchanged while the matrix is used,
// or the owner of its block. Moving keeps the data where it is; copies are
// views only (slice), so no block is ever copied by accident.
//
// Rows from a caller may differ in length. Such a batch is always refused,
// so only what the refusal reports is kept: dim() is the first row's length,
// and the block holds no values (first_length_other_than below).
class RowMatrix {
 public:
  RowMatrix() = default;
  RowMatrix(RowMatrix&&) noexcept = default;
  RowMatrix& operator=(RowMatrix&&) noexcept = default;
  RowMatrix(const RowMatrix&) = delete;
  RowMatrix& operator=(const RowMatrix&) = delete;

  // Rows at `data` that the caller keeps alive.
  static RowMatrix view(const float* data, size_t rows, size_t dim);
  // Rows that own `block`, which holds rows * dim values.
  static RowMatrix owning(std::vector<float> block, size_t rows, size_t dim);
  // One block holding a copy of `rows`, which may differ in length.
  static RowMatrix copy_of(std::span<const std::vector<float>> rows);

  size_t rows() const { return rows_; }
  size_t dim() const { return dim_; }
  bool empty() const { return rows_ == 0; }
  const float* data() const { return data_; }
  // Row i < rows() of a matrix whose rows share one length.
  std::span<const float> row(size_t i) const { return {data_ + i * dim_, dim_}; }
  // A view of rows [first, first + count).
  RowMatrix slice(size_t first, size_t count) const {
    return view(data_ + first * dim_, count, dim_);
  }

  // The length of the first row, in row order, whose length is not `dim`:
  // what a dimension check reports.
  std::optional<size_t> first_length_other_than(size_t dim) const {
    if (rows_ == 0) return std::nullopt;
    if (dim_ != dim) return dim_;
    return odd_length_;
  }

 private:
  friend class RowMatrixBuilder;

  const float* data_ = nullptr;
  size_t rows_ = 0;
  size_t dim_ = 0;
  std::optional<size_t> odd_length_;  // first row length other than dim_
  std::vector<float> block_;          // the values, when owned
};

// Reads rows of a length known only once the first is complete into one
// block, value by value or a run at a time.
class RowMatrixBuilder {
 public:
  // Room for this many rows once the first row gives their length. Only a
  // hint: a count that could not be reserved leaves the block to grow.
  void expect_rows(size_t rows) { expected_ = rows; }
  // Appends to the row being read.
  void push(float value) { block_.push_back(value); }
  // Room for `count` more values of the row being read, to be written.
  float* extend(size_t count);
  // Ends the row being read.
  void end_row();
  RowMatrix finish() &&;

 private:
  std::vector<float> block_;
  size_t rows_ = 0;
  size_t dim_ = 0;
  size_t row_start_ = 0;
  size_t expected_ = 0;
  std::optional<size_t> odd_length_;
};

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_ROW_MATRIX_H_
