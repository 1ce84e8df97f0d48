// The graph searches: the greedy descent through the upper levels, the
// search of one level with a bounded candidate list, and the k-NN query
// built from them. Each thread keeps its search scratch (candidate heap,
// result, distance buffers) between calls, so a search allocates nothing
// once the thread has searched as broadly before.

#include <algorithm>
#include <vector>

#include "common/panic.h"
#include "index_algorithm/candidate_heap.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/index_errors.h"
#include "index_algorithm/sorted_result.h"
#include "index_algorithm/visited_set.h"

namespace tarnvale {

namespace {

// What every search on this thread reuses. A search clears what it uses
// first, so one that ended by throwing leaves nothing behind for the next.
struct SearchScratch {
  CandidateHeap candidates;
  SortedResult result;
  std::vector<uint32_t> fresh;
  std::vector<float> dists;
};

thread_local SearchScratch t_scratch;

}  // namespace

// The searches, with access to the link blocks. Node ids read from link
// slots are checked against the node count, since only a consistent index
// guarantees them.
class LayerSearch {
 public:
  LayerSearch(const HNSWIndex& index, std::span<const float> q)
      : index_(index),
        q_(q.data()),
        n_(std::min<uint64_t>(index.config.dim, q.size())),
        nq_(norm_of(index.config.dist, q)),
        base_(index.vec_set.data().data()),
        dim_(index.config.dim),
        count_(std::min({index.vec_set.len(), uint64_t{index.norm_cache.size()},
                          uint64_t{index.deleted.size()}})) {}

  void check(uint64_t id) const {
    if (id >= count_) node_out_of_range(id, count_);
  }

  float distance(uint64_t id) const {
    check(id);
    const float dot =
        dot_product(std::span<const float>(row(id), dim_), std::span<const float>(q_, n_));
    return distance_from_norms(index_.config.dist, index_.norm_cache[id], nq_, dot);
  }

  // Distances of ids[0..count) into out; every id must be checked already.
  void distances(const uint32_t* ids, size_t count, float* out) const {
    index_.distances_to_rows(q_, n_, nq_, ids, count, out);
  }

  uint64_t greedy(uint64_t target) const;
  // The search of one level into t_scratch.result.
  const SortedResult& search(uint64_t ep, uint64_t level, uint64_t ef) const;

 private:
  const float* row(uint64_t id) const { return base_ + id * dim_; }

  void prefetch_row(uint64_t id) const {
    const char* p = reinterpret_cast<const char*>(row(id));
    const size_t bytes = dim_ * sizeof(float);
    for (size_t off = 0; off < bytes && off < 1024; off += 64) __builtin_prefetch(p + off);
  }

  // The link list of (node, level) as get_links gives it, read in place.
  std::span<const uint32_t> links(uint64_t node, uint64_t level) const {
    if (level == 0 && node < count_) {
      const uint32_t* b = index_.level0_.data() + node * index_.level0_stride();
      const uint32_t c = b[0];
      if (c > index_.config.M0) links_len_exceeded(node, 0, index_.config.M0);
      return std::span<const uint32_t>(b + 1, c);
    }
    return index_.get_links(node, level);
  }

  // Starts loading what links(node, level) reads. Only a hint; ids are not
  // trusted here.
  void prefetch_links(uint32_t node, uint64_t level) const {
    if (node >= count_) return;
    if (level == 0) {
      const uint32_t* b = index_.level0_.data() + uint64_t{node} * index_.level0_stride();
      __builtin_prefetch(b);
      __builtin_prefetch(b + index_.config.M0);
    } else {
      __builtin_prefetch(index_.levels.data() + node);
      __builtin_prefetch(index_.upper_at_.data() + node);
    }
  }

  const HNSWIndex& index_;
  const float* q_;
  size_t n_;
  float nq_;
  const float* base_;
  uint64_t dim_;
  uint64_t count_;
};

uint64_t LayerSearch::greedy(uint64_t target) const {
  if (!index_.max_level.has_value() || !index_.enter_point.has_value()) {
    panic("The index is empty.");
  }
  uint64_t cur = *index_.enter_point;
  if (*index_.max_level <= target) return cur;

  std::vector<float>& dists = t_scratch.dists;
  for (uint64_t level = *index_.max_level; level > target; --level) {
    float d = distance(cur);
    while (true) {
      // The list taken here is the one scanned, even when cur moves.
      const std::span<const uint32_t> ls = index_.get_links(cur, level);
      if (ls.empty()) break;
      for (uint32_t w : ls) check(w);
      dists.resize(ls.size());
      distances(ls.data(), ls.size(), dists.data());
      bool moved = false;
      for (size_t j = 0; j < ls.size(); ++j) {
        // Strictly nearer only: ties keep the earlier node, NaN never wins.
        if (d > dists[j]) {
          cur = ls[j];
          d = dists[j];
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  return cur;
}

const SortedResult& LayerSearch::search(uint64_t ep, uint64_t level, uint64_t ef) const {
  SearchScratch& s = t_scratch;
  SortedResult& result = s.result;
  result.reset(ef);
  if (ef == 0) return result;  // a result of capacity 0 can take nothing

  // Sized for what a search of this breadth usually reaches; it grows when
  // the search reaches more, and never starts beyond the node count.
  VisitedSet visited(static_cast<size_t>(count_),
                     static_cast<size_t>(std::min<uint64_t>(
                         std::min<uint64_t>(ef, 1u << 14) * 8, index_.len())));
  CandidateHeap& candidates = s.candidates;
  candidates.clear();
  check(ep);
  visited.insert(static_cast<uint32_t>(ep));
  {
    const float d = distance(ep);
    const uint32_t key = order_key(d);
    if (!index_.deleted[ep]) result.add(static_cast<uint32_t>(ep), key, d);
    candidates.push(static_cast<uint32_t>(ep), key);
  }

  std::vector<uint32_t>& fresh = s.fresh;
  std::vector<float>& dists = s.dists;
  CandidateHeap::Entry c;
  while (candidates.pop(&c)) {
    if (result.full() && c.key >= result.farthest().key) break;

    std::span<const uint32_t> ls = links(c.id, level);
    // The next candidate's list is likely read next: start loading it.
    if (const CandidateHeap::Entry* next = candidates.peek(); next != nullptr) {
      prefetch_links(next->id, level);
    }
    fresh.clear();
    for (uint32_t n : ls) {
      check(n);
      if (!visited.insert(n)) continue;
      prefetch_row(n);
      fresh.push_back(n);
    }
    if (fresh.empty()) continue;
    dists.resize(fresh.size());
    distances(fresh.data(), fresh.size(), dists.data());
    // Offered in slot order, exactly as a one-by-one scan would.
    for (size_t j = 0; j < fresh.size(); ++j) {
      const uint32_t n = fresh[j];
      const uint32_t key = order_key(dists[j]);
      if (!index_.deleted[n]) {
        result.add(n, key, dists[j]);
        // An offer that collided with an equal distance leaves the result
        // one below its capacity: set-aside pairs count again.
        if (!result.full() && candidates.has_deferred()) candidates.restore();
      }
      if (result.full() && key >= result.farthest().key) {
        candidates.defer(n, key);
      } else {
        candidates.push(n, key);
        // Likely expanded soon, perhaps next: start loading its list.
        prefetch_links(n, level);
      }
    }
  }
  return result;
}

uint64_t HNSWIndex::greedy_search_until_level(uint64_t target, std::span<const float> q) const {
  return LayerSearch(*this, q).greedy(target);
}

ResultSet HNSWIndex::search_on_level(uint64_t ep, uint64_t level, uint64_t ef,
                                     std::span<const float> q) const {
  const SortedResult& sorted = LayerSearch(*this, q).search(ep, level, ef);
  // Distinct keys in ascending order, at most ef of them: already a set.
  std::vector<CandidatePair> pairs;
  pairs.reserve(sorted.entries().size());
  for (const SortedResult::Entry& e : sorted.entries()) pairs.push_back({e.id, e.distance});
  return ResultSet::from_sorted(ef, std::move(pairs));
}

KnnResult HNSWIndex::knn_with_ef(std::span<const float> q, uint64_t k, uint64_t ef) const {
  KnnResult out;
  if (vec_set.len() == 0) return out;
  const uint64_t e = std::max(k, ef);
  // A candidate list of size 0 can hold nothing: nothing to search for.
  if (e == 0) return out;
  const LayerSearch search(*this, q);
  const uint64_t ep = search.greedy(0);
  const SortedResult& result = search.search(ep, 0, e);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(k, result.entries().size()));
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    out.emplace_back(result.entries()[i].id, result.entries()[i].distance);
  }
  return out;
}

}  // namespace tarnvale
