// The binary encoding of an index: its settings, its rows and its graph, in
// field order, streamed through the caller's writer or reader.
//
// The reader refuses every file whose content later operations could not use
// safely: after a successful decode (and the norm rebuild) no search or
// insertion can reach outside an array, find no entry point, allocate without
// bound or stop with a fatal error because of what the file held. Files that
// this system writes always pass.

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "common/binary_io.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/hnsw_limits.h"
#include "vec_set/vec_set.h"

namespace tarnvale {

namespace {


[[noreturn]] void refuse(const std::string& what) { throw EncodingError("invalid index: " + what); }

std::string str(uint64_t v) { return std::to_string(v); }

// A sequence of 4-byte little-endian values (u32 ids or f32 bit patterns).
template <typename T>
void put_seq32(BinaryWriter& w, const std::vector<T>& v) {
  static_assert(sizeof(T) == 4);
  w.put_u64(v.size());
  if constexpr (std::endian::native == std::endian::little) {
    w.put_bytes(v.data(), v.size() * 4);
  } else {
    for (const T& x : v) {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      w.put_u32(bits);
    }
  }
}

template <typename T>
std::vector<T> get_seq32(BinaryReader& r) {
  static_assert(sizeof(T) == 4);
  const uint64_t count = r.get_u64();
  std::vector<T> out;
  out.reserve(BinaryReader::reserve_hint(count, 4));
  uint64_t left = count;
  while (left > 0) {
    // The vector grows only as data arrives, never far ahead of it.
    const size_t piece = BinaryReader::reserve_hint(left, 4);
    const size_t old = out.size();
    out.resize(old + piece);
    if constexpr (std::endian::native == std::endian::little) {
      r.get_bytes(out.data() + old, piece * 4);
    } else {
      for (size_t i = 0; i < piece; ++i) {
        uint32_t bits = r.get_u32();
        std::memcpy(&out[old + i], &bits, 4);
      }
    }
    left -= piece;
  }
  return out;
}

// A counted sequence whose elements put_one() writes one at a time.
template <typename T, typename PutOne>
void put_seq(BinaryWriter& w, const std::vector<T>& v, PutOne put_one) {
  w.put_u64(v.size());
  for (const auto& x : v) put_one(x);
}

void put_seq_u64(BinaryWriter& w, const std::vector<uint64_t>& v) {
  put_seq(w, v, [&w](uint64_t x) { w.put_u64(x); });
}

// A counted sequence whose elements get_one() reads one at a time.
template <typename T, typename GetOne>
std::vector<T> get_seq(BinaryReader& r, GetOne get_one) {
  const uint64_t count = r.get_u64();
  std::vector<T> out;
  out.reserve(BinaryReader::reserve_hint(count, sizeof(T)));
  for (uint64_t i = 0; i < count; ++i) out.push_back(get_one());
  return out;
}

std::vector<uint64_t> get_seq_u64(BinaryReader& r) {
  return get_seq<uint64_t>(r, [&r] { return r.get_u64(); });
}

// The settings that later operations depend on. Creation never produces
// anything refused here (M is kept within [2, 10000]).
void validate_config(const HNSWInnerConfig& c) {
  if (c.dim == 0) refuse("dimension 0");
  if (c.M == 0) refuse("M 0");
  if (c.M > kMaxM) refuse("M " + str(c.M) + " above " + str(kMaxM));
  if (c.M0 != 2 * c.M) refuse("M0 " + str(c.M0) + " is not twice M " + str(c.M));
  // Every insertion search needs room for at least one candidate.
  if (c.ef_construction == 0) refuse("ef_construction 0");
  if (c.inner_batch_size == 0) refuse("inner_batch_size 0");
  // The level factor bounds every level that a draw can give. 1 / ln kMinM is
  // the factor of the smallest M that creation allows; anything larger, NaN
  // or negative could draw levels whose slots cannot be allocated.
  const float max_ml = 1.0f / logf(static_cast<float>(kMinM));
  if (!(c.ml >= 0.0f && c.ml <= max_ml)) {
    refuse("level factor " + std::to_string(c.ml) + " outside [0, 1/ln 2]");
  }
}

}  // namespace

// ---------------------------------------------------------------- config

void HNSWInnerConfig::serialize(BinaryWriter& w) const {
  w.put_u64(dim);
  w.put_u32(static_cast<uint32_t>(dist));
  w.put_u64(capacity);
  w.put_u64(M);
  w.put_u64(M0);
  w.put_u64(ef_construction);
  w.put_u64(ef_search);
  w.put_f32(ml);
  w.put_u64(parallel_threshold);
  w.put_u64(inner_batch_size);
}

HNSWInnerConfig HNSWInnerConfig::deserialize(BinaryReader& r) {
  HNSWInnerConfig c;
  c.dim = r.get_u64();
  c.dist = static_cast<DistanceAlgorithm>(r.get_enum_index(2));
  c.capacity = r.get_u64();
  c.M = r.get_u64();
  c.M0 = r.get_u64();
  c.ef_construction = r.get_u64();
  c.ef_search = r.get_u64();
  c.ml = r.get_f32();
  c.parallel_threshold = r.get_u64();
  c.inner_batch_size = r.get_u64();
  validate_config(c);
  return c;
}

// ---------------------------------------------------------------- vector set

void VecSet::serialize(BinaryWriter& w) const {
  w.put_u64(dim_);
  put_seq32(w, data_);
}

VecSet VecSet::deserialize(BinaryReader& r) {
  VecSet s(r.get_u64());
  s.data_ = get_seq32<float>(r);
  if (s.dim_ == 0) refuse("vector set of dimension 0");
  if (s.data_.size() % s.dim_ != 0) {
    refuse(str(s.data_.size()) + " values are not whole rows of dimension " + str(s.dim_));
  }
  return s;
}

// ---------------------------------------------------------------- index

void HNSWIndex::serialize(BinaryWriter& w) const {
  config.serialize(w);
  vec_set.serialize(w);
  put_seq32(w, level0_links);
  put_seq(w, upper_links, [&w](const std::vector<uint32_t>& slots) { put_seq32(w, slots); });
  put_seq(w, links_len, [&w](const std::vector<uint64_t>& counters) { put_seq_u64(w, counters); });
  put_seq_u64(w, levels);
  put_seq(w, deleted, [&w](bool d) { w.put_bool(d); });
  w.put_u64(num_deleted);
  w.put_bool(max_level.has_value());
  if (max_level) w.put_u64(*max_level);
  w.put_bool(enter_point.has_value());
  if (enter_point) w.put_u64(*enter_point);
}

HNSWIndex HNSWIndex::deserialize(BinaryReader& r) {
  HNSWIndex x;
  x.config = HNSWInnerConfig::deserialize(r);
  const HNSWInnerConfig& c = x.config;

  x.vec_set = VecSet::deserialize(r);
  if (x.vec_set.dim() != c.dim) {
    refuse("vector set dimension " + str(x.vec_set.dim()) + " differs from index dimension " +
           str(c.dim));
  }
  const uint64_t n = x.vec_set.len();
  if (n > kMaxNodes) refuse(str(n) + " rows, more than 2^32");

  x.level0_links = get_seq32<uint32_t>(r);
  if (x.level0_links.size() != n * c.M0) {
    refuse(str(x.level0_links.size()) + " level-0 slots for " + str(n) + " nodes of " +
           str(c.M0) + " slots");
  }

  x.upper_links = get_seq<std::vector<uint32_t>>(r, [&r] { return get_seq32<uint32_t>(r); });
  if (x.upper_links.size() != n) {
    refuse(str(x.upper_links.size()) + " upper slot arrays for " + str(n) + " nodes");
  }

  x.links_len = get_seq<std::vector<uint64_t>>(r, [&r] { return get_seq_u64(r); });
  if (x.links_len.size() != n) {
    refuse(str(x.links_len.size()) + " counter arrays for " + str(n) + " nodes");
  }

  x.levels = get_seq_u64(r);
  if (x.levels.size() != n) refuse(str(x.levels.size()) + " levels for " + str(n) + " nodes");

  x.deleted = get_seq<bool>(r, [&r] { return r.get_bool(); });
  if (x.deleted.size() != n) refuse(str(x.deleted.size()) + " deleted flags for " + str(n) + " nodes");

  x.num_deleted = r.get_u64();
  if (r.get_option_tag()) x.max_level = r.get_u64();
  if (r.get_option_tag()) x.enter_point = r.get_u64();

  // Per node: slot and counter counts match the level, counters are within
  // their limits, and every used slot names an existing node that reaches
  // the slot's level (a search expands it there).
  uint64_t top = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t level = x.levels[i];
    const uint64_t slots = x.upper_links[i].size();
    if (slots % c.M != 0 || slots / c.M != level) {
      refuse("node " + str(i) + " of level " + str(level) + " has " + str(slots) +
             " upper slots, expected " + str(c.M) + " per level");
    }
    if (x.links_len[i].empty() || x.links_len[i].size() - 1 != level) {
      refuse("node " + str(i) + " of level " + str(level) + " has " +
             str(x.links_len[i].size()) + " counters");
    }
    top = std::max(top, level);
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t l = 0; l <= x.levels[i]; ++l) {
      const uint64_t used = x.links_len[i][l];
      const uint64_t limit = c.slots_on(l);
      if (used > limit) {
        refuse("links_len[" + str(i) + "][" + str(l) + "] = " + str(used) + " exceeds limit " +
               str(limit));
      }
      const uint32_t* s =
          l == 0 ? x.level0_links.data() + i * c.M0 : x.upper_links[i].data() + (l - 1) * c.M;
      for (uint64_t k = 0; k < used; ++k) {
        const uint64_t id = s[k];
        if (id >= n) {
          refuse("node " + str(i) + " links to node " + str(id) + " on level " + str(l) +
                 ", beyond " + str(n) + " nodes");
        }
        if (x.levels[id] < l) {
          refuse("node " + str(i) + " links on level " + str(l) + " to node " + str(id) +
                 " of level " + str(x.levels[id]));
        }
      }
    }
  }

  if (x.max_level.has_value() != x.enter_point.has_value()) {
    refuse("max_level and enter_point must be both present or both absent");
  }
  if (n == 0) {
    if (x.max_level) refuse("an entry point in an index without nodes");
  } else {
    if (!x.max_level) refuse("no entry point in an index of " + str(n) + " nodes");
    if (*x.enter_point >= n) {
      refuse("entry point " + str(*x.enter_point) + " beyond " + str(n) + " nodes");
    }
    if (*x.max_level != top) {
      refuse("max_level " + str(*x.max_level) + " differs from the highest level " + str(top));
    }
    if (x.levels[*x.enter_point] != top) {
      refuse("entry point " + str(*x.enter_point) + " of level " +
             str(x.levels[*x.enter_point]) + " is not on the highest level " + str(top));
    }
  }
  return x;
}

void HNSWIndex::rebuild_norm_cache() {
  if (!norm_cache.empty()) return;
  const uint64_t n = vec_set.len();
  norm_cache.reserve(n);
  for (uint64_t i = 0; i < n; ++i) norm_cache.push_back(norm_of(config.dist, vec_set[i]));
}

}  // namespace tarnvale
