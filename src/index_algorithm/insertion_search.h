// The searches that place a new node, shared by one-at-a-time and batch
// insertion.
#ifndef TARNVALE_INDEX_ALGORITHM_INSERTION_SEARCH_H_
#define TARNVALE_INDEX_ALGORITHM_INSERTION_SEARCH_H_

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "index_algorithm/candidate_pair.h"
#include "index_algorithm/hnsw_index.h"

namespace tarnvale {

// For a node of `level` with vector v: a greedy descent to that level, then a
// search of ef_construction candidates on every level from
// min(level, max_level) down to 0, each starting from the nearest node found
// on the level above. Calls per_level(l, result) for each level in that order.
// The index must have an entry point. Each list is read once `gate` lets it.
template <typename PerLevel>
void search_insertion_levels(const HNSWIndex& index, std::span<const float> v, uint64_t level,
                             const ListGate& gate, PerLevel&& per_level) {
  const uint64_t top = *index.max_level();
  uint64_t ep =
      level < top ? index.greedy_search_until_level(level, v, gate) : *index.enter_point();
  for (uint64_t l = std::min(level, top) + 1; l-- > 0;) {
    ResultSet rs = index.search_on_level(ep, l, index.config().ef_construction, v, gate);
    // Empty only when every node reached is flagged deleted (a loaded file
    // can carry such flags): the node then stays unlinked on this level and
    // the next level starts from the same node, rather than failing.
    if (!rs.empty()) ep = rs.nearest().index;
    per_level(l, std::move(rs));
  }
}

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_INSERTION_SEARCH_H_
