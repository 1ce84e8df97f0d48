// Candidate sets of the graph search and the neighbour selection.
#ifndef TARNVALE_INDEX_ALGORITHM_CANDIDATE_PAIR_H_
#define TARNVALE_INDEX_ALGORITHM_CANDIDATE_PAIR_H_

#include <cmath>
#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace tarnvale {

// One node seen from a query.
struct CandidatePair {
  uint64_t index;
  float distance;
};

// Pairs order by distance alone: numbers by value (-0.0 == +0.0), NaN after
// every number and equal to NaN; the id takes no part. Sets under this order
// therefore keep one pair per distance value, which is intended: two rows at
// exactly the same distance never both appear in one answer.
struct CandidateLess {
  bool operator()(const CandidatePair& a, const CandidatePair& b) const {
    if (std::isnan(a.distance)) return false;
    if (std::isnan(b.distance)) return true;
    return a.distance < b.distance;
  }
};

using CandidateSet = std::set<CandidatePair, CandidateLess>;

// Distances between stored nodes, as the neighbour selection needs them:
// nodes(b, as, out) puts the distance of node as[j] to node b into out[j]. A
// view (not owning) of any object with a node_distances_to of that shape:
// the index, or a test's stand-in.
class NodeDistances {
 public:
  template <typename Nodes>
  NodeDistances(const Nodes& nodes)  // NOLINT: converts implicitly on purpose
      : nodes_(&nodes),
        fn_([](const void* n, uint64_t b, std::span<const uint64_t> as, float* out) {
          static_cast<const Nodes*>(n)->node_distances_to(b, as, out);
        }) {}

  void operator()(uint64_t b, std::span<const uint64_t> as, float* out) const {
    fn_(nodes_, b, as, out);
  }

 private:
  const void* nodes_;
  void (*fn_)(const void*, uint64_t, std::span<const uint64_t>, float*);
};

// A bounded ordered set: keeps at most k pairs, nearest first, under the
// order above (so at most one pair per distance). The pairs lie in one sorted
// array: the sets are small (ef or a neighbour limit), and a full set rejects
// most offers with one comparison against its last pair.
// Invariant: set_ is strictly ascending under CandidateLess, size() <= k.
class ResultSet {
 public:
  explicit ResultSet(uint64_t k) : k_(k) {}

  // A set holding `sorted`, which must be strictly ascending under
  // CandidateLess and hold at most k pairs (as another ResultSet's pairs do).
  static ResultSet from_sorted(uint64_t k, std::vector<CandidatePair> sorted);

  // Offers one node; see the .cc for the exact admission rule.
  void add(uint64_t id, float distance);

  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  const CandidatePair& nearest() const { return set_.front(); }
  const CandidatePair& farthest() const { return set_.back(); }
  // The pairs in ascending order.
  const std::vector<CandidatePair>& pairs() const { return set_; }

  // Neighbour selection: consumes the set, returns at most `limit` pairs in
  // ascending distance, keeping a candidate only when it is at least as far
  // from every pair already kept as it is from the query.
  std::vector<CandidatePair> heuristic(uint64_t limit, NodeDistances nodes) &&;

 private:
  uint64_t k_;
  std::vector<CandidatePair> set_;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_CANDIDATE_PAIR_H_
