#include "index_algorithm/candidate_pair.h"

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
  out.reserve(limit < set_.size() ? limit : set_.size());
  for (const CandidatePair& c : set_) {
    if (out.size() >= limit) break;
    bool keep = true;
    for (const CandidatePair& s : out) {
      float d = index.node_distance(c.index, s.index);
      // Kept only when at least as far from every kept pair as from the query;
      // a NaN on either side rejects.
      if (!(d >= c.distance)) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(c);
  }
  set_.clear();
  return out;
}

}  // namespace tarnvale
