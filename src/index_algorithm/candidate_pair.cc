#include "index_algorithm/candidate_pair.h"

#include <algorithm>

#include "index_algorithm/hnsw_index.h"

namespace tarnvale {

void ResultSet::add(uint64_t id, float distance) {
  if (set_.size() < k_) {
    // A pair at a distance already present is not inserted.
    set_.insert(CandidatePair{id, distance});
    return;
  }
  if (set_.empty()) return;  // capacity 0
  // Full: the new pair enters only when strictly nearer than the farthest
  // (a NaN never enters; any number beats a NaN farthest).
  auto last = std::prev(set_.end());
  if (!CandidateLess()(CandidatePair{id, distance}, *last)) return;
  set_.erase(last);
  // When another pair has this distance the insert does nothing and the set
  // stays one pair below its capacity.
  set_.insert(CandidatePair{id, distance});
}

std::vector<CandidatePair> ResultSet::heuristic(uint64_t limit, const HNSWIndex& index) && {
  std::vector<CandidatePair> out;
  if (limit == 0) return out;
  const size_t room = static_cast<size_t>(std::min<uint64_t>(limit, set_.size()));
  out.reserve(room);
  std::vector<uint64_t> kept;  // ids of out, for batched distances
  kept.reserve(room);
  float d[8];
  for (const CandidatePair& c : set_) {
    if (out.size() >= limit) break;
    // Kept only when at least as far from every kept pair as from the query;
    // a NaN on either side rejects. Distances are taken eight at a time (as
    // cheap as one), checked in list order.
    bool keep = true;
    for (size_t s = 0; keep && s < kept.size(); s += 8) {
      const size_t chunk = std::min<size_t>(kept.size() - s, 8);
      index.node_distances(c.index, std::span<const uint64_t>(kept.data() + s, chunk), d);
      for (size_t j = 0; j < chunk; ++j) {
        if (!(d[j] >= c.distance)) {
          keep = false;
          break;
        }
      }
    }
    if (keep) {
      out.push_back(c);
      kept.push_back(c.index);
    }
  }
  set_.clear();
  return out;
}

}  // namespace tarnvale
