#include "index_algorithm/candidate_pair.h"

#include <algorithm>
#include <array>


namespace tarnvale {

namespace {

// Inserts p at its place unless a pair of the same distance is present
// (which keeps its id), as an ordered set would.
void insert_sorted(std::vector<CandidatePair>& set, const CandidatePair& p) {
  auto pos = std::lower_bound(set.begin(), set.end(), p, CandidateLess());
  if (pos != set.end() && !CandidateLess()(p, *pos)) return;  // equal distance
  set.insert(pos, p);
}

}  // namespace

ResultSet ResultSet::from_sorted(uint64_t k, std::vector<CandidatePair> sorted) {
  ResultSet rs(k);
  rs.set_ = std::move(sorted);
  return rs;
}

void ResultSet::add(uint64_t id, float distance) {
  const CandidatePair p{id, distance};
  if (set_.size() < k_) {
    insert_sorted(set_, p);
    return;
  }
  if (set_.empty()) return;  // capacity 0
  // Full: the new pair enters only when strictly nearer than the farthest
  // (a NaN never enters; any number beats a NaN farthest).
  if (!CandidateLess()(p, set_.back())) return;
  set_.pop_back();
  // When another pair has this distance the insert does nothing and the set
  // stays one pair below its capacity.
  insert_sorted(set_, p);
}

std::vector<CandidatePair> ResultSet::heuristic(uint64_t limit, NodeDistances nodes) && {
  std::vector<CandidatePair> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, set_.size())));

  // Candidates are judged in order, each against the kept pairs in list
  // order until one rejects it. The node distances are taken a window of
  // candidates at a time: the distance of kept pair j to every candidate of
  // the window not yet judged is computed in one batch the first time any of
  // them needs it (several sums cost about as much as one). Distances are
  // pure, so computing some that are never looked at changes nothing.
  constexpr size_t kWindow = 8;
  std::array<uint64_t, kWindow> ids;
  std::array<float, kWindow> column;
  std::vector<float> dist;       // dist[j * kWindow + w]: kept j to window slot w
  std::vector<size_t> computed;  // computed[j]: first window slot of column j
  for (size_t start = 0; start < set_.size() && out.size() < limit; start += kWindow) {
    const size_t width = std::min(kWindow, set_.size() - start);
    for (size_t w = 0; w < width; ++w) ids[w] = set_[start + w].index;
    // The kept list can grow by at most `width` within the window.
    const size_t columns = out.size() + width;
    computed.assign(columns, kWindow);  // kWindow: not computed
    dist.resize(columns * kWindow);
    for (size_t w = 0; w < width && out.size() < limit; ++w) {
      const CandidatePair& c = set_[start + w];
      bool keep = true;
      for (size_t j = 0; j < out.size(); ++j) {
        if (computed[j] > w) {
          // Slots w.. of column j: this candidate and those after it.
          nodes(out[j].index, std::span<const uint64_t>(ids.data() + w, width - w),
                column.data());
          std::copy(column.begin(), column.begin() + (width - w), dist.begin() + j * kWindow + w);
          computed[j] = w;
        }
        // A NaN on either side rejects.
        if (!(dist[j * kWindow + w] >= c.distance)) {
          keep = false;
          break;
        }
      }
      if (keep) out.push_back(c);
    }
  }
  set_.clear();
  return out;
}

}  // namespace tarnvale
