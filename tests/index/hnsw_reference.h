// Today's index, kept verbatim as the reference of the differential tests:
// insertion, search and the encoding as they stood before the flat storage,
// the search scratch and the streamed decoding. Distances go through the
// plain-loop kernel. Nothing here may change with the code it checks.
#ifndef TARNVALE_TESTS_INDEX_HNSW_REFERENCE_H_
#define TARNVALE_TESTS_INDEX_HNSW_REFERENCE_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/binary_io.h"
#include "common/grow.h"
#include "common/panic.h"
#include "distance/distance.h"
#include "distance/dot_kernels.h"
#include "index_algorithm/hnsw_limits.h"
#include "rng/chacha_rng.h"
#include "vec_set/vec_set.h"

namespace tarnvale::reference {

// ---- candidate sets (declarations)
// Candidate sets of the graph search and the neighbour selection.



class HNSWIndex;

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
  std::vector<CandidatePair> heuristic(uint64_t limit, const HNSWIndex& index) &&;

 private:
  uint64_t k_;
  std::vector<CandidatePair> set_;
};



// ---- the index (declarations)
// The hierarchical navigable small-world graph over the rows of one table.





// Build parameters handed to HNSWIndex::create.
struct HNSWConfig {
  uint64_t capacity;
  uint64_t ef_construction;
  uint64_t M;
};

// The settings of one index, fixed at creation and stored with it.
struct HNSWInnerConfig {
  uint64_t dim;
  DistanceAlgorithm dist;
  uint64_t capacity;            // stored, never read again
  uint64_t M;                   // slots per node on levels >= 1
  uint64_t M0;                  // slots per node on level 0, 2*M
  uint64_t ef_construction;     // candidate list of insertion searches
  uint64_t ef_search;           // default candidate list of queries
  float ml;                     // level factor 1 / ln M
  uint64_t parallel_threshold;  // rows needed before a chunk goes parallel
  uint64_t inner_batch_size;    // batch chunk size = worker count

  // Link slots per node on `level`: M0 on level 0, M above.
  uint64_t slots_on(uint64_t level) const { return level == 0 ? M0 : M; }

  void serialize(BinaryWriter& w) const;
  static HNSWInnerConfig deserialize(BinaryReader& r);
};

// (row id, distance) pairs of a query, nearest first.
using KnnResult = std::vector<std::pair<uint64_t, float>>;

// The index holds no lock: any number of readers may run at once while
// nothing changes it; every change needs exclusive access (held by callers).
//
// Invariants (the decoder refuses files that break them):
//  - vec_set.len(), upper_links, links_len, levels, deleted and norm_cache all
//    have one entry per node; level0_links holds nodes*M0 slots.
//  - upper_links[i] holds M*levels[i] slots; links_len[i] holds levels[i]+1
//    counters, counter 0 <= M0 and the others <= M.
//  - max_level and enter_point are both absent (no node) or both present,
//    with levels[enter_point] == max_level == max(levels).
//  - norm_cache[i] is the norm of row i under config.dist.
//  - at most 2^32 nodes, since slots hold 32-bit ids.
class HNSWIndex {
 public:
  // An empty index. Writes the M warning line when p.M > 10000.
  static HNSWIndex create(uint64_t dim, DistanceAlgorithm dist, const HNSWConfig& p);

  // Inserts one vector, returns its row id.
  uint64_t add(std::span<const float> v, RandomSource& rng);

  // Up to k pairs, nearest first, from a search with a candidate list of
  // max(k, ef).
  KnnResult knn_with_ef(std::span<const float> q, uint64_t k, uint64_t ef) const;

  uint64_t random_level(RandomSource& g) const;
  uint64_t push_init(std::span<const float> v, uint64_t level);
  // Room in every per-node array for `extra` more nodes.
  void reserve_nodes(uint64_t extra);
  uint64_t get_links_len_checked(uint64_t node, uint64_t level) const;
  std::span<const uint32_t> get_links(uint64_t node, uint64_t level) const;
  std::span<uint32_t> get_links_mut(uint64_t node, uint64_t level);
  void put_links(uint64_t node, uint64_t level, std::span<const uint32_t> ids);
  float dist_with_cache(uint64_t id, std::span<const float> v, float nv) const;
  // Distance between stored nodes a and b.
  float node_distance(uint64_t a, uint64_t b) const;
  // node_distance(as[j], b) into out[j] for every j, several at a time.
  void node_distances_to(uint64_t b, std::span<const uint64_t> as, float* out) const;

  uint64_t greedy_search_until_level(uint64_t target, std::span<const float> q) const;
  ResultSet search_on_level(uint64_t ep, uint64_t level, uint64_t ef,
                            std::span<const float> q) const;
  void connect_new_links(uint64_t q, uint64_t level, ResultSet rs);

  uint64_t len() const { return vec_set.len(); }

  // Binary encoding; failures throw EncodingError.
  void serialize(BinaryWriter& w) const;
  static HNSWIndex deserialize(BinaryReader& r);
  void rebuild_norm_cache();

  // Fields, in their stored order (norm_cache is not stored).
  HNSWInnerConfig config;
  VecSet vec_set;
  std::vector<uint32_t> level0_links;
  std::vector<std::vector<uint32_t>> upper_links;
  std::vector<std::vector<uint64_t>> links_len;
  std::vector<uint64_t> levels;
  std::vector<bool> deleted;
  uint64_t num_deleted = 0;
  std::optional<uint64_t> max_level;
  std::optional<uint64_t> enter_point;
  std::vector<float> norm_cache;
};




// ---- the searches that place a new node
// The searches that place a new node, shared by one-at-a-time and batch
// insertion.




// For a node of `level` with vector v: a greedy descent to that level, then a
// search of ef_construction candidates on every level from
// min(level, max_level) down to 0, each starting from the nearest node found
// on the level above. Calls per_level(l, result) for each level in that order.
// The index must have an entry point.
template <typename PerLevel>
inline void search_insertion_levels(const HNSWIndex& index, std::span<const float> v, uint64_t level,
                             PerLevel&& per_level) {
  const uint64_t top = *index.max_level;
  uint64_t ep = level < top ? index.greedy_search_until_level(level, v) : *index.enter_point;
  for (uint64_t l = std::min(level, top) + 1; l-- > 0;) {
    ResultSet rs = index.search_on_level(ep, l, index.config.ef_construction, v);
    // Empty only when every node reached is flagged deleted (a loaded file
    // can carry such flags): the node then stays unlinked on this level and
    // the next level starts from the same node, rather than failing.
    if (!rs.empty()) ep = rs.nearest().index;
    per_level(l, std::move(rs));
  }
}



// ---- candidate sets




namespace detail {

// Inserts p at its place unless a pair of the same distance is present
// (which keeps its id), as an ordered set would.
inline void insert_sorted(std::vector<CandidatePair>& set, const CandidatePair& p) {
  auto pos = std::lower_bound(set.begin(), set.end(), p, CandidateLess());
  if (pos != set.end() && !CandidateLess()(p, *pos)) return;  // equal distance
  set.insert(pos, p);
}

}  // namespace detail
using namespace detail;

inline ResultSet ResultSet::from_sorted(uint64_t k, std::vector<CandidatePair> sorted) {
  ResultSet rs(k);
  rs.set_ = std::move(sorted);
  return rs;
}

inline void ResultSet::add(uint64_t id, float distance) {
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

inline std::vector<CandidatePair> ResultSet::heuristic(uint64_t limit, const HNSWIndex& index) && {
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
          index.node_distances_to(out[j].index,
                                  std::span<const uint64_t>(ids.data() + w, width - w),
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


// ---- the index




namespace detail {

[[noreturn]] inline __attribute__((noinline, cold)) void node_out_of_range(uint64_t node,
                                                                    uint64_t count) {
  panic("Node " + std::to_string(node) + " out of range of " + std::to_string(count) +
        " nodes.");
}

[[noreturn]] inline __attribute__((noinline, cold)) void links_len_exceeded(uint64_t node,
                                                                     uint64_t level,
                                                                     uint64_t limit) {
  panic("links_len[" + std::to_string(node) + "][" + std::to_string(level) + "] exceeds limit " +
        std::to_string(limit) + ".");
}

[[noreturn]] inline __attribute__((noinline, cold)) void index_out_of_bounds() {
  panic("Index out of bounds.");
}

// A key under which distances order exactly as CandidateLess orders them:
// -0.0 and +0.0 share a key, every NaN gets the largest key, and the other
// floats keep their numeric order. Equal keys mean equal pairs.
inline uint32_t order_key(float d) {
  if (std::isnan(d)) return 0xFFFFFFFFu;
  if (d == 0.0f) d = 0.0f;  // folds -0.0 into +0.0
  uint32_t b = std::bit_cast<uint32_t>(d);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Ids of the nodes reached by one search. Open addressing with linear
// probing over 32-bit slots, sized to what the search reaches (kept at most
// half full). Ids are below 2^32; the one id equal to the empty-slot marker
// is tracked by a flag of its own.
class VisitedHashSet {
 public:
  explicit VisitedHashSet(size_t expected) {
    size_t cap = 1024;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }

  // Adds id; true when it was not there before.
  bool insert(uint32_t id) {
    if (id == kEmpty) {
      bool fresh = !has_marker_id_;
      has_marker_id_ = true;
      return fresh;
    }
    size_t i = hash(id) & mask_;
    while (true) {
      const uint32_t s = slots_[i];
      if (s == id) return false;
      if (s == kEmpty) break;
      i = (i + 1) & mask_;
    }
    slots_[i] = id;
    if (++size_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  static size_t hash(uint32_t id) {
    return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 32);
  }

  void grow() {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, kEmpty);
    mask_ = slots_.size() - 1;
    for (uint32_t s : old) {
      if (s == kEmpty) continue;
      size_t i = hash(s) & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  bool has_marker_id_ = false;
};

// The thread's reusable visited marks: one tag per node, a node being visited
// by the current search when its tag equals the search's epoch. Starting a
// search is one increment, not a clearing. Per-thread scratch only: each
// search on this thread runs to its end (or throws) before the next begins.
struct VisitedTags {
  std::vector<uint32_t> tags;
  uint32_t epoch = 0;
  uint64_t searches = 0;
};

inline thread_local VisitedTags t_visited_tags;

// A thread's first searches allocate tags (zero-filled, once) only for
// indexes up to this many nodes, since a short-lived worker thread would pay
// for the whole array; a thread that keeps searching earns them for larger
// indexes up to the second limit. Beyond that a hash set sized to the search
// is used, whose memory follows what the search reaches.
constexpr size_t kFreshTagLimit = size_t{1} << 18;
constexpr uint64_t kSearchesBeforeLargeTags = 64;
constexpr size_t kMaxTagNodes = size_t{1} << 24;

// The nodes reached by one search. Every id must be checked against the node
// count before it is inserted.
class VisitedSet {
 public:
  VisitedSet(size_t node_count, size_t expected) {
    VisitedTags& t = t_visited_tags;
    ++t.searches;
    if (t.tags.size() < node_count) {
      const bool may_allocate =
          node_count <= kFreshTagLimit ||
          (t.searches > kSearchesBeforeLargeTags && node_count <= kMaxTagNodes);
      if (may_allocate) {
        // Geometric growth: an index being built grows one node at a time.
        // Growth for a small index stops at the fresh limit.
        size_t size = std::max<size_t>({node_count, t.tags.size() * 2, 1024});
        if (node_count <= kFreshTagLimit) size = std::min(size, kFreshTagLimit);
        t.tags.assign(size, 0);
        t.epoch = 0;
      }
    }
    if (t.tags.size() >= node_count) {
      if (++t.epoch == 0) {  // wrapped: old tags could match again
        std::fill(t.tags.begin(), t.tags.end(), 0);
        t.epoch = 1;
      }
      tags_ = t.tags.data();
      epoch_ = t.epoch;
    } else {
      hashed_.emplace(expected);
    }
  }

  // Adds id; true when it was not there before.
  bool insert(uint32_t id) {
    if (tags_ != nullptr) {
      if (tags_[id] == epoch_) return false;
      tags_[id] = epoch_;
      return true;
    }
    return hashed_->insert(id);
  }

 private:
  uint32_t* tags_ = nullptr;
  uint32_t epoch_ = 0;
  std::optional<VisitedHashSet> hashed_;
};

// The candidates still to be expanded: a min-heap standing in for an ordered
// set of CandidatePair. The set would drop a pair whose distance equals that
// of a pair it still holds; the heap keeps such pairs instead and discards
// them when they surface. All pairs of one key surface together, and the one
// inserted first (the one the set would have kept) comes out first, so the
// pairs expanded are exactly those the set would have yielded.
class CandidateHeap {
 public:
  struct Entry {
    uint32_t key;
    uint32_t id;
    uint64_t seq;
  };

  void push(uint32_t id, uint32_t key) {
    heap_.push_back(Entry{key, id, seq_++});
    std::push_heap(heap_.begin(), heap_.end(), After);
  }

  // Sets a pair aside instead of pushing it. The search calls this for pairs
  // no nearer than the farthest pair of a full result: while the result stays
  // full its farthest pair only comes nearer, so such a pair could only ever
  // surface to end the search, which the heap's own pairs (or its emptiness)
  // end just the same. Should the result drop below its capacity, restore()
  // puts every set-aside pair back, with its original insertion order.
  void defer(uint32_t id, uint32_t key) { deferred_.push_back(Entry{key, id, seq_++}); }

  void restore() {
    for (const Entry& e : deferred_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), After);
    }
    deferred_.clear();
  }

  bool has_deferred() const { return !deferred_.empty(); }

  // The entry that pop() would return next, or nullptr.
  const Entry* peek() const { return heap_.empty() ? nullptr : &heap_.front(); }

  // Removes the nearest pair into *e, dropping the later pairs of its key.
  bool pop(Entry* e) {
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), After);
    *e = heap_.back();
    heap_.pop_back();
    while (!heap_.empty() && heap_.front().key == e->key) {
      std::pop_heap(heap_.begin(), heap_.end(), After);
      heap_.pop_back();
    }
    return true;
  }

 private:
  // std heap functions build a max-heap; "After" makes it a min-heap on
  // (key, insertion order).
  static bool After(const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.seq > b.seq;
  }

  std::vector<Entry> heap_;
  std::vector<Entry> deferred_;
  uint64_t seq_ = 0;
};

// The bounded result of a search: the pairs ResultSet would hold, kept in a
// sorted array (capacities are small, and a full result rejects most offers
// with one comparison).
class SortedResult {
 public:
  struct Entry {
    uint32_t key;
    uint32_t id;
    float distance;
  };

  explicit SortedResult(uint64_t k) : k_(k) {
    entries_.reserve(static_cast<size_t>(std::min<uint64_t>(k, 1u << 16)));
  }

  void add(uint32_t id, uint32_t key, float distance) {
    if (entries_.size() >= k_) {
      if (entries_.empty()) return;  // capacity 0
      if (!(key < entries_.back().key)) return;
      entries_.pop_back();
    }
    auto pos = std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& e, uint32_t k) { return e.key < k; });
    if (pos != entries_.end() && pos->key == key) return;  // one pair per distance
    entries_.insert(pos, Entry{key, id, distance});
  }

  bool full() const { return entries_.size() >= k_; }
  bool empty() const { return entries_.empty(); }
  const Entry& farthest() const { return entries_.back(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  uint64_t k_;
  std::vector<Entry> entries_;
};

}  // namespace detail
using namespace detail;

// ---------------------------------------------------------------------------
// Creation, level draw, node append

inline HNSWIndex HNSWIndex::create(uint64_t dim, DistanceAlgorithm dist, const HNSWConfig& p) {
  if (p.M > kMaxM) write_stderr("M parameter exceeds 10_000 may lead to adverse effects.\n");
  uint64_t m = std::clamp(p.M, kMinM, kMaxM);

  HNSWIndex index;
  HNSWInnerConfig& c = index.config;
  c.dim = dim;
  c.dist = dist;
  c.capacity = p.capacity;
  c.M = m;
  c.M0 = 2 * m;
  c.ef_construction = std::max(p.ef_construction, m);
  c.ef_search = 150;
  c.ml = 1.0f / logf(static_cast<float>(m));
  c.parallel_threshold = 1000;
  c.inner_batch_size = 8;

  index.vec_set = VecSet(dim);
  index.reserve_nodes(p.capacity);
  return index;
}

inline uint64_t HNSWIndex::random_level(RandomSource& g) const {
  while (true) {
    uint32_t w = g.next_u32();
    float r = std::bit_cast<float>(0x3F800000u | (w >> 9)) - 1.0f;
    // r = 0 (a word below 512) would give an infinite level: draw again from
    // the same generator.
    if (r == 0.0f) continue;
    float x = floorf(-logf(r) * config.ml);
    return static_cast<uint64_t>(x);
  }
}

inline uint64_t HNSWIndex::push_init(std::span<const float> v, uint64_t level) {
  const uint64_t id = vec_set.len();
  // Refused before anything changes: slots could not name this node.
  if (id >= kMaxNodes) panic("The index cannot hold more than 2^32 rows.");
  vec_set.push(v);  // fatal on a wrong length, before anything changes
  level0_links.resize(level0_links.size() + config.M0, 0);
  upper_links.emplace_back(config.M * level, 0);
  links_len.emplace_back(level + 1, 0);
  levels.push_back(level);
  deleted.push_back(false);
  norm_cache.push_back(norm_of(config.dist, v));
  return id;
}

inline void HNSWIndex::reserve_nodes(uint64_t extra) {
  vec_set.reserve_rows(extra);
  reserve_more(level0_links, extra * config.M0);
  reserve_more(upper_links, extra);
  reserve_more(links_len, extra);
  reserve_more(levels, extra);
  reserve_more(deleted, extra);
  reserve_more(norm_cache, extra);
}

// ---------------------------------------------------------------------------
// Link slots

namespace detail {

// Fatal unless `node` exists and has a counter for `level`.
inline void check_node_level(const HNSWIndex& index, uint64_t node, uint64_t level) {
  if (node >= index.levels.size() || node >= index.links_len.size()) {
    node_out_of_range(node, index.levels.size());
  }
  if (level > index.levels[node] || level >= index.links_len[node].size()) index_out_of_bounds();
}

}  // namespace detail
using namespace detail;

inline uint64_t HNSWIndex::get_links_len_checked(uint64_t node, uint64_t level) const {
  check_node_level(*this, node, level);
  const uint64_t c = links_len[node][level];
  const uint64_t limit = config.slots_on(level);
  if (c > limit) links_len_exceeded(node, level, limit);
  return c;
}

inline std::span<const uint32_t> HNSWIndex::get_links(uint64_t node, uint64_t level) const {
  const uint64_t c = get_links_len_checked(node, level);
  if (level == 0) {
    const uint64_t start = node * config.M0;
    if (start + c > level0_links.size()) node_out_of_range(node, level0_links.size() / config.M0);
    return std::span<const uint32_t>(level0_links.data() + start, c);
  }
  const std::vector<uint32_t>& up = upper_links[node];
  const uint64_t start = (level - 1) * config.M;
  if (start + c > up.size()) index_out_of_bounds();
  return std::span<const uint32_t>(up.data() + start, c);
}

inline std::span<uint32_t> HNSWIndex::get_links_mut(uint64_t node, uint64_t level) {
  std::span<const uint32_t> s = std::as_const(*this).get_links(node, level);
  return std::span<uint32_t>(const_cast<uint32_t*>(s.data()), s.size());
}

inline void HNSWIndex::put_links(uint64_t node, uint64_t level, std::span<const uint32_t> ids) {
  check_node_level(*this, node, level);
  links_len[node][level] = ids.size();
  std::span<uint32_t> slots = get_links_mut(node, level);
  std::copy(ids.begin(), ids.end(), slots.begin());
}

// ---------------------------------------------------------------------------
// Distances

namespace detail {

// Distances from the query q (its first n elements, norm nq) to the rows of
// ids[0..count), into out: several dot products at a time, each bit-identical
// to the one-row form. Every id must be checked already.
template <typename Id>
inline void batched_distances(const HNSWIndex& index, const float* q, size_t n, float nq,
                       const Id* ids, size_t count, float* out) {
  const float* base = index.vec_set.data().data();
  const uint64_t dim = index.config.dim;
  const float* rows[64];
  float dots[64];
  for (size_t done = 0; done < count;) {
    const size_t chunk = std::min<size_t>(count - done, 64);
    for (size_t j = 0; j < chunk; ++j) rows[j] = base + ids[done + j] * dim;
    dot_product_many_with(DotKernel::kScalar, q, n, rows, chunk, dots);
    for (size_t j = 0; j < chunk; ++j) {
      out[done + j] =
          distance_from_norms(index.config.dist, index.norm_cache[ids[done + j]], nq, dots[j]);
    }
    done += chunk;
  }
}

}  // namespace detail
using namespace detail;

inline float HNSWIndex::dist_with_cache(uint64_t id, std::span<const float> v, float nv) const {
  if (id >= norm_cache.size()) node_out_of_range(id, norm_cache.size());
  std::span<const float> row = vec_set[id];  // fatal beyond the stored rows
  return distance_from_norms(config.dist, norm_cache[id], nv, dot_product(row, v));
}

inline float HNSWIndex::node_distance(uint64_t a, uint64_t b) const {
  if (b >= norm_cache.size()) node_out_of_range(b, norm_cache.size());
  return dist_with_cache(a, vec_set[b], norm_cache[b]);
}

inline void HNSWIndex::node_distances_to(uint64_t b, std::span<const uint64_t> as, float* out) const {
  if (b >= norm_cache.size()) node_out_of_range(b, norm_cache.size());
  // Row b serves as the query: each product is row a's element times row b's,
  // in index order, exactly as dist_with_cache(a, row b, norm b) forms it.
  const std::span<const float> rb = vec_set[b];
  for (uint64_t a : as) {
    if (a >= norm_cache.size()) node_out_of_range(a, norm_cache.size());
    (void)vec_set[a];  // fatal beyond the stored rows
  }
  batched_distances(*this, rb.data(), rb.size(), norm_cache[b], as.data(), as.size(), out);
}

// ---------------------------------------------------------------------------
// Search

namespace detail {

// What every distance of one search call needs: the query, its norm, and the
// rows. Node ids read from link slots are checked against the node count,
// since only a consistent index guarantees them.
class QueryContext {
 public:
  QueryContext(const HNSWIndex& index, std::span<const float> q)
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

  const float* row(uint64_t id) const { return base_ + id * dim_; }
  uint64_t count() const { return count_; }

  float distance(uint64_t id) const {
    check(id);
    const float dot = dot_product(std::span<const float>(row(id), dim_), std::span<const float>(q_, n_));
    return distance_from_norms(index_.config.dist, index_.norm_cache[id], nq_, dot);
  }

  // Distances of ids[0..count) into out; every id must be checked already.
  void distances(const uint32_t* ids, size_t count, float* out) const {
    batched_distances(index_, q_, n_, nq_, ids, count, out);
  }

  void prefetch(uint64_t id) const {
    const char* p = reinterpret_cast<const char*>(row(id));
    const size_t bytes = dim_ * sizeof(float);
    for (size_t off = 0; off < bytes && off < 1024; off += 64) __builtin_prefetch(p + off);
  }

 private:
  const HNSWIndex& index_;
  const float* q_;
  size_t n_;
  float nq_;
  const float* base_;
  uint64_t dim_;
  uint64_t count_;
};

}  // namespace detail
using namespace detail;

inline uint64_t HNSWIndex::greedy_search_until_level(uint64_t target, std::span<const float> q) const {
  QueryContext ctx(*this, q);
  if (!max_level.has_value() || !enter_point.has_value()) panic("The index is empty.");
  uint64_t cur = *enter_point;
  if (*max_level <= target) return cur;

  std::vector<float> dists;
  for (uint64_t level = *max_level; level > target; --level) {
    float d = ctx.distance(cur);
    while (true) {
      // The list taken here is the one scanned, even when cur moves.
      const std::span<const uint32_t> links = get_links(cur, level);
      if (links.empty()) break;
      for (uint32_t w : links) ctx.check(w);
      dists.resize(links.size());
      ctx.distances(links.data(), links.size(), dists.data());
      bool moved = false;
      for (size_t j = 0; j < links.size(); ++j) {
        // Strictly nearer only: ties keep the earlier node, NaN never wins.
        if (d > dists[j]) {
          cur = links[j];
          d = dists[j];
          moved = true;
        }
      }
      if (!moved) break;
    }
  }
  return cur;
}

namespace detail {

// Starts loading what get_links(node, level) reads: the node's top level,
// its counters and its slots. Only a hint; ids are not trusted here.
inline void prefetch_links(const HNSWIndex& index, uint32_t node, uint64_t level) {
  if (node >= index.links_len.size() || node >= index.levels.size()) return;
  __builtin_prefetch(index.levels.data() + node);
  __builtin_prefetch(index.links_len[node].data());
  if (level == 0) {
    const uint64_t at = uint64_t{node} * index.config.M0;
    if (at < index.level0_links.size()) {
      const uint32_t* p = index.level0_links.data() + at;
      __builtin_prefetch(p);
      __builtin_prefetch(p + index.config.M0 - 1);
    }
  } else if (node < index.upper_links.size()) {
    __builtin_prefetch(index.upper_links[node].data() + (level - 1) * index.config.M);
  }
}

// The one-level search, returning its result as a sorted array.
inline SortedResult search_layer(const HNSWIndex& index, uint64_t ep, uint64_t level, uint64_t ef,
                          std::span<const float> q) {
  QueryContext ctx(index, q);
  SortedResult result(ef);
  if (ef == 0) return result;  // a result of capacity 0 can take nothing

  // Sized for what a search of this breadth usually reaches; it grows when
  // the search reaches more, and never starts beyond the node count.
  VisitedSet visited(static_cast<size_t>(ctx.count()),
                     static_cast<size_t>(std::min<uint64_t>(
                         std::min<uint64_t>(ef, 1u << 14) * 8, index.len())));
  CandidateHeap candidates;
  ctx.check(ep);
  visited.insert(static_cast<uint32_t>(ep));
  {
    const float d = ctx.distance(ep);
    const uint32_t key = order_key(d);
    if (!index.deleted[ep]) result.add(static_cast<uint32_t>(ep), key, d);
    candidates.push(static_cast<uint32_t>(ep), key);
  }

  std::vector<uint32_t> fresh;
  std::vector<float> dists;
  CandidateHeap::Entry c;
  while (candidates.pop(&c)) {
    if (result.full() && c.key >= result.farthest().key) break;

    std::span<const uint32_t> links = index.get_links(c.id, level);
    // The next candidate's list is likely read next: start loading it.
    if (const CandidateHeap::Entry* next = candidates.peek(); next != nullptr) {
      prefetch_links(index, next->id, level);
    }
    fresh.clear();
    for (uint32_t n : links) {
      ctx.check(n);
      if (!visited.insert(n)) continue;
      ctx.prefetch(n);
      fresh.push_back(n);
    }
    if (fresh.empty()) continue;
    dists.resize(fresh.size());
    ctx.distances(fresh.data(), fresh.size(), dists.data());
    // Offered in slot order, exactly as a one-by-one scan would.
    for (size_t j = 0; j < fresh.size(); ++j) {
      const uint32_t n = fresh[j];
      const uint32_t key = order_key(dists[j]);
      if (!index.deleted[n]) {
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
        prefetch_links(index, n, level);
      }
    }
  }
  return result;
}

}  // namespace detail
using namespace detail;

inline ResultSet HNSWIndex::search_on_level(uint64_t ep, uint64_t level, uint64_t ef,
                                     std::span<const float> q) const {
  SortedResult sorted = search_layer(*this, ep, level, ef, q);
  // Distinct keys in ascending order, at most ef of them: already a set.
  std::vector<CandidatePair> pairs;
  pairs.reserve(sorted.entries().size());
  for (const SortedResult::Entry& e : sorted.entries()) pairs.push_back({e.id, e.distance});
  return ResultSet::from_sorted(ef, std::move(pairs));
}

inline KnnResult HNSWIndex::knn_with_ef(std::span<const float> q, uint64_t k, uint64_t ef) const {
  KnnResult out;
  if (vec_set.len() == 0) return out;
  const uint64_t e = std::max(k, ef);
  // A candidate list of size 0 can hold nothing: nothing to search for.
  if (e == 0) return out;
  const uint64_t ep = greedy_search_until_level(0, q);
  SortedResult result = search_layer(*this, ep, 0, e, q);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(k, result.entries().size()));
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    out.emplace_back(result.entries()[i].id, result.entries()[i].distance);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Insertion

inline uint64_t HNSWIndex::add(std::span<const float> v, RandomSource& rng) {
  const uint64_t level = random_level(rng);
  const uint64_t id = push_init(v, level);
  const bool has_entry = max_level.has_value() && enter_point.has_value();
  if (has_entry) {
    search_insertion_levels(*this, v, level, [this, id](uint64_t l, ResultSet rs) {
      connect_new_links(id, l, std::move(rs));
    });
  }
  // The first node, or one above every other, becomes the entry point.
  if (!has_entry || level > *max_level) {
    max_level = level;
    enter_point = id;
  }
  return id;
}

inline void HNSWIndex::connect_new_links(uint64_t q, uint64_t level, ResultSet rs) {
  if (get_links_len_checked(q, level) != 0) panic("Links are not empty.");
  const std::vector<CandidatePair> sel = std::move(rs).heuristic(config.M, *this);

  const uint64_t limit = config.slots_on(level);
  std::vector<uint32_t> ids;
  ids.reserve(limit);
  // Makes the chosen pairs node's whole link list on this level.
  auto put_chosen = [&](uint64_t node, const std::vector<CandidatePair>& chosen) {
    ids.clear();
    for (const CandidatePair& p : chosen) ids.push_back(static_cast<uint32_t>(p.index));
    put_links(node, level, ids);
  };
  put_chosen(q, sel);

  std::vector<uint64_t> others;
  std::vector<float> dists;
  for (const CandidatePair& p : sel) {
    const uint64_t o = p.index;
    const uint64_t c = get_links_len_checked(o, level);
    if (c < limit) {
      // Room left: one counter increment and one slot write.
      links_len[o][level] = c + 1;
      get_links_mut(o, level)[c] = static_cast<uint32_t>(q);
      continue;
    }
    // Full: re-select o's neighbours from q (offered first) and its old list.
    // Distances to o of q and of o's old neighbours, computed together.
    std::span<const uint32_t> old_links = get_links(o, level);
    others.assign(1, q);
    others.insert(others.end(), old_links.begin(), old_links.end());
    dists.resize(others.size());
    node_distances_to(o, others, dists.data());
    ResultSet rs2(limit + 1);
    for (size_t j = 0; j < others.size(); ++j) rs2.add(others[j], dists[j]);
    put_chosen(o, std::move(rs2).heuristic(limit, *this));
  }
}


// ---- the encoding
// The binary encoding of an index: its settings, its rows and its graph, in
// field order, streamed through the caller's writer or reader.
//
// The reader refuses every file whose content later operations could not use
// safely: after a successful decode (and the norm rebuild) no search or
// insertion can reach outside an array, find no entry point, allocate without
// bound or stop with a fatal error because of what the file held. Files that
// this system writes always pass.




namespace detail {


[[noreturn]] inline void refuse(const std::string& what) { throw EncodingError("invalid index: " + what); }

inline std::string str(uint64_t v) { return std::to_string(v); }

// A sequence of 4-byte little-endian values (u32 ids or f32 bit patterns).
template <typename T>
inline void put_seq32(BinaryWriter& w, const std::vector<T>& v) {
  static_assert(sizeof(T) == 4);
  w.put_u64(v.size());
  if constexpr (std::endian::native == std::endian::little) {
    w.put_bytes(v.data(), v.size() * 4);
  } else {
    for (const T& x : v) {
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      w.put_u32(bits);
    }
  }
}

template <typename T>
inline std::vector<T> get_seq32(BinaryReader& r) {
  static_assert(sizeof(T) == 4);
  const uint64_t count = r.get_u64();
  std::vector<T> out;
  out.reserve(BinaryReader::reserve_hint(count, 4));
  uint64_t left = count;
  while (left > 0) {
    // The vector grows only as data arrives, never far ahead of it.
    const size_t piece = BinaryReader::reserve_hint(left, 4);
    const size_t old = out.size();
    out.resize(old + piece);
    if constexpr (std::endian::native == std::endian::little) {
      r.get_bytes(out.data() + old, piece * 4);
    } else {
      for (size_t i = 0; i < piece; ++i) {
        uint32_t bits = r.get_u32();
        std::memcpy(&out[old + i], &bits, 4);
      }
    }
    left -= piece;
  }
  return out;
}

// A counted sequence whose elements put_one() writes one at a time.
template <typename T, typename PutOne>
inline void put_seq(BinaryWriter& w, const std::vector<T>& v, PutOne put_one) {
  w.put_u64(v.size());
  for (const auto& x : v) put_one(x);
}

inline void put_seq_u64(BinaryWriter& w, const std::vector<uint64_t>& v) {
  put_seq(w, v, [&w](uint64_t x) { w.put_u64(x); });
}

// A counted sequence whose elements get_one() reads one at a time.
template <typename T, typename GetOne>
inline std::vector<T> get_seq(BinaryReader& r, GetOne get_one) {
  const uint64_t count = r.get_u64();
  std::vector<T> out;
  out.reserve(BinaryReader::reserve_hint(count, sizeof(T)));
  for (uint64_t i = 0; i < count; ++i) out.push_back(get_one());
  return out;
}

inline std::vector<uint64_t> get_seq_u64(BinaryReader& r) {
  return get_seq<uint64_t>(r, [&r] { return r.get_u64(); });
}

// The settings that later operations depend on. Creation never produces
// anything refused here (M is kept within [2, 10000]).
inline void validate_config(const HNSWInnerConfig& c) {
  if (c.dim == 0) refuse("dimension 0");
  if (c.M == 0) refuse("M 0");
  if (c.M > kMaxM) refuse("M " + str(c.M) + " above " + str(kMaxM));
  if (c.M0 != 2 * c.M) refuse("M0 " + str(c.M0) + " is not twice M " + str(c.M));
  // Every insertion search needs room for at least one candidate.
  if (c.ef_construction == 0) refuse("ef_construction 0");
  if (c.inner_batch_size == 0) refuse("inner_batch_size 0");
  // The level factor bounds every level that a draw can give. 1 / ln kMinM is
  // the factor of the smallest M that creation allows; anything larger, NaN
  // or negative could draw levels whose slots cannot be allocated.
  const float max_ml = 1.0f / logf(static_cast<float>(kMinM));
  if (!(c.ml >= 0.0f && c.ml <= max_ml)) {
    refuse("level factor " + std::to_string(c.ml) + " outside [0, 1/ln 2]");
  }
}

}  // namespace detail
using namespace detail;

// ---------------------------------------------------------------- config

inline void HNSWInnerConfig::serialize(BinaryWriter& w) const {
  w.put_u64(dim);
  w.put_u32(static_cast<uint32_t>(dist));
  w.put_u64(capacity);
  w.put_u64(M);
  w.put_u64(M0);
  w.put_u64(ef_construction);
  w.put_u64(ef_search);
  w.put_f32(ml);
  w.put_u64(parallel_threshold);
  w.put_u64(inner_batch_size);
}

inline HNSWInnerConfig HNSWInnerConfig::deserialize(BinaryReader& r) {
  HNSWInnerConfig c;
  c.dim = r.get_u64();
  c.dist = static_cast<DistanceAlgorithm>(r.get_enum_index(2));
  c.capacity = r.get_u64();
  c.M = r.get_u64();
  c.M0 = r.get_u64();
  c.ef_construction = r.get_u64();
  c.ef_search = r.get_u64();
  c.ml = r.get_f32();
  c.parallel_threshold = r.get_u64();
  c.inner_batch_size = r.get_u64();
  validate_config(c);
  return c;
}

// ---------------------------------------------------------------- vector set

inline void put_vec_set(BinaryWriter& w, const VecSet& s) {
  w.put_u64(s.dim());
  put_seq32(w, std::vector<float>(s.data().begin(), s.data().end()));
}

inline VecSet get_vec_set(BinaryReader& r) {
  const uint64_t dim = r.get_u64();
  std::vector<float> data = get_seq32<float>(r);
  if (dim == 0) refuse("vector set of dimension 0");
  if (data.size() % dim != 0) {
    refuse(str(data.size()) + " values are not whole rows of dimension " + str(dim));
  }
  VecSet s(dim);
  for (size_t i = 0; i < data.size(); i += dim) s.push(std::span<const float>(data.data() + i, dim));
  return s;
}

// ---------------------------------------------------------------- index

inline void HNSWIndex::serialize(BinaryWriter& w) const {
  config.serialize(w);
  put_vec_set(w, vec_set);
  put_seq32(w, level0_links);
  put_seq(w, upper_links, [&w](const std::vector<uint32_t>& slots) { put_seq32(w, slots); });
  put_seq(w, links_len, [&w](const std::vector<uint64_t>& counters) { put_seq_u64(w, counters); });
  put_seq_u64(w, levels);
  put_seq(w, deleted, [&w](bool d) { w.put_bool(d); });
  w.put_u64(num_deleted);
  w.put_bool(max_level.has_value());
  if (max_level) w.put_u64(*max_level);
  w.put_bool(enter_point.has_value());
  if (enter_point) w.put_u64(*enter_point);
}

inline HNSWIndex HNSWIndex::deserialize(BinaryReader& r) {
  HNSWIndex x;
  x.config = HNSWInnerConfig::deserialize(r);
  const HNSWInnerConfig& c = x.config;

  x.vec_set = get_vec_set(r);
  if (x.vec_set.dim() != c.dim) {
    refuse("vector set dimension " + str(x.vec_set.dim()) + " differs from index dimension " +
           str(c.dim));
  }
  const uint64_t n = x.vec_set.len();
  if (n > kMaxNodes) refuse(str(n) + " rows, more than 2^32");

  x.level0_links = get_seq32<uint32_t>(r);
  if (x.level0_links.size() != n * c.M0) {
    refuse(str(x.level0_links.size()) + " level-0 slots for " + str(n) + " nodes of " +
           str(c.M0) + " slots");
  }

  x.upper_links = get_seq<std::vector<uint32_t>>(r, [&r] { return get_seq32<uint32_t>(r); });
  if (x.upper_links.size() != n) {
    refuse(str(x.upper_links.size()) + " upper slot arrays for " + str(n) + " nodes");
  }

  x.links_len = get_seq<std::vector<uint64_t>>(r, [&r] { return get_seq_u64(r); });
  if (x.links_len.size() != n) {
    refuse(str(x.links_len.size()) + " counter arrays for " + str(n) + " nodes");
  }

  x.levels = get_seq_u64(r);
  if (x.levels.size() != n) refuse(str(x.levels.size()) + " levels for " + str(n) + " nodes");

  x.deleted = get_seq<bool>(r, [&r] { return r.get_bool(); });
  if (x.deleted.size() != n) refuse(str(x.deleted.size()) + " deleted flags for " + str(n) + " nodes");

  x.num_deleted = r.get_u64();
  if (r.get_option_tag()) x.max_level = r.get_u64();
  if (r.get_option_tag()) x.enter_point = r.get_u64();

  // Per node: slot and counter counts match the level, counters are within
  // their limits, and every used slot names an existing node that reaches
  // the slot's level (a search expands it there).
  uint64_t top = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t level = x.levels[i];
    const uint64_t slots = x.upper_links[i].size();
    if (slots % c.M != 0 || slots / c.M != level) {
      refuse("node " + str(i) + " of level " + str(level) + " has " + str(slots) +
             " upper slots, expected " + str(c.M) + " per level");
    }
    if (x.links_len[i].empty() || x.links_len[i].size() - 1 != level) {
      refuse("node " + str(i) + " of level " + str(level) + " has " +
             str(x.links_len[i].size()) + " counters");
    }
    top = std::max(top, level);
  }
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t l = 0; l <= x.levels[i]; ++l) {
      const uint64_t used = x.links_len[i][l];
      const uint64_t limit = c.slots_on(l);
      if (used > limit) {
        refuse("links_len[" + str(i) + "][" + str(l) + "] = " + str(used) + " exceeds limit " +
               str(limit));
      }
      const uint32_t* s =
          l == 0 ? x.level0_links.data() + i * c.M0 : x.upper_links[i].data() + (l - 1) * c.M;
      for (uint64_t k = 0; k < used; ++k) {
        const uint64_t id = s[k];
        if (id >= n) {
          refuse("node " + str(i) + " links to node " + str(id) + " on level " + str(l) +
                 ", beyond " + str(n) + " nodes");
        }
        if (x.levels[id] < l) {
          refuse("node " + str(i) + " links on level " + str(l) + " to node " + str(id) +
                 " of level " + str(x.levels[id]));
        }
      }
    }
  }

  if (x.max_level.has_value() != x.enter_point.has_value()) {
    refuse("max_level and enter_point must be both present or both absent");
  }
  if (n == 0) {
    if (x.max_level) refuse("an entry point in an index without nodes");
  } else {
    if (!x.max_level) refuse("no entry point in an index of " + str(n) + " nodes");
    if (*x.enter_point >= n) {
      refuse("entry point " + str(*x.enter_point) + " beyond " + str(n) + " nodes");
    }
    if (*x.max_level != top) {
      refuse("max_level " + str(*x.max_level) + " differs from the highest level " + str(top));
    }
    if (x.levels[*x.enter_point] != top) {
      refuse("entry point " + str(*x.enter_point) + " of level " +
             str(x.levels[*x.enter_point]) + " is not on the highest level " + str(top));
    }
  }
  return x;
}

inline void HNSWIndex::rebuild_norm_cache() {
  if (!norm_cache.empty()) return;
  const uint64_t n = vec_set.len();
  norm_cache.reserve(n);
  for (uint64_t i = 0; i < n; ++i) norm_cache.push_back(norm_of(config.dist, vec_set[i]));
}


}  // namespace tarnvale::reference

#endif  // TARNVALE_TESTS_INDEX_HNSW_REFERENCE_H_
