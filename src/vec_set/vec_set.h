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
  // Row i; fatal error when the row lies beyond the data.
  std::span<const float> operator[](uint64_t i) const;
  // Appends v; fatal error, before anything changes, when len(v) != dim.
  void push(std::span<const float> v);
  void reserve_rows(uint64_t rows);
  // Drops every row from `rows` on (nothing when there are fewer).
  void truncate_rows(uint64_t rows);

  const LargeVector<float>& data() const { return data_; }

  void serialize(BinaryWriter& w) const;
  static VecSet deserialize(BinaryReader& r);

 private:
  uint64_t dim_;
  LargeVector<float> data_;
};

}  // namespace tarnvale

#endif  // TARNVALE_VEC_SET_VEC_SET_H_
