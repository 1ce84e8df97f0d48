#include "index_algorithm/hnsw_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <string>

#include "common/grow.h"
#include "common/thread.h"
#include "common/panic.h"
#include "index_algorithm/hnsw_limits.h"
#include "index_algorithm/hnsw_linking.h"
#include "index_algorithm/index_errors.h"
#include "index_algorithm/worker_count.h"

namespace tarnvale {

__attribute__((noinline, cold)) void node_out_of_range(uint64_t node, uint64_t count) {
  panic("Node " + std::to_string(node) + " out of range of " + std::to_string(count) +
        " nodes.");
}

__attribute__((noinline, cold)) void links_len_exceeded(uint64_t node, uint64_t level,
                                                        uint64_t limit) {
  panic("links_len[" + std::to_string(node) + "][" + std::to_string(level) + "] exceeds limit " +
        std::to_string(limit) + ".");
}

__attribute__((noinline, cold)) void index_out_of_bounds() { panic("Index out of bounds."); }

// ---------------------------------------------------------------------------
// Creation, level draw, node append

HNSWIndex HNSWIndex::create(uint64_t dim, DistanceAlgorithm dist, const HNSWConfig& p) {
  if (p.M > kMaxM) write_stderr("M parameter exceeds 10_000 may lead to adverse effects.\n");
  uint64_t m = std::clamp(p.M, kMinM, kMaxM);

  HNSWIndex index;
  HNSWInnerConfig& c = index.config_;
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

  index.vec_set_ = VecSet(dim);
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
    float x = floorf(-logf(r) * config_.ml);
    return static_cast<uint64_t>(x);
  }
}

uint64_t HNSWIndex::push_node(std::span<const float> v, uint64_t level) {
  const uint64_t id = vec_set_.len();
  // Refused before anything changes: slots could not name this node.
  if (id >= kMaxNodes) panic("The index cannot hold more than 2^32 rows.");
  vec_set_.push(v);  // fatal on a wrong length, before anything changes
  level0_.resize(level0_.size() + level0_stride(), 0);
  upper_at_.push_back(upper_.size());
  upper_.resize(upper_.size() + upper_stride() * level, 0);
  levels_.push_back(level);
  deleted_.push_back(false);
  norm_cache_.push_back(0.0f);
  return id;
}

uint64_t HNSWIndex::push_init(std::span<const float> v, uint64_t level) {
  const uint64_t id = push_node(v, level);
  fill_norms(id, 1);
  return id;
}

void HNSWIndex::push_init_rows(const RowMatrix& rows, std::span<const uint64_t> levels,
                               std::vector<uint64_t>& ids) {
  const uint64_t first = vec_set_.len();
  for (size_t i = 0; i < rows.rows(); ++i) ids.push_back(push_node(rows.row(i), levels[i]));
  fill_norms(first, rows.rows());
}

void HNSWIndex::fill_norms(uint64_t first, uint64_t count) {
  // From the stored copies, not from the rows given: a caller's buffer (a
  // numpy array that another thread's numpy call writes without the GIL)
  // may have changed in between, and a norm must match its row. Several
  // rows at a time, each sum the one norm_of forms.
  constexpr size_t kRows = 64;
  const float* rows[kRows];
  for (uint64_t i = first; i < first + count; i += kRows) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kRows, first + count - i));
    for (size_t j = 0; j < n; ++j) rows[j] = vec_set_[i + j].data();
    sum_of_squares_many(rows, config_.dim, n, norm_cache_.data() + i);
    if (config_.dist == DistanceAlgorithm::Cosine) {
      for (size_t j = 0; j < n; ++j) norm_cache_[i + j] = std::sqrt(norm_cache_[i + j]);
    }
  }
}

void HNSWIndex::truncate_nodes(uint64_t n) {
  // A node that push_init appended only in part has some of these entries
  // and not others; each is cut back on its own.
  auto keep = [](auto& field, uint64_t size) {
    if (field.size() > size) field.resize(static_cast<size_t>(size));
  };
  vec_set_.truncate_rows(n);
  keep(level0_, n * level0_stride());
  if (upper_at_.size() > n) {
    keep(upper_, upper_at_[n]);
    upper_at_.resize(n);
  }
  keep(levels_, n);
  keep(deleted_, n);
  keep(norm_cache_, n);
}

bool HNSWIndex::appends_in_place(std::span<const uint64_t> levels) const {
  const uint64_t n = levels.size();
  uint64_t upper_words = 0;
  for (uint64_t l : levels) upper_words += l * upper_stride();
  const auto room = [](const auto& v, uint64_t more) { return v.capacity() - v.size() >= more; };
  return room(vec_set_.data(), n * config_.dim) && room(level0_, n * level0_stride()) &&
         room(upper_at_, n) && room(upper_, upper_words) && room(levels_, n) &&
         room(deleted_, n) && room(norm_cache_, n);
}

void HNSWIndex::reserve_nodes(uint64_t extra) {
  vec_set_.reserve_rows(extra);
  reserve_more(level0_, extra * level0_stride());
  reserve_more(upper_at_, extra);
  reserve_more(levels_, extra);
  reserve_more(deleted_, extra);
  reserve_more(norm_cache_, extra);
}

void HNSWIndex::reserve_nodes_populated(uint64_t extra, TaskPool& pool) {
  reserve_nodes(extra);
  const ByteRange arrays[] = {
      spare_room(vec_set_.data(), extra * config_.dim), spare_room(level0_, extra * level0_stride()),
      spare_room(levels_, extra), spare_room(norm_cache_, extra), spare_room(upper_at_, extra)};
  populate_all(arrays, pool);
}

// ---------------------------------------------------------------------------
// Link slots

uint64_t HNSWIndex::get_links_len_checked(uint64_t node, uint64_t level) const {
  const uint64_t c = block(node, level)[0];
  const uint64_t limit = config_.slots_on(level);
  if (c > limit) links_len_exceeded(node, level, limit);
  return c;
}

std::span<const uint32_t> HNSWIndex::get_links(uint64_t node, uint64_t level) const {
  const uint64_t c = get_links_len_checked(node, level);
  return std::span<const uint32_t>(block(node, level) + 1, c);
}

std::span<uint32_t> HNSWIndex::get_links_mut(uint64_t node, uint64_t level) {
  std::span<const uint32_t> s = std::as_const(*this).get_links(node, level);
  return std::span<uint32_t>(const_cast<uint32_t*>(s.data()), s.size());
}

void HNSWIndex::set_links_len(uint64_t node, uint64_t level, uint64_t count) {
  block(node, level)[0] = static_cast<uint32_t>(count);
}

void HNSWIndex::put_links(uint64_t node, uint64_t level, std::span<const uint32_t> ids) {
  set_links_len(node, level, ids.size());
  std::span<uint32_t> slots = get_links_mut(node, level);
  std::copy(ids.begin(), ids.end(), slots.begin());
}

// ---------------------------------------------------------------------------
// Distances

float HNSWIndex::dist_with_cache(uint64_t id, std::span<const float> v, float nv) const {
  if (id >= norm_cache_.size()) node_out_of_range(id, norm_cache_.size());
  std::span<const float> row = vec_set_[id];  // fatal beyond the stored rows
  return distance_from_norms(config_.dist, norm_cache_[id], nv, dot_product(row, v));
}

float HNSWIndex::node_distance(uint64_t a, uint64_t b) const {
  if (b >= norm_cache_.size()) node_out_of_range(b, norm_cache_.size());
  return dist_with_cache(a, vec_set_[b], norm_cache_[b]);
}

void HNSWIndex::node_distances_to(uint64_t b, std::span<const uint64_t> as, float* out) const {
  if (b >= norm_cache_.size()) node_out_of_range(b, norm_cache_.size());
  // Row b serves as the query: each product is row a's element times row b's,
  // in index order, exactly as dist_with_cache(a, row b, norm b) forms it.
  const std::span<const float> rb = vec_set_[b];
  for (uint64_t a : as) {
    if (a >= norm_cache_.size()) node_out_of_range(a, norm_cache_.size());
    (void)vec_set_[a];  // fatal beyond the stored rows
  }
  distances_to_rows(rb.data(), rb.size(), norm_cache_[b], as.data(), as.size(), out);
}

// ---------------------------------------------------------------------------
// Insertion

uint64_t HNSWIndex::add(std::span<const float> v, RandomSource& rng) {
  const uint64_t level = random_level(rng);
  const uint64_t id = vec_set_.len();
  const bool has_entry = max_level_.has_value() && enter_point_.has_value();
  try {
    push_init(v, level);
    if (has_entry) {
      // Every level's links are worked out before any is written (a level's
      // search reads only that level's lists, so this changes nothing), so
      // that a failure leaves the index as it was before the call.
      // The stored row is the query, for the same reason as its norm.
      LinkDrafts drafts;
      insertion_searches(vec_set_[id], level, ListGate{},
                         [this, id, &drafts](uint64_t l, ResultSet rs) {
                           draft_new_links(drafts, id, l, std::move(rs));
                         });
      drafts.commit(*this);
    }
  } catch (...) {
    truncate_nodes(id);
    throw;
  }
  raise_top(id);
  return id;
}

}  // namespace tarnvale
