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
  // order until one rejects it. passed[s] counts the kept pairs that
  // candidate s has been found at least as far from (or is kRejected): the
  // kept list only grows, so a candidate that passed pairs 0..j-1 is
  // compared with pair j when its turn comes, and that distance is certain
  // to be needed. It is computed, the first time one is needed, for every
  // such candidate within reach ahead, up to a full pass of the kernel in
  // one call: several sums cost about as much as one, and only the
  // candidates never judged (once the limit is reached) are computed in
  // vain. Distances are pure, so computing them early changes nothing.
  constexpr size_t kPass = 32;
  constexpr size_t kReach = 2 * kPass;
  constexpr uint32_t kRejected = UINT32_MAX;
  const size_t n = set_.size();
  std::vector<uint32_t> passed(n, 0);
  std::array<uint64_t, kPass> ids;
  std::array<uint32_t, kPass> slots;
  std::array<float, kPass> dists;
  for (size_t w = 0; w < n && out.size() < limit; ++w) {
    while (passed[w] != kRejected && passed[w] < out.size()) {
      const uint32_t j = passed[w];
      size_t count = 0;
      const size_t end = std::min(n, w + kReach);
      for (size_t s = w; s < end && count < kPass; ++s) {
        if (passed[s] != j) continue;
        slots[count] = static_cast<uint32_t>(s);
        ids[count] = set_[s].index;
        ++count;
      }
      nodes(out[j].index, std::span<const uint64_t>(ids.data(), count), dists.data());
      for (size_t i = 0; i < count; ++i) {
        const uint32_t s = slots[i];
        // A NaN on either side rejects.
        passed[s] = dists[i] >= set_[s].distance ? j + 1 : kRejected;
      }
    }
    if (passed[w] != kRejected) out.push_back(set_[w]);
  }
  set_.clear();
  return out;
}

}  // namespace tarnvale
