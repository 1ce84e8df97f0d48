#include "index_algorithm/hnsw_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "common/grow.h"
#include "common/panic.h"
#include "index_algorithm/hnsw_limits.h"
#include "index_algorithm/insertion_search.h"

namespace tarnvale {

namespace {

[[noreturn]] __attribute__((noinline, cold)) void node_out_of_range(uint64_t node,
                                                                    uint64_t count) {
  panic("Node " + std::to_string(node) + " out of range of " + std::to_string(count) +
        " nodes.");
}

[[noreturn]] __attribute__((noinline, cold)) void links_len_exceeded(uint64_t node,
                                                                     uint64_t level,
                                                                     uint64_t limit) {
  panic("links_len[" + std::to_string(node) + "][" + std::to_string(level) + "] exceeds limit " +
        std::to_string(limit) + ".");
}

[[noreturn]] __attribute__((noinline, cold)) void index_out_of_bounds() {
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

thread_local VisitedTags t_visited_tags;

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

}  // namespace

// ---------------------------------------------------------------------------
// Creation, level draw, node append

HNSWIndex HNSWIndex::create(uint64_t dim, DistanceAlgorithm dist, const HNSWConfig& p) {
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
  c.inner_batch_size = default_worker_count();

  index.vec_set = VecSet(dim);
  index.reserve_nodes(p.capacity);
  return index;
}

uint64_t HNSWIndex::random_level(RandomSource& g) const {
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

uint64_t HNSWIndex::push_init(std::span<const float> v, uint64_t level) {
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

void HNSWIndex::reserve_nodes(uint64_t extra) {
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

namespace {

// Fatal unless `node` exists and has a counter for `level`.
void check_node_level(const HNSWIndex& index, uint64_t node, uint64_t level) {
  if (node >= index.levels.size() || node >= index.links_len.size()) {
    node_out_of_range(node, index.levels.size());
  }
  if (level > index.levels[node] || level >= index.links_len[node].size()) index_out_of_bounds();
}

}  // namespace

uint64_t HNSWIndex::get_links_len_checked(uint64_t node, uint64_t level) const {
  check_node_level(*this, node, level);
  const uint64_t c = links_len[node][level];
  const uint64_t limit = config.slots_on(level);
  if (c > limit) links_len_exceeded(node, level, limit);
  return c;
}

std::span<const uint32_t> HNSWIndex::get_links(uint64_t node, uint64_t level) const {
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

std::span<uint32_t> HNSWIndex::get_links_mut(uint64_t node, uint64_t level) {
  std::span<const uint32_t> s = std::as_const(*this).get_links(node, level);
  return std::span<uint32_t>(const_cast<uint32_t*>(s.data()), s.size());
}

void HNSWIndex::put_links(uint64_t node, uint64_t level, std::span<const uint32_t> ids) {
  check_node_level(*this, node, level);
  links_len[node][level] = ids.size();
  std::span<uint32_t> slots = get_links_mut(node, level);
  std::copy(ids.begin(), ids.end(), slots.begin());
}

// ---------------------------------------------------------------------------
// Distances

namespace {

// Distances from the query q (its first n elements, norm nq) to the rows of
// ids[0..count), into out: several dot products at a time, each bit-identical
// to the one-row form. Every id must be checked already.
template <typename Id>
void batched_distances(const HNSWIndex& index, const float* q, size_t n, float nq,
                       const Id* ids, size_t count, float* out) {
  const float* base = index.vec_set.data().data();
  const uint64_t dim = index.config.dim;
  const float* rows[64];
  float dots[64];
  for (size_t done = 0; done < count;) {
    const size_t chunk = std::min<size_t>(count - done, 64);
    for (size_t j = 0; j < chunk; ++j) rows[j] = base + ids[done + j] * dim;
    dot_product_many(q, n, rows, chunk, dots);
    for (size_t j = 0; j < chunk; ++j) {
      out[done + j] =
          distance_from_norms(index.config.dist, index.norm_cache[ids[done + j]], nq, dots[j]);
    }
    done += chunk;
  }
}

}  // namespace

float HNSWIndex::dist_with_cache(uint64_t id, std::span<const float> v, float nv) const {
  if (id >= norm_cache.size()) node_out_of_range(id, norm_cache.size());
  std::span<const float> row = vec_set[id];  // fatal beyond the stored rows
  return distance_from_norms(config.dist, norm_cache[id], nv, dot_product(row, v));
}

float HNSWIndex::node_distance(uint64_t a, uint64_t b) const {
  if (b >= norm_cache.size()) node_out_of_range(b, norm_cache.size());
  return dist_with_cache(a, vec_set[b], norm_cache[b]);
}

void HNSWIndex::node_distances_to(uint64_t b, std::span<const uint64_t> as, float* out) const {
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

namespace {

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

}  // namespace

uint64_t HNSWIndex::greedy_search_until_level(uint64_t target, std::span<const float> q) const {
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

namespace {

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
SortedResult search_layer(const HNSWIndex& index, uint64_t ep, uint64_t level, uint64_t ef,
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

}  // namespace

ResultSet HNSWIndex::search_on_level(uint64_t ep, uint64_t level, uint64_t ef,
                                     std::span<const float> q) const {
  SortedResult sorted = search_layer(*this, ep, level, ef, q);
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

uint64_t HNSWIndex::add(std::span<const float> v, RandomSource& rng) {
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

void HNSWIndex::connect_new_links(uint64_t q, uint64_t level, ResultSet rs) {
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

}  // namespace tarnvale
