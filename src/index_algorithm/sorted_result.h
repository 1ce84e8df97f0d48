// The bounded result of one graph search, kept as a sorted array.
#ifndef TARNVALE_INDEX_ALGORITHM_SORTED_RESULT_H_
#define TARNVALE_INDEX_ALGORITHM_SORTED_RESULT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnvale {

// Why not ResultSet itself: ResultSet is the candidate list handed between
// insertion steps (64-bit ids, the neighbour selection); this is the search's
// own working set, keyed so that its comparisons are integer ones.
//
// The pairs ResultSet would hold, each with its order key (order_key of its
// distance), so that comparisons are integer ones: capacities are small, and
// a full result rejects most offers with one comparison. reset() empties it
// and keeps its memory, so that one result per thread serves every search.
// Invariant: keys strictly ascending, size <= capacity.
class SortedResult {
 public:
  struct Entry {
    uint32_t key;
    uint32_t id;
    float distance;
  };

  void reset(uint64_t k) {
    k_ = k;
    entries_.clear();
  }

  void add(uint32_t id, uint32_t key, float distance) {
    if (entries_.size() >= k_) {
      if (entries_.empty()) return;  // capacity 0
      if (!(key < entries_.back().key)) return;
      entries_.pop_back();
    }
    auto pos = entries_.begin() + static_cast<std::ptrdiff_t>(first_not_below(key));
    if (pos != entries_.end() && pos->key == key) return;  // one pair per distance
    entries_.insert(pos, Entry{key, id, distance});
  }

  bool full() const { return entries_.size() >= k_; }
  bool empty() const { return entries_.empty(); }
  const Entry& farthest() const { return entries_.back(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // The position of the first entry whose key is not below key (as
  // std::lower_bound), halving the range with a conditional move rather
  // than a branch: where a new key lands is unpredictable.
  size_t first_not_below(uint32_t key) const {
    size_t len = entries_.size();
    if (len == 0) return 0;
    const Entry* base = entries_.data();
    while (len > 1) {
      const size_t half = len / 2;
      base = base[half].key < key ? base + half : base;
      len -= half;
    }
    return static_cast<size_t>(base - entries_.data()) + (base->key < key ? 1 : 0);
  }

  uint64_t k_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_SORTED_RESULT_H_
