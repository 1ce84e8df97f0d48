// Candidate sets of the graph search and the neighbour selection.
#ifndef TARNVALE_INDEX_ALGORITHM_CANDIDATE_PAIR_H_
#define TARNVALE_INDEX_ALGORITHM_CANDIDATE_PAIR_H_

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "common/claim_once.h"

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

// The first column of a neighbour selection: the distances of the nearest
// candidate (always kept) to every candidate after it, which each candidate
// judged needs before any other. Computed a pass of kPass candidates at a
// time, each pass by whichever thread claims it: the selecting thread as it
// needs them, and threads with nothing else to do meanwhile (help). A
// distance is pure, so who computes it changes nothing.
class FirstColumn {
 public:
  static constexpr size_t kPass = 32;

  // rest: the candidates after the first, in order; their ids are copied.
  FirstColumn(NodeDistances nodes, uint64_t first, std::span<const CandidatePair> rest);

  // The distance of rest[i] to the first candidate: its pass computed here
  // when nobody has claimed it, waited for when another thread has (and
  // computed here after all when that thread failed, so that a failure is
  // the selecting thread's own).
  float at(size_t i);
  // Computes passes nobody has claimed, in order, until none is left or
  // close() was called. Never throws: a pass that fails is left failed.
  void help() noexcept;
  // No pass is claimed by help() from now on.
  void close() { closed_.store(true, std::memory_order_relaxed); }

 private:
  // Computes the distances of pass p (throws when they cannot be had).
  void fill(size_t p);
  // fill(p) for pass p, claimed by the caller, which it then finishes,
  // failed when fill threw.
  void compute(size_t p) noexcept;

  NodeDistances nodes_;
  uint64_t first_;
  std::vector<uint64_t> ids_;
  std::vector<float> dists_;  // written by a pass's claimant before finish(true)
  std::unique_ptr<ClaimOnce[]> passes_;
  size_t pass_count_;
  std::atomic<size_t> hint_{0};  // no pass below it is open to help()
  std::atomic<bool> closed_{false};
};

// Where a selection may offer its first column to other threads: offer()
// before it begins, withdraw() once it is done with the column, which
// returns only when no other thread uses it any more.
class ColumnSharing {
 public:
  virtual void offer(FirstColumn& column) = 0;
  virtual void withdraw() noexcept = 0;

 protected:
  ~ColumnSharing() = default;
};

// A ColumnSharing that threads with nothing else to do look into (help):
// they compute passes of the column offered there, if any.
class OfferedColumn final : public ColumnSharing {
 public:
  // `events`, if set, is bumped at every offer, for helpers waiting on it.
  void set_events(WakeWord* events) { events_ = events; }

  void offer(FirstColumn& column) override {
    column_.store(&column);
    if (events_ != nullptr) events_->bump();
  }
  void withdraw() noexcept override {
    column_.store(nullptr);
    users_.wait_unused();
  }
  // Computes what is left of the column offered, if any.
  void help() {
    users_.enter();
    if (FirstColumn* c = column_.load()) c->help();
    users_.leave();
  }

 private:
  WakeWord* events_ = nullptr;
  std::atomic<FirstColumn*> column_{nullptr};
  UserCount users_;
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
  // With `sharing`, other threads may compute the first column meanwhile.
  std::vector<CandidatePair> heuristic(uint64_t limit, NodeDistances nodes,
                                       ColumnSharing* sharing = nullptr) &&;

 private:
  uint64_t k_;
  std::vector<CandidatePair> set_;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_CANDIDATE_PAIR_H_
