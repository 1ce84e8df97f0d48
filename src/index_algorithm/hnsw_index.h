// The hierarchical navigable small-world graph over the rows of one table.
#ifndef TARNVALE_INDEX_ALGORITHM_HNSW_INDEX_H_
#define TARNVALE_INDEX_ALGORITHM_HNSW_INDEX_H_

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "distance/distance.h"
#include "index_algorithm/candidate_pair.h"
#include "rng/chacha_rng.h"
#include "vec_set/vec_set.h"

namespace tarnvale {

class BinaryReader;
class BinaryWriter;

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
  // Inserts in chunks of inner_batch_size; returns the row ids in input order.
  std::vector<uint64_t> batch_add(std::span<const std::span<const float>> vecs, RandomSource& rng);
  // One chunk: one at a time, or one worker thread per vector.
  std::vector<uint64_t> inner_batch_add(std::span<const std::span<const float>> chunk,
                                        RandomSource& rng);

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

// The process's default worker count (CPUs available to it, overridden by
// RAYON_NUM_THREADS / RAYON_RS_NUM_CPUS), read once per process.
uint64_t default_worker_count();

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_HNSW_INDEX_H_
