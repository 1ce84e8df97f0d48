// The graph searches: the greedy descent through the upper levels, the
// search of one level with a bounded candidate list, and the k-NN query
// built from them. Each thread keeps its search scratch (candidate heap,
// result, distance buffers) between calls, so a search allocates nothing
// once the thread has searched as broadly before.

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "common/panic.h"
#include "common/thread_state.h"
#include "index_algorithm/candidate_heap.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/index_errors.h"
#include "index_algorithm/list_gate.h"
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
  std::vector<uint32_t> need;
  std::vector<float> dists;
};

// A distance pass costs about as much for a group of rows as for one (each
// sum is a chain of dependent additions, and the rows of a group run side by
// side), so a level-0 pass is filled up to this many rows with the
// unvisited neighbours of the candidates likely expanded next. Their
// distances are remembered for when (if ever) they are visited: a distance
// is a pure function of the row and the query, so computing it early
// changes no answer.
constexpr size_t kPassRows = 16;
constexpr size_t kMaxPassRows = 32;

thread_local SearchScratch t_scratch;

// The thread's scratch, found once per search. In a shared object (the
// Python module) every use of a thread_local is a call into the dynamic
// linker, which the compiler repeats after each call it cannot see through:
// dozens of times per expansion. Behind a call it cannot inline, the
// address is an ordinary pointer that stays in a register.
[[gnu::noinline]] SearchScratch& thread_scratch() { return t_scratch; }
ThreadStateUse g_scratch_use([] { keep_used(thread_scratch()); });

}  // namespace

// The searches, with access to the link blocks. Node ids read from link
// slots are checked against the node count, since only a consistent index
// guarantees them.
class LayerSearch {
 public:
  // Every list is read only once `gate` lets it (list_gate.h).
  // Every size is read here, once: a search ahead goes on while nodes are
  // appended in place beside it (InsertionHooks::begun), so it reads only
  // what existed when it began; and where no node is flagged deleted (the
  // only case where that happens) it reads no flag either.
  LayerSearch(const HNSWIndex& index, std::span<const float> q, ListGate gate = {})
      : index_(index),
        gate_(gate),
        read_flags_(index.may_have_deleted()),
        q_(q.data()),
        n_(std::min<uint64_t>(index.config_.dim, q.size())),
        nq_(norm_of(index.config_.dist, q)),
        base_(index.vec_set_.data().data()),
        dim_(index.config_.dim),
        count_(std::min({index.vec_set_.len(), uint64_t{index.norm_cache_.size()},
                         uint64_t{index.deleted_.size()}})),
        level_count_(index.levels_.size()),
        row_lines_((std::min<uint64_t>(dim_ * sizeof(float), kRowPrefetchBytes) + 63) / 64) {}

  void check(uint64_t id) const {
    if (id >= count_) node_out_of_range(id, count_);
  }

  float distance(uint64_t id) const {
    check(id);
    const float dot =
        dot_product(std::span<const float>(row(id), dim_), std::span<const float>(q_, n_));
    return distance_from_norms(index_.config_.dist, index_.norm_cache_[id], nq_, dot);
  }

  // Distances of ids[0..count) into out; every id must be checked already.
  void distances(const uint32_t* ids, size_t count, float* out) const {
    index_.distances_to_rows(q_, n_, nq_, ids, count, out);
  }

  // The node where the descent reaches level `target`; with `ep_distance`,
  // also its distance when the descent computed it (left alone otherwise).
  uint64_t greedy(uint64_t target, std::optional<float>* ep_distance = nullptr) const;
  // The search of one level into the thread's scratch result. `ep_distance`,
  // when given, is distance(ep), known from the descent.
  const SortedResult& search(uint64_t ep, uint64_t level, uint64_t ef,
                             std::optional<float> ep_distance = std::nullopt) const;
  // The insertion searches of levels `from` down to `lowest`, starting at
  // `at`; returns where the level below `lowest` would start.
  // upper_done, when set, is called before the search of level 0.
  HNSWIndex::InsertionStart insertion_levels(
      HNSWIndex::InsertionStart at, uint64_t from, uint64_t lowest,
      const std::function<void(uint64_t, ResultSet)>& per_level,
      const std::function<void()>& upper_done = {}) const;

 private:
  const float* row(uint64_t id) const { return base_ + id * dim_; }

  // Starts loading the row of id: its first cache lines. Four are enough to
  // set the processor's own prefetcher streaming the rest, which the kernel
  // reads in order; asking for more only fills the queue of outstanding
  // misses with lines not needed yet. Searches measured 2-5% faster with
  // 256 bytes than with 1 KiB, on rows of 128 floats and of 784 alike.
  static constexpr uint64_t kRowPrefetchBytes = 256;
  void prefetch_row(uint64_t id) const {
    const char* p = reinterpret_cast<const char*>(row(id));
    for (size_t i = 0; i < row_lines_; ++i) __builtin_prefetch(p + 64 * i);
  }

  // The link list of (node, level) as get_links gives it, read in place.
  std::span<const uint32_t> links(uint64_t node, uint64_t level) const {
    gate_.wait(node, level);
    if (level == 0 && node < count_) {
      const uint32_t* b = index_.level0_block(node);
      const uint32_t c = b[0];
      if (c > index_.config_.M0) links_len_exceeded(node, 0, index_.config_.M0);
      return std::span<const uint32_t>(b + 1, c);
    }
    // Above level 0 as HNSWIndex::get_links reads it, against the node
    // count taken at the start.
    if (node >= level_count_) node_out_of_range(node, level_count_);
    if (level > index_.levels_[node]) index_out_of_bounds();
    const uint32_t* b = index_.upper_block(node, level);
    const uint64_t c = b[0];
    if (c > index_.config_.M) links_len_exceeded(node, level, index_.config_.M);
    return std::span<const uint32_t>(b + 1, c);
  }

  bool deleted(uint64_t node) const { return read_flags_ && index_.deleted_[node]; }

  // Appends to need[0..*count) the unvisited, not yet remembered level-0
  // neighbours of the candidates likely expanded next, up to a whole pass
  // (need has room for kMaxPassRows). Never fatal: a node or counter out of
  // range is simply not looked at here, since the search itself may never
  // reach it.
  void look_ahead(const CandidateHeap& candidates, const SortedResult& result,
                  VisitedSet& visited, uint32_t* need, size_t* count) const {
    size_t k = *count;
    const size_t target = k <= kPassRows ? kPassRows : kMaxPassRows;
    CandidateHeap::Entry e;
    for (size_t h = 0; h < 3 && k < target && candidates.at(h, &e); ++h) {
      // One that would end the search is never expanded.
      if (result.full() && e.key >= result.farthest().key) continue;
      if (e.id >= count_) continue;
      // A list still being written is left to the expansion, which waits.
      if (!gate_.ready(e.id, 0)) continue;
      const uint32_t* b = index_.level0_block(e.id);
      const uint32_t c = b[0];
      if (c > index_.config_.M0) continue;
      const size_t from = k;
      visited.claim_all(b + 1, c, count_, need, &k, target);
      for (size_t j = from; j < k; ++j) prefetch_row(need[j]);
    }
    *count = k;
  }

  // Starts loading the first line of a checked node's level-0 list (its
  // count and first slots). A node that becomes a candidate is often
  // expanded soon after, and its list lies apart from its row, which the
  // distance has just read.
  void prefetch_list_head(uint32_t node) const {
    __builtin_prefetch(index_.level0_block(node));
  }

  // Starts loading what links(node, level) reads. Only a hint; ids are not
  // trusted here.
  void prefetch_links(uint32_t node, uint64_t level) const {
    if (node >= count_) return;
    if (level == 0) {
      const uint32_t* b = index_.level0_block(node);
      __builtin_prefetch(b);
      __builtin_prefetch(b + index_.config_.M0);
    } else {
      __builtin_prefetch(index_.levels_.data() + node);
      __builtin_prefetch(index_.upper_at_.data() + node);
    }
  }

  const HNSWIndex& index_;
  ListGate gate_;
  bool read_flags_;
  const float* q_;
  size_t n_;
  float nq_;
  const float* base_;
  uint64_t dim_;
  uint64_t count_;
  uint64_t level_count_;  // levels_.size() at the start
  size_t row_lines_;  // cache lines that prefetch_row asks for
};

uint64_t LayerSearch::greedy(uint64_t target, std::optional<float>* ep_distance) const {
  if (!index_.max_level_.has_value() || !index_.enter_point_.has_value()) {
    panic("The index is empty.");
  }
  uint64_t cur = *index_.enter_point_;
  if (*index_.max_level_ <= target) return cur;

  std::vector<float>& dists = thread_scratch().dists;
  // d stays distance(cur) from level to level: a distance is a pure function
  // of the row and the query, and every kernel gives the plain loop's bits.
  float d = distance(cur);
  for (uint64_t level = *index_.max_level_; level > target; --level) {
    while (true) {
      // The list taken here is the one scanned, even when cur moves.
      const std::span<const uint32_t> ls = links(cur, level);
      if (ls.empty()) break;
      for (uint32_t w : ls) check(w);
      if (dists.size() < ls.size()) dists.resize(ls.size());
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
  if (ep_distance != nullptr) *ep_distance = d;
  return cur;
}

const SortedResult& LayerSearch::search(uint64_t ep, uint64_t level, uint64_t ef,
                                        std::optional<float> ep_distance) const {
  SearchScratch& s = thread_scratch();
  SortedResult& result = s.result;
  result.reset(ef);
  if (ef == 0) return result;  // a result of capacity 0 can take nothing

  // Sized for what a search of this breadth usually reaches; it grows when
  // the search reaches more, and never starts beyond the node count.
  VisitedSet visited(static_cast<size_t>(count_),
                     static_cast<size_t>(std::min<uint64_t>(
                         std::min<uint64_t>(ef, 1u << 14) * 8, count_)));
  CandidateHeap& candidates = s.candidates;
  candidates.clear();
  check(ep);
  visited.visit(static_cast<uint32_t>(ep));
  {
    const float d = ep_distance.has_value() ? *ep_distance : distance(ep);
    const uint32_t key = order_key(d);
    if (!deleted(ep)) result.add(static_cast<uint32_t>(ep), key, d);
    candidates.push(static_cast<uint32_t>(ep), key);
  }

  // fresh: the neighbours visited now, in slot order; need: those of them
  // (and, looking ahead, others) whose distances are not known yet. Sized
  // once for the longest list of this level plus a look-ahead pass.
  const size_t room = static_cast<size_t>(index_.config_.slots_on(level)) + kMaxPassRows;
  if (s.fresh.size() < room) s.fresh.resize(room);
  if (s.need.size() < room) s.need.resize(room);
  if (s.dists.size() < room) s.dists.resize(room);
  uint32_t* const fresh = s.fresh.data();
  uint32_t* const need = s.need.data();
  float* const dists = s.dists.data();
  const bool ahead = level == 0 && visited.remembers();
  CandidateHeap::Entry c;
  while (candidates.pop(&c)) {
    if (result.full() && c.key >= result.farthest().key) break;

    std::span<const uint32_t> ls = links(c.id, level);
    // The next candidate's list is likely read next: start loading it.
    CandidateHeap::Entry next;
    if (candidates.at(0, &next)) prefetch_links(next.id, level);
    for (uint32_t n : ls) check(n);
    size_t fresh_count = 0, need_count = 0;
    visited.visit_all(ls.data(), ls.size(), fresh, &fresh_count, need, &need_count);
    for (size_t j = 0; j < need_count; ++j) prefetch_row(need[j]);
    if (fresh_count == 0) continue;
    if (need_count != 0) {
      if (ahead) look_ahead(candidates, result, visited, need, &need_count);
      distances(need, need_count, dists);
      if (visited.remembers()) {
        for (size_t j = 0; j < need_count; ++j) visited.remember(need[j], dists[j]);
      }
    }
    // Offered in slot order, exactly as a one-by-one scan would. Without
    // remembered distances, need is fresh and dists lines up with it.
    for (size_t j = 0; j < fresh_count; ++j) {
      const uint32_t n = fresh[j];
      const float d = visited.remembers() ? visited.distance(n) : dists[j];
      const uint32_t key = order_key(d);
      if (!deleted(n)) {
        result.add(n, key, d);
        // An offer that collided with an equal distance leaves the result
        // one below its capacity: set-aside pairs count again.
        if (!result.full() && candidates.has_deferred()) candidates.restore();
      }
      if (result.full() && key >= result.farthest().key) {
        candidates.defer(n, key);
      } else {
        candidates.push(n, key);
        if (level == 0) prefetch_list_head(n);
      }
    }
  }
  return result;
}

namespace {

// A search's result as a set of capacity ef: distinct keys in ascending
// order, at most ef of them, are already one.
ResultSet as_result_set(const SortedResult& sorted, uint64_t ef) {
  std::vector<CandidatePair> pairs;
  pairs.reserve(sorted.entries().size());
  for (const SortedResult::Entry& e : sorted.entries()) pairs.push_back({e.id, e.distance});
  return ResultSet::from_sorted(ef, std::move(pairs));
}

}  // namespace

uint64_t HNSWIndex::greedy_search_until_level(uint64_t target, std::span<const float> q,
                                              const ListGate& gate) const {
  return LayerSearch(*this, q, gate).greedy(target);
}

ResultSet HNSWIndex::search_on_level(uint64_t ep, uint64_t level, uint64_t ef,
                                     std::span<const float> q,
                                     const ListGate& gate) const {
  return as_result_set(LayerSearch(*this, q, gate).search(ep, level, ef), ef);
}

HNSWIndex::InsertionStart LayerSearch::insertion_levels(
    HNSWIndex::InsertionStart at, uint64_t from, uint64_t lowest,
    const std::function<void(uint64_t, ResultSet)>& per_level,
    const std::function<void()>& upper_done) const {
  const uint64_t ef = index_.config_.ef_construction;
  for (uint64_t l = from + 1; l-- > lowest;) {
    if (l == 0 && upper_done) upper_done();
    ResultSet rs = as_result_set(search(at.ep, l, ef, at.ep_distance), ef);
    // Empty only when every node reached is flagged deleted (a loaded file
    // can carry such flags): the node then stays unlinked on this level and
    // the next level starts from the same node, rather than failing.
    if (!rs.empty()) {
      at.ep = rs.nearest().index;
      at.ep_distance = rs.nearest().distance;
    }
    per_level(l, std::move(rs));
  }
  return at;
}

HNSWIndex::InsertionStart HNSWIndex::insertion_searches(
    std::span<const float> v, uint64_t level, const ListGate& gate,
    const std::function<void(uint64_t, ResultSet)>& per_level, uint64_t lowest,
    const InsertionHooks& hooks) const {
  const LayerSearch search(*this, v, gate);
  const uint64_t top = *max_level_;
  if (hooks.begun) hooks.begun();
  // A distance depends only on the row and the query: the one the descent
  // or the level above found for the start node is the one a search of it
  // would compute.
  InsertionStart at{*enter_point_, std::nullopt};
  if (level < top) at.ep = search.greedy(level, &at.ep_distance);
  return search.insertion_levels(at, std::min(level, top), lowest, per_level, hooks.upper_done);
}

void HNSWIndex::resume_insertion_searches(
    std::span<const float> v, uint64_t level, InsertionStart start, const ListGate& gate,
    const std::function<void(uint64_t, ResultSet)>& per_level) const {
  LayerSearch(*this, v, gate).insertion_levels(start, level, 0, per_level);
}

KnnResult HNSWIndex::knn_with_ef(std::span<const float> q, uint64_t k, uint64_t ef) const {
  KnnResult out;
  if (vec_set_.len() == 0) return out;
  const uint64_t e = std::max(k, ef);
  // A candidate list of size 0 can hold nothing: nothing to search for.
  if (e == 0) return out;
  const LayerSearch search(*this, q);
  std::optional<float> ep_distance;
  const uint64_t ep = search.greedy(0, &ep_distance);
  const SortedResult& result = search.search(ep, 0, e, ep_distance);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(k, result.entries().size()));
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    out.emplace_back(result.entries()[i].id, result.entries()[i].distance);
  }
  return out;
}

}  // namespace tarnvale
