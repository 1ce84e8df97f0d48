// A node's link list on one level, changed off to the side and written back
// in one step.
#ifndef TARNVALE_INDEX_ALGORITHM_HNSW_LINKING_H_
#define TARNVALE_INDEX_ALGORITHM_HNSW_LINKING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnvale {

class HNSWIndex;

// A draft is worked out off to the side, from the stored list and rows
// only, and written back in one step that cannot fail. One-at-a-time
// insertion writes its drafts only when all of them are computed, so a
// failure part-way (memory exhausted) leaves the graph as it was; batch
// insertion works out the lists of different nodes on different threads and
// writes each when done, keeping the old words to put back (hnsw_batch.cc).
//
// Invariant: slots[0, count) is the list; slots[count, slots.size()) are ids
// that earlier writes of this draft left behind. The stored slots keep such
// ids (a list that shrinks does not clear them), so they are written back
// too, and the file bytes stay those of writing the list in place.
struct LinkDraft {
  uint64_t node = 0;
  uint64_t level = 0;
  std::vector<uint32_t> slots;
  size_t count = 0;
};

// The drafts of one linking step, at most one per (node, level).
class LinkDrafts {
 public:
  // The draft of (node, level), loaded from the index on first use.
  LinkDraft& get(const HNSWIndex& index, uint64_t node, uint64_t level);
  // Writes every draft back. Cannot fail once every draft was loaded.
  void commit(HNSWIndex& index) const;

 private:
  std::vector<LinkDraft> drafts_;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_HNSW_LINKING_H_
