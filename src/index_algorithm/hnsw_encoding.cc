// The binary encoding of an index: its settings, its rows and its graph, in
// field order, streamed through the caller's writer or reader. Integers are
// little-endian, floats their f32 bit patterns, a sequence is its u64 count
// followed by its elements, an option a tag byte (0 absent, 1 present)
// followed by the value when present. n is the row count of field 12.
//
//  #  field               type                        refused when
//  -- ------------------- --------------------------- ---------------------------------------
//   1 dim                 u64                         0
//   2 dist                u32 (0 L2Sqr, 1 Cosine)     2 or more
//   3 capacity            u64                         (never read again)
//   4 M                   u64, slots per upper level  0 or above 10000
//   5 M0                  u64, slots on level 0       not 2*M
//   6 ef_construction     u64                         0
//   7 ef_search           u64                         -
//   8 ml                  f32, level factor           NaN or outside [0, 1/ln 2]
//   9 parallel_threshold  u64                         -
//  10 inner_batch_size    u64                         0
//  11 vector set dim      u64                         0, or not equal to field 1
//  12 values              sequence of f32             not whole rows; more than 2^32 rows
//  13 level-0 slots       sequence of u32             not n*M0 long (M0 slots per node)
//  14 upper slots         sequence of (sequence       not n long; node i's not M*levels[i]
//                         of u32), one per node       long (M slots per level, level 1 first)
//  15 link counters       sequence of (sequence       not n long; node i's not levels[i]+1
//                         of u64), one per node       long; level 0's above M0, others above M
//  16 levels              sequence of u64             not n long
//  17 deleted             sequence of bool (1 byte)   not n long; a byte other than 0 or 1
//  18 num_deleted         u64                         -
//  19 max_level           option of u64               not the highest level; present iff n > 0
//  20 enter_point         option of u64               absent iff field 19 is; not below n;
//                                                     not a node of the highest level
//
// The first counter[i][l] slots of node i on level l are its links; each must
// name a node below n whose level is at least l. The slots beyond a counter
// are stored as they lie (stale values included), so that a decoded index
// encodes to the same bytes.
//
// The reader refuses every file whose content later operations could not use
// safely: after a successful decode (and the norm rebuild) no search or
// insertion can reach outside an array, find no entry point, allocate without
// bound or stop with a fatal error because of what the file held. Files that
// this system writes always pass. Every field is read before the per-node
// checks run, so a file cut short reports its end whatever else is wrong.

#include <algorithm>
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


[[noreturn]] void refuse(const std::string& what) { throw MalformedData("invalid index: " + what); }

std::string str(uint64_t v) { return std::to_string(v); }

// A counted sequence of 4- or 8-byte values read straight into an array.
template <typename T>
std::vector<T> get_run_seq(BinaryReader& r) {
  std::vector<T> out;
  r.append_run(out, r.get_u64());
  return out;
}

// A counted sequence of 4- or 8-byte values, read and dropped: what the
// decoder does with a field it is about to refuse, so that a file cut short
// in it still reports the end of data first.
void skip_run_seq(BinaryReader& r, size_t width) {
  const uint64_t count = r.get_u64();
  uint8_t scratch[4096];
  // A count too large for the byte total can only end at the end of data.
  const uint64_t bytes = count > UINT64_MAX / width ? UINT64_MAX : count * width;
  for (uint64_t left = bytes; left > 0;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, sizeof scratch));
    r.get_bytes(scratch, piece);
    left -= piece;
  }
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

// ---------------------------------------------------------------- index

void HNSWIndex::serialize(BinaryWriter& w) const {
  const uint64_t n = levels_.size();
  config_.serialize(w);
  vec_set_.serialize(w);
  // Level 0: every node's slots, without their counters, gathered a few
  // thousand nodes at a time so that they go out in large writes.
  w.put_u64(n * config_.M0);
  {
    const uint64_t per_piece = std::max<uint64_t>(1, (uint64_t{1} << 18) / config_.M0);
    std::vector<uint32_t> piece;
    for (uint64_t i = 0; i < n; i += per_piece) {
      const uint64_t end = std::min(n, i + per_piece);
      piece.clear();
      for (uint64_t j = i; j < end; ++j) {
        const uint32_t* slots = level0_.data() + j * level0_stride() + 1;
        piece.insert(piece.end(), slots, slots + config_.M0);
      }
      w.put_u32_run(piece.data(), piece.size());
    }
  }
  // Upper levels: per node, its levels' slots one after another.
  w.put_u64(n);
  for (uint64_t i = 0; i < n; ++i) {
    w.put_u64(levels_[i] * config_.M);
    for (uint64_t l = 1; l <= levels_[i]; ++l) w.put_u32_run(block(i, l) + 1, config_.M);
  }
  // The counters, per node from level 0 up, widened to u64.
  w.put_u64(n);
  for (uint64_t i = 0; i < n; ++i) {
    w.put_u64(levels_[i] + 1);
    for (uint64_t l = 0; l <= levels_[i]; ++l) w.put_u64(block(i, l)[0]);
  }
  w.put_u64(n);
  w.put_u64_run(levels_.data(), n);
  w.put_u64(deleted_.size());
  for (bool d : deleted_) w.put_bool(d);
  w.put_u64(num_deleted_);
  w.put_bool(max_level_.has_value());
  if (max_level_) w.put_u64(*max_level_);
  w.put_bool(enter_point_.has_value());
  if (enter_point_) w.put_u64(*enter_point_);
}

HNSWIndex HNSWIndex::deserialize(BinaryReader& r) {
  HNSWIndex x;
  x.config_ = HNSWInnerConfig::deserialize(r);
  const HNSWInnerConfig& c = x.config_;

  x.vec_set_ = VecSet::deserialize(r);
  if (x.vec_set_.dim() != c.dim) {
    refuse("vector set dimension " + str(x.vec_set_.dim()) + " differs from index dimension " +
           str(c.dim));
  }
  const uint64_t n = x.vec_set_.len();
  if (n > kMaxNodes) refuse(str(n) + " rows, more than 2^32");

  // Level 0, straight into the blocks (counters follow in field 15). A node's
  // block is added only once its slots are read, so memory follows the data.
  const uint64_t slots0 = r.get_u64();
  if (slots0 != n * c.M0) {
    std::vector<uint32_t> other;
    r.append_run(other, slots0);
    refuse(str(slots0) + " level-0 slots for " + str(n) + " nodes of " + str(c.M0) + " slots");
  }
  if (n * x.level0_stride() <= r.known_available() / 4) x.level0_.reserve(n * x.level0_stride());
  for (uint64_t i = 0; i < n; ++i) {
    const size_t at = x.level0_.size();
    x.level0_.resize(at + x.level0_stride());
    r.get_u32_run(x.level0_.data() + at + 1, c.M0);
  }

  // Upper levels, read in block form with room for the counters. A node whose
  // slot count is not whole levels is refused below; its slots are kept in
  // place all the same, as its blocks are never used.
  const uint64_t upper_nodes = r.get_u64();
  if (upper_nodes != n) {
    for (uint64_t i = 0; i < upper_nodes; ++i) skip_run_seq(r, 4);
    refuse(str(upper_nodes) + " upper slot arrays for " + str(n) + " nodes");
  }
  std::vector<uint64_t> upper_slots(n);
  x.upper_at_.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t s = r.get_u64();
    upper_slots[i] = s;
    x.upper_at_[i] = x.upper_.size();
    if (s % c.M != 0) {
      r.append_run(x.upper_, s);
      continue;
    }
    for (uint64_t l = 0; l < s / c.M; ++l) {
      x.upper_.push_back(0);
      r.append_run(x.upper_, c.M);
    }
  }

  // The counters, kept as stored until every node is checked.
  const uint64_t counter_nodes = r.get_u64();
  if (counter_nodes != n) {
    for (uint64_t i = 0; i < counter_nodes; ++i) skip_run_seq(r, 8);
    refuse(str(counter_nodes) + " counter arrays for " + str(n) + " nodes");
  }
  std::vector<uint64_t> counters;
  std::vector<uint64_t> counters_at(n + 1);
  for (uint64_t i = 0; i < n; ++i) {
    counters_at[i] = counters.size();
    r.append_run(counters, r.get_u64());
  }
  counters_at[n] = counters.size();

  x.levels_ = get_run_seq<uint64_t>(r);
  if (x.levels_.size() != n) refuse(str(x.levels_.size()) + " levels for " + str(n) + " nodes");

  const uint64_t flags = r.get_u64();
  x.deleted_.reserve(BinaryReader::reserve_hint(flags, 1));
  for (uint64_t i = 0; i < flags; ++i) x.deleted_.push_back(r.get_bool());
  if (x.deleted_.size() != n) {
    refuse(str(x.deleted_.size()) + " deleted flags for " + str(n) + " nodes");
  }

  x.num_deleted_ = r.get_u64();
  x.flagged_deleted_ = std::find(x.deleted_.begin(), x.deleted_.end(), true) != x.deleted_.end();
  if (r.get_option_tag()) x.max_level_ = r.get_u64();
  if (r.get_option_tag()) x.enter_point_ = r.get_u64();

  // Per node: slot and counter counts match the level, counters are within
  // their limits, and every used slot names an existing node that reaches
  // the slot's level (a search expands it there).
  uint64_t top = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t level = x.levels_[i];
    const uint64_t slots = upper_slots[i];
    if (slots % c.M != 0 || slots / c.M != level) {
      refuse("node " + str(i) + " of level " + str(level) + " has " + str(slots) +
             " upper slots, expected " + str(c.M) + " per level");
    }
    const uint64_t stored = counters_at[i + 1] - counters_at[i];
    if (stored == 0 || stored - 1 != level) {
      refuse("node " + str(i) + " of level " + str(level) + " has " + str(stored) + " counters");
    }
    top = std::max(top, level);
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t l = 0; l <= x.levels_[i]; ++l) {
      const uint64_t used = counters[counters_at[i] + l];
      const uint64_t limit = c.slots_on(l);
      if (used > limit) {
        refuse("links_len[" + str(i) + "][" + str(l) + "] = " + str(used) + " exceeds limit " +
               str(limit));
      }
      uint32_t* b = x.block(i, l);
      b[0] = static_cast<uint32_t>(used);
      for (uint64_t k = 0; k < used; ++k) {
        const uint64_t id = b[1 + k];
        if (id >= n) {
          refuse("node " + str(i) + " links to node " + str(id) + " on level " + str(l) +
                 ", beyond " + str(n) + " nodes");
        }
        if (x.levels_[id] < l) {
          refuse("node " + str(i) + " links on level " + str(l) + " to node " + str(id) +
                 " of level " + str(x.levels_[id]));
        }
      }
    }
  }

  if (x.max_level_.has_value() != x.enter_point_.has_value()) {
    refuse("max_level and enter_point must be both present or both absent");
  }
  if (n == 0) {
    if (x.max_level_) refuse("an entry point in an index without nodes");
  } else {
    if (!x.max_level_) refuse("no entry point in an index of " + str(n) + " nodes");
    if (*x.enter_point_ >= n) {
      refuse("entry point " + str(*x.enter_point_) + " beyond " + str(n) + " nodes");
    }
    if (*x.max_level_ != top) {
      refuse("max_level " + str(*x.max_level_) + " differs from the highest level " + str(top));
    }
    if (x.levels_[*x.enter_point_] != top) {
      refuse("entry point " + str(*x.enter_point_) + " of level " +
             str(x.levels_[*x.enter_point_]) + " is not on the highest level " + str(top));
    }
  }
  return x;
}

void HNSWIndex::rebuild_norm_cache() {
  if (!norm_cache_.empty()) return;
  norm_cache_.resize(vec_set_.len());
  fill_norms(0, vec_set_.len());
}

}  // namespace tarnvale
