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

FirstColumn::FirstColumn(NodeDistances nodes, uint64_t first, std::span<const CandidatePair> rest)
    : nodes_(nodes),
      first_(first),
      dists_(rest.size()),
      pass_count_((rest.size() + kPass - 1) / kPass) {
  ids_.reserve(rest.size());
  for (const CandidatePair& p : rest) ids_.push_back(p.index);
  passes_ = std::make_unique<ClaimOnce[]>(pass_count_);
  for (size_t p = 0; p < pass_count_; ++p) passes_[p].open();
}

void FirstColumn::fill(size_t p) {
  const size_t from = p * kPass;
  const size_t count = std::min(kPass, ids_.size() - from);
  nodes_(first_, std::span<const uint64_t>(ids_.data() + from, count), dists_.data() + from);
}

void FirstColumn::compute(size_t p) noexcept {
  bool ok = true;
  try {
    fill(p);
  } catch (...) {
    ok = false;
  }
  passes_[p].finish(ok);
}

float FirstColumn::at(size_t i) {
  const size_t p = i / kPass;
  ClaimOnce& pass = passes_[p];
  if (pass.claim()) {
    compute(p);
  } else {
    pass.wait_past(ClaimOnce::kClaimed);
  }
  // Again, on this thread, where a failure belongs.
  if (pass.state() == ClaimOnce::kFailed) fill(p);
  return dists_[i];
}

void FirstColumn::help() noexcept {
  for (size_t p = hint_.load(std::memory_order_relaxed); p < pass_count_; ++p) {
    if (closed_.load(std::memory_order_relaxed)) return;
    if (!passes_[p].claim()) continue;
    hint_.store(p + 1, std::memory_order_relaxed);
    compute(p);
  }
}

std::vector<CandidatePair> ResultSet::heuristic(uint64_t limit, NodeDistances nodes,
                                                ColumnSharing* sharing) && {
  std::vector<CandidatePair> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, set_.size())));
  const size_t n = set_.size();
  if (n == 0 || limit == 0) {
    set_.clear();
    return out;
  }

  // Candidates are judged in order, each against the kept pairs in list
  // order until one rejects it. The first candidate is kept at once, and
  // every other one is compared with it first: that column is computed
  // ahead, a pass at a time (FirstColumn), maybe by other threads too.
  // passed[s] counts the kept pairs that candidate s has been found at
  // least as far from (or is kRejected). The kept list only grows, so a
  // candidate that passed pairs 0..j-1 is compared with pair j when its
  // turn comes, and that distance is certain to be needed. It is computed,
  // the first time one is needed, for every such candidate within reach
  // ahead, up to a full pass of the kernel in one call: several sums cost
  // about as much as one, and only the candidates never judged (once the
  // limit is reached) are computed in vain. Distances are pure, so
  // computing them early changes nothing.
  constexpr size_t kPass = FirstColumn::kPass;
  constexpr size_t kReach = 2 * kPass;
  constexpr uint32_t kRejected = UINT32_MAX;
  out.push_back(set_[0]);
  FirstColumn first(nodes, set_[0].index, std::span<const CandidatePair>(set_).subspan(1));
  // Taken back however the selection ends, before the column goes.
  struct Offered {
    FirstColumn& column;
    ColumnSharing* sharing;
    ~Offered() {
      if (sharing == nullptr) return;
      column.close();
      sharing->withdraw();
    }
  } offered{first, sharing};
  if (sharing != nullptr) sharing->offer(first);
  std::vector<uint32_t> passed(n, 1);
  size_t first_done = 1;  // candidates [1, first_done) compared with the first
  std::array<uint64_t, kPass> ids;
  std::array<uint32_t, kPass> slots;
  std::array<float, kPass> dists;
  for (size_t w = 1; w < n && out.size() < limit; ++w) {
    const size_t end = std::min(n, w + kReach);  // candidates within reach: [w, end)
    for (; first_done < end; ++first_done) {
      const size_t s = first_done;
      // A NaN on either side rejects.
      const bool rejects = !(first.at(s - 1) >= set_[s].distance);
      passed[s] = rejects ? kRejected : passed[s];
    }
    while (passed[w] != kRejected && passed[w] < out.size()) {
      const uint32_t j = passed[w];
      size_t count = 0;
      // Gathered without a branch per candidate (each slot is written, and
      // kept when the candidate is due): which candidates are due cannot be
      // predicted, and the branch cost a build of 10,000 rows of 128 floats
      // about 2.5% of its time.
      for (size_t s = w; s < end && count < kPass; ++s) {
        slots[count] = static_cast<uint32_t>(s);
        ids[count] = set_[s].index;
        count += passed[s] == j;
      }
      nodes(out[j].index, std::span<const uint64_t>(ids.data(), count), dists.data());
      for (size_t i = 0; i < count; ++i) {
        const uint32_t s = slots[i];
        passed[s] = dists[i] >= set_[s].distance ? j + 1 : kRejected;
      }
    }
    if (passed[w] != kRejected) out.push_back(set_[w]);
  }
  set_.clear();
  return out;
}

}  // namespace tarnvale
