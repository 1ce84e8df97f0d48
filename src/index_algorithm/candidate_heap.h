// The search's queue of candidates still to be expanded, and the integer key
// under which it orders distances.
#ifndef TARNVALE_INDEX_ALGORITHM_CANDIDATE_HEAP_H_
#define TARNVALE_INDEX_ALGORITHM_CANDIDATE_HEAP_H_

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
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
// Each pair is one 64-bit word, its key above its insertion number, so that
// the heap orders by (key, insertion order) with one integer comparison; the
// insertion number also finds the pair's id. A search inserts each node at
// most once, so insertion numbers stay below 2^32 (an index has at most 2^32
// nodes).
// clear() empties it and keeps its memory, so that one heap per thread
// serves every search.
class CandidateHeap {
 public:
  struct Entry {
    uint32_t key;
    uint32_t id;
  };

  void clear() {
    heap_.clear();
    deferred_.clear();
    ids_.clear();
  }

  void push(uint32_t id, uint32_t key) {
    heap_.push_back(word(id, key));
    std::push_heap(heap_.begin(), heap_.end(), After);
  }

  // Sets a pair aside instead of pushing it. The search calls this for pairs
  // no nearer than the farthest pair of a full result: while the result stays
  // full its farthest pair only comes nearer, so such a pair could only ever
  // surface to end the search, which the heap's own pairs (or its emptiness)
  // end just the same. Should the result drop below its capacity, restore()
  // puts every set-aside pair back, with its original insertion order.
  void defer(uint32_t id, uint32_t key) { deferred_.push_back(word(id, key)); }

  void restore() {
    for (const uint64_t w : deferred_) {
      heap_.push_back(w);
      std::push_heap(heap_.begin(), heap_.end(), After);
    }
    deferred_.clear();
  }

  bool has_deferred() const { return !deferred_.empty(); }

  // Entry i in heap order into *e; false when there is none. 0 is the
  // nearest (the one pop() would return next), and the next nearest is 1
  // or 2.
  bool at(size_t i, Entry* e) const {
    if (i >= heap_.size()) return false;
    *e = entry(heap_[i]);
    return true;
  }

  // Removes the nearest pair into *e, dropping the later pairs of its key.
  bool pop(Entry* e) {
    if (heap_.empty()) return false;
    *e = entry(pop_front());
    while (!heap_.empty() && static_cast<uint32_t>(heap_.front() >> 32) == e->key) pop_front();
    return true;
  }

 private:
  // std heap functions build a max-heap; "After" makes it a min-heap (a
  // function object, so that every comparison is inlined).
  static constexpr std::greater<uint64_t> After{};

  // Removes and returns the nearest word, by std::pop_heap's own steps, so
  // that every word lands where std::pop_heap would put it (at() reads the
  // same entries): the hole left at the root goes down to a leaf, always to
  // the nearer child, and the last word then rises into it. The nearer child
  // is picked by arithmetic, not by a branch: which one it is cannot be
  // predicted, and the branch std::pop_heap takes there cost searches of
  // 10,000 rows of 128 floats 2-6% of their time (ef 16 to 256).
  uint64_t pop_front() {
    uint64_t* h = heap_.data();
    const uint64_t front = h[0];
    const size_t len = heap_.size() - 1;  // without the last word, which moves
    const uint64_t last = h[len];
    size_t hole = 0;
    size_t child = 0;
    if (len > 1) {
      while (child < (len - 1) / 2) {
        child = 2 * (child + 1);                              // the right child,
        child -= static_cast<size_t>(h[child] > h[child - 1]);  // or the left
        h[hole] = h[child];
        hole = child;
      }
    }
    if (len >= 2 && len % 2 == 0 && child == (len - 2) / 2) {  // a last, lone child
      child = 2 * (child + 1) - 1;
      h[hole] = h[child];
      hole = child;
    }
    while (hole > 0) {
      const size_t parent = (hole - 1) / 2;
      if (!(h[parent] > last)) break;
      h[hole] = h[parent];
      hole = parent;
    }
    h[hole] = last;
    heap_.pop_back();
    return front;
  }

  uint64_t word(uint32_t id, uint32_t key) {
    const uint64_t seq = ids_.size();
    ids_.push_back(id);
    return (uint64_t{key} << 32) | seq;
  }

  Entry entry(uint64_t w) const {
    return Entry{static_cast<uint32_t>(w >> 32), ids_[static_cast<uint32_t>(w)]};
  }

  std::vector<uint64_t> heap_;
  std::vector<uint64_t> deferred_;
  std::vector<uint32_t> ids_;  // by insertion number
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_CANDIDATE_HEAP_H_
