#include "vec_set/vec_set.h"

#include <string>

#include "common/binary_io.h"
#include "common/grow.h"
#include "common/panic.h"

namespace tarnvale {

// Dimension 0 counts no rows, so there every row index is out of range.
__attribute__((noinline, cold)) void VecSet::row_out_of_range(uint64_t i) const {
  panic("Row " + std::to_string(i) + " out of range of " + std::to_string(len()) + " rows.");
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

void VecSet::truncate_rows(uint64_t rows) {
  if (rows < len()) data_.resize(rows * dim_);
}

// Stored as the dimension (u64), then the values as a counted sequence of
// f32 bit patterns (u64 count), rows one after another.
void VecSet::serialize(BinaryWriter& w) const {
  w.put_u64(dim_);
  w.put_u64(data_.size());
  w.put_u32_run(data_.data(), data_.size());
}

VecSet VecSet::deserialize(BinaryReader& r) {
  VecSet s(r.get_u64());
  r.append_run(s.data_, r.get_u64());
  auto refuse = [](const std::string& what) { throw MalformedData("invalid index: " + what); };
  if (s.dim_ == 0) refuse("vector set of dimension 0");
  if (s.data_.size() % s.dim_ != 0) {
    refuse(std::to_string(s.data_.size()) + " values are not whole rows of dimension " +
           std::to_string(s.dim_));
  }
  return s;
}

}  // namespace tarnvale
