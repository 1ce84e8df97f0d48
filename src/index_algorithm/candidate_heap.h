// The search's queue of candidates still to be expanded, and the integer key
// under which it orders distances.
#ifndef TARNVALE_INDEX_ALGORITHM_CANDIDATE_HEAP_H_
#define TARNVALE_INDEX_ALGORITHM_CANDIDATE_HEAP_H_

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarnvale {

// A key under which distances order exactly as CandidateLess orders them:
// -0.0 and +0.0 share a key, every NaN gets the largest key, and the other
// floats keep their numeric order. Equal keys mean equal pairs.
inline uint32_t order_key(float d) {
  if (std::isnan(d)) return 0xFFFFFFFFu;
  if (d == 0.0f) d = 0.0f;  // folds -0.0 into +0.0
  uint32_t b = std::bit_cast<uint32_t>(d);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// The candidates still to be expanded: a min-heap standing in for an ordered
// set of CandidatePair. The set would drop a pair whose distance equals that
// of a pair it still holds; the heap keeps such pairs instead and discards
// them when they surface. All pairs of one key surface together, and the one
// inserted first (the one the set would have kept) comes out first, so the
// pairs expanded are exactly those the set would have yielded.
// clear() empties it and keeps its memory, so that one heap per thread
// serves every search.
class CandidateHeap {
 public:
  struct Entry {
    uint32_t key;
    uint32_t id;
    uint64_t seq;
  };

  void clear() {
    heap_.clear();
    deferred_.clear();
    seq_ = 0;
  }

  void push(uint32_t id, uint32_t key) {
    heap_.push_back(Entry{key, id, seq_++});
    std::push_heap(heap_.begin(), heap_.end(), After);
  }

  // Sets a pair aside instead of pushing it. The search calls this for pairs
  // no nearer than the farthest pair of a full result: while the result stays
  // full its farthest pair only comes nearer, so such a pair could only ever
  // surface to end the search, which the heap's own pairs (or its emptiness)
  // end just the same. Should the result drop below its capacity, restore()
  // puts every set-aside pair back, with its original insertion order.
  void defer(uint32_t id, uint32_t key) { deferred_.push_back(Entry{key, id, seq_++}); }

  void restore() {
    for (const Entry& e : deferred_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), After);
    }
    deferred_.clear();
  }

  bool has_deferred() const { return !deferred_.empty(); }

  // The entry that pop() would return next, or nullptr.
  const Entry* peek() const { return heap_.empty() ? nullptr : &heap_.front(); }

  // Entry i in heap order, or nullptr: 0 is the nearest, and the next
  // nearest is 1 or 2.
  const Entry* at(size_t i) const { return i < heap_.size() ? &heap_[i] : nullptr; }

  // Removes the nearest pair into *e, dropping the later pairs of its key.
  bool pop(Entry* e) {
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), After);
    *e = heap_.back();
    heap_.pop_back();
    while (!heap_.empty() && heap_.front().key == e->key) {
      std::pop_heap(heap_.begin(), heap_.end(), After);
      heap_.pop_back();
    }
    return true;
  }

 private:
  // std heap functions build a max-heap; "After" makes it a min-heap on
  // (key, insertion order).
  static bool After(const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.seq > b.seq;
  }

  std::vector<Entry> heap_;
  std::vector<Entry> deferred_;
  uint64_t seq_ = 0;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_CANDIDATE_HEAP_H_
