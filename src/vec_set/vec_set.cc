#include "vec_set/vec_set.h"

#include <string>

#include "common/grow.h"
#include "common/panic.h"

namespace tarnvale {

std::span<const float> VecSet::operator[](uint64_t i) const {
  // Dimension 0 counts no rows, so there every row index is out of range.
  if (i >= len()) {
    panic("Row " + std::to_string(i) + " out of range of " + std::to_string(len()) + " rows.");
  }
  return std::span<const float>(data_.data() + i * dim_, dim_);
}

void VecSet::push(std::span<const float> v) {
  // A set of dimension 0 could never count the rows pushed into it, so it
  // refuses them instead of silently losing them.
  if (dim_ == 0) panic("Cannot push a row into a vector set of dimension 0.");
  if (v.size() != dim_) {
    panic("Vector length " + std::to_string(v.size()) + " does not match dimension " +
          std::to_string(dim_) + ".");
  }
  data_.insert(data_.end(), v.begin(), v.end());
}

void VecSet::reserve_rows(uint64_t rows) { reserve_more(data_, rows * dim_); }

}  // namespace tarnvale
