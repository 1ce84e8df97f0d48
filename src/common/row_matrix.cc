#include "common/row_matrix.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace tarnvale {

RowMatrix RowMatrix::view(const float* data, size_t rows, size_t dim) {
  RowMatrix m;
  m.data_ = data;
  m.rows_ = rows;
  m.dim_ = dim;
  return m;
}

RowMatrix RowMatrix::owning(std::vector<float> block, size_t rows, size_t dim) {
  RowMatrix m;
  m.block_ = std::move(block);
  m.data_ = m.block_.data();
  m.rows_ = rows;
  m.dim_ = dim;
  return m;
}

RowMatrix RowMatrix::copy_of(std::span<const std::vector<float>> rows) {
  RowMatrixBuilder b;
  b.expect_rows(rows.size());
  for (const std::vector<float>& r : rows) {
    float* out = b.extend(r.size());
    std::copy(r.begin(), r.end(), out);
    b.end_row();
  }
  return std::move(b).finish();
}

float* RowMatrixBuilder::extend(size_t count) {
  const size_t at = block_.size();
  block_.resize(at + count);
  return block_.data() + at;
}

void RowMatrixBuilder::end_row() {
  const size_t length = block_.size() - row_start_;
  if (rows_ == 0) {
    dim_ = length;
    if (expected_ > 1 && (dim_ == 0 || expected_ <= std::numeric_limits<size_t>::max() / dim_)) {
      // Far more rows announced than there are, or than memory holds: the
      // block grows as the rows come instead.
      try {
        block_.reserve(expected_ * dim_);
      } catch (const std::length_error&) {
      } catch (const std::bad_alloc&) {
      }
    }
  } else if (length != dim_ && !odd_length_) {
    odd_length_ = length;
  }
  // The values of a batch with rows of two lengths are never used.
  if (odd_length_) block_.clear();
  row_start_ = block_.size();
  ++rows_;
}

RowMatrix RowMatrixBuilder::finish() && {
  RowMatrix m = RowMatrix::owning(std::move(block_), rows_, dim_);
  m.odd_length_ = odd_length_;
  if (odd_length_) m.data_ = nullptr;
  return m;
}

}  // namespace tarnvale
