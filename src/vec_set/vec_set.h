// The flat store of an index's rows.
#ifndef TARNVALE_VEC_SET_VEC_SET_H_
#define TARNVALE_VEC_SET_VEC_SET_H_

#include <cstdint>
#include <span>
#include <vector>

#include "common/huge_pages.h"

namespace tarnvale {

class BinaryReader;
class BinaryWriter;

// Rows of `dim` floats laid one after another in insertion order.
// Invariant: data.size() is a multiple of dim (only a decoded file could break
// it, and the decoder refuses such files).
class VecSet {
 public:
  explicit VecSet(uint64_t dim = 0) : dim_(dim) {}

  uint64_t dim() const { return dim_; }
  // Row count: values / dim. A set of dimension 0 counts no rows.
  uint64_t len() const { return dim_ == 0 ? 0 : data_.size() / dim_; }
  // Row i; fatal error when the row lies beyond the data. Inline, and
  // without the division len() makes: it is read for every distance
  // between stored nodes. (i + 1) * dim <= values is i < len().
  std::span<const float> operator[](uint64_t i) const {
    uint64_t end;
    if (dim_ == 0 || i >= data_.size() || __builtin_mul_overflow(i + 1, dim_, &end) ||
        end > data_.size()) {
      row_out_of_range(i);
    }
    return std::span<const float>(data_.data() + i * dim_, dim_);
  }
  // Appends v; fatal error, before anything changes, when len(v) != dim.
  void push(std::span<const float> v);
  void reserve_rows(uint64_t rows);
  // Drops every row from `rows` on (nothing when there are fewer).
  void truncate_rows(uint64_t rows);

  const LargeVector<float>& data() const { return data_; }

  void serialize(BinaryWriter& w) const;
  static VecSet deserialize(BinaryReader& r);

 private:
  [[noreturn]] void row_out_of_range(uint64_t i) const;

  uint64_t dim_;
  LargeVector<float> data_;
};

}  // namespace tarnvale

#endif  // TARNVALE_VEC_SET_VEC_SET_H_
