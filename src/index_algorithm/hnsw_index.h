// The hierarchical navigable small-world graph over the rows of one table.
#ifndef TARNVALE_INDEX_ALGORITHM_HNSW_INDEX_H_
#define TARNVALE_INDEX_ALGORITHM_HNSW_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/huge_pages.h"
#include "common/row_matrix.h"
#include "distance/distance.h"
#include "index_algorithm/candidate_pair.h"
#include "index_algorithm/index_errors.h"
#include "index_algorithm/list_gate.h"
#include "rng/chacha_rng.h"
#include "vec_set/vec_set.h"

namespace tarnvale {

class BinaryReader;
class BinaryWriter;
class BatchPipeline;
class LinkDrafts;
class TaskPool;
struct LinkDraft;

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

// What the searches that place one node tell their caller, and may skip.
struct InsertionHooks {
  // Once the searches have taken what they keep of the index's sizes (and
  // read nothing of them after): from then on, nodes may be appended in
  // place beside them (HNSWIndex::appends_in_place).
  std::function<void()> begun;
  // Once they have read every list above level 0 they will read.
  std::function<void()> upper_done;
};

// The index holds no lock: any number of readers may run at once while
// nothing changes it; every change needs exclusive access (held by callers).
//
// Link storage: each (node, level) has one link list, a block of a 32-bit
// counter followed by its slots (M0 on level 0, M above), the counter giving
// how many slots are in use. Level 0 lies in one array, node after node;
// every node's upper levels lie in a second array, level 1 first, where
// upper_at_[node] finds them. No block ever moves while links are written
// (only push_init appends), and no two blocks share memory: after
// reserve_nodes and push_init, threads may write the lists of different
// (node, level) pairs at once.
//
// Invariants (the decoder refuses files that break them):
//  - vec_set_.len(), levels_, deleted_, norm_cache_ and upper_at_ have one
//    entry per node; level0_ holds one block per node.
//  - node i has levels_[i] upper blocks from upper_at_[i] on; every counter
//    is within its limit (M0 on level 0, M above).
//  - max_level_ and enter_point_ are both absent (no node) or both present,
//    with levels_[enter_point_] == max_level_ == max(levels_).
//  - norm_cache_[i] is the norm of row i under config_.dist.
// The fields are private so that only the operations below, which keep these
// invariants, change them; readers get them through the accessors.
//  - at most 2^32 nodes, since slots hold 32-bit ids.
class HNSWIndex {
 public:
  // An empty index. Writes the M warning line when p.M > 10000.
  static HNSWIndex create(uint64_t dim, DistanceAlgorithm dist, const HNSWConfig& p);

  // Inserts one vector, returns its row id.
  uint64_t add(std::span<const float> v, RandomSource& rng);
  // Inserts in chunks of inner_batch_size; returns the row ids in input order.
  // The rows are copied into the index; `vecs` is only read.
  std::vector<uint64_t> batch_add(const RowMatrix& vecs, RandomSource& rng);

  // Up to k pairs, nearest first, from a search with a candidate list of
  // max(k, ef).
  KnnResult knn_with_ef(std::span<const float> q, uint64_t k, uint64_t ef) const;

  // The link list of (node, level), read in place; fatal unless the node has
  // that level and its counter is within the limit.
  std::span<const uint32_t> get_links(uint64_t node, uint64_t level) const;
  // The distance of node as[j] to node b into out[j] for every j, several at
  // a time: what the neighbour selection reads (NodeDistances).
  void node_distances_to(uint64_t b, std::span<const uint64_t> as, float* out) const;

  // Each list is read only once `gate` lets it: a batch may still be
  // writing it (list_gate.h).
  uint64_t greedy_search_until_level(uint64_t target, std::span<const float> q,
                                     const ListGate& gate = ListGate{}) const;
  ResultSet search_on_level(uint64_t ep, uint64_t level, uint64_t ef, std::span<const float> q,
                            const ListGate& gate = ListGate{}) const;
  // Where the searches that place a node stand between two levels: the
  // node the next level's search starts from and, when known, its distance.
  struct InsertionStart {
    uint64_t ep = 0;
    std::optional<float> ep_distance;
  };
  // The searches that place a new node of `level` with vector v, shared by
  // one-at-a-time and batch insertion: a greedy descent to that level, then
  // a search of ef_construction candidates on every level from
  // min(level, max_level) down to `lowest`, each starting from the nearest
  // node found on the level above. Calls per_level(l, result) for each level
  // in that order, and returns where the level below `lowest` would start.
  // The index must have an entry point. Each list is read once `gate` lets
  // it. One query throughout: its norm is formed once, and each level's
  // start distance is known from the level above.
  InsertionStart insertion_searches(std::span<const float> v, uint64_t level,
                                    const ListGate& gate,
                                    const std::function<void(uint64_t, ResultSet)>& per_level,
                                    uint64_t lowest = 0,
                                    const InsertionHooks& hooks = InsertionHooks{}) const;
  // The same searches resumed on `level` and those below it, down to 0,
  // from where insertion_searches left them.
  void resume_insertion_searches(std::span<const float> v, uint64_t level, InsertionStart start,
                                 const ListGate& gate,
                                 const std::function<void(uint64_t, ResultSet)>& per_level) const;

  uint64_t len() const { return vec_set_.len(); }

  // Read access to the private fields; only the operations of this class
  // (the decoder included) change them.
  const HNSWInnerConfig& config() const { return config_; }
  const VecSet& vec_set() const { return vec_set_; }
  const std::vector<uint64_t>& levels() const { return levels_; }
  bool is_deleted(uint64_t node) const { return deleted_[node]; }  // node < len()
  uint64_t num_deleted() const { return num_deleted_; }
  std::optional<uint64_t> max_level() const { return max_level_; }
  std::optional<uint64_t> enter_point() const { return enter_point_; }
  const std::vector<float>& norms() const { return norm_cache_; }

  // Binary encoding. A refused file throws MalformedData, a failing sink or
  // source StreamFailure (both are EncodingError).
  void serialize(BinaryWriter& w) const;
  static HNSWIndex deserialize(BinaryReader& r);
  void rebuild_norm_cache();

 private:
  // push_init without the norm: its entry in norm_cache_ is left to fill.
  uint64_t push_node(std::span<const float> v, uint64_t level);
  // norm_cache_[first, first + count) from the stored rows.
  void fill_norms(uint64_t first, uint64_t count);
  // The steps of insertion, used by add, the batch and the decoder.
  uint64_t random_level(RandomSource& g) const;
  uint64_t push_init(std::span<const float> v, uint64_t level);
  // push_init of each row in order, its id appended to ids, with the norms
  // computed together at the end (several sums side by side, each the one
  // push_init forms). A failure leaves the rows appended so far, maybe the
  // last in part, for truncate_nodes.
  void push_init_rows(const RowMatrix& rows, std::span<const uint64_t> levels,
                      std::vector<uint64_t>& ids);
  // Room in every per-node array for `extra` more nodes.
  void reserve_nodes(uint64_t extra);
  // reserve_nodes, with the memory that the next `extra` nodes fill taken
  // from the system at once (by the pool's threads when it is much): for a
  // batch that is about to fill it.
  void reserve_nodes_populated(uint64_t extra, TaskPool& pool);
  // Takes back every node from id n on, also one appended in part.
  void truncate_nodes(uint64_t n);
  // Whether nodes of these levels can be appended without moving any array
  // (every one has the room): then searches that took the sizes before
  // (InsertionHooks::begun) may run beside the append, unless some node
  // may be flagged deleted (an append writes the flags' words, which they
  // then read).
  bool appends_in_place(std::span<const uint64_t> levels) const;
  // False only when no node is flagged deleted: the flags come only from a
  // stored file (or a test), never from a batch. Searches read no flag
  // when it is false.
  bool may_have_deleted() const { return flagged_deleted_; }
  uint64_t get_links_len_checked(uint64_t node, uint64_t level) const;
  std::span<uint32_t> get_links_mut(uint64_t node, uint64_t level);
  void put_links(uint64_t node, uint64_t level, std::span<const uint32_t> ids);
  // Sets the counter of (node, level), which must exist, without holding it
  // to its limit: the linking code keeps it within, and tests plant broken
  // counters with it.
  void set_links_len(uint64_t node, uint64_t level, uint64_t count);
  float dist_with_cache(uint64_t id, std::span<const float> v, float nv) const;
  // Distance between stored nodes a and b.
  float node_distance(uint64_t a, uint64_t b) const;

  // Linking (hnsw_linking.cc). connect_new_links gives `node` its neighbours
  // on `level`, chosen from the candidates, and links each of them back. The
  // draft functions compute the same changes without writing the graph
  // (hnsw_linking.h); commit_links writes one draft back.
  void connect_new_links(uint64_t node, uint64_t level, ResultSet candidates);
  std::vector<uint32_t> select_neighbours(ResultSet candidates,
                                          ColumnSharing* sharing = nullptr) const;
  void draft_new_links(LinkDrafts& drafts, uint64_t node, uint64_t level,
                       ResultSet candidates) const;
  LinkDraft draft_links(uint64_t node, uint64_t level) const;
  void draft_own_links(LinkDraft& d, std::span<const uint32_t> selected) const;
  void draft_back_link(LinkDraft& d, uint64_t from) const;
  void commit_links(const LinkDraft& d);

  // Fields, in their stored order (the links are stored between vec_set_ and
  // levels_; norm_cache_ is not stored).
  HNSWInnerConfig config_;
  VecSet vec_set_;
  std::vector<uint64_t> levels_;
  std::vector<bool> deleted_;
  uint64_t num_deleted_ = 0;
  std::optional<uint64_t> max_level_;
  std::optional<uint64_t> enter_point_;
  std::vector<float> norm_cache_;
  // Set when a decoded file flags some node deleted (not stored).
  bool flagged_deleted_ = false;

  // Words per block: the counter and the slots.
  uint64_t level0_stride() const { return config_.M0 + 1; }
  uint64_t upper_stride() const { return config_.M + 1; }
  // Level 0's block of a node, unchecked: the one place its address is
  // formed.
  const uint32_t* level0_block(uint64_t node) const {
    return level0_.data() + node * level0_stride();
  }
  // The block of a node on a level from 1 up to its own, unchecked: the
  // one place its address is formed.
  const uint32_t* upper_block(uint64_t node, uint64_t level) const {
    return upper_.data() + upper_at_[node] + (level - 1) * upper_stride();
  }
  // The block of (node, level); fatal unless the node has that level.
  const uint32_t* block(uint64_t node, uint64_t level) const {
    if (node >= levels_.size()) node_out_of_range(node, levels_.size());
    if (level > levels_[node]) index_out_of_bounds();
    if (level == 0) return level0_block(node);
    return upper_block(node, level);
  }
  uint32_t* block(uint64_t node, uint64_t level) {
    return const_cast<uint32_t*>(std::as_const(*this).block(node, level));
  }

  // Distances from the query q (its first n elements, norm nq) to the rows
  // of ids[0..count), into out: several dot products at a time, each
  // bit-identical to the one-row form. Every id must be checked already.
  template <typename Id>
  void distances_to_rows(const float* q, size_t n, float nq, const Id* ids, size_t count,
                         float* out) const {
    const float* base = vec_set_.data().data();
    const float* rows[64];
    float dots[64];
    for (size_t done = 0; done < count;) {
      const size_t chunk = std::min<size_t>(count - done, 64);
      for (size_t j = 0; j < chunk; ++j) rows[j] = base + ids[done + j] * config_.dim;
      dot_product_many(q, n, rows, chunk, dots);
      for (size_t j = 0; j < chunk; ++j) {
        out[done + j] = distance_from_norms(config_.dist, norm_cache_[ids[done + j]], nq, dots[j]);
      }
      done += chunk;
    }
  }

  LargeVector<uint32_t> level0_;
  std::vector<uint32_t> upper_;
  std::vector<uint64_t> upper_at_;

  // The top after node id is appended: it becomes the entry point when it
  // is the first node or above every other.
  void raise_top(uint64_t id) {
    if (!max_level_.has_value() || !enter_point_.has_value() || levels_[id] > *max_level_) {
      max_level_ = levels_[id];
      enter_point_ = id;
    }
  }
  void restore_top(std::optional<uint64_t> max_level, std::optional<uint64_t> enter_point) {
    max_level_ = max_level;
    enter_point_ = enter_point;
  }

  friend class LayerSearch;
  friend class LinkDrafts;  // drafts and commits lists for add and the batch
  // The batch insertion's one door (hnsw_batch.h): it appends, links and
  // takes back nodes through the operations above.
  friend class BatchPipeline;
  // The one door through which tests set up states no operation makes
  // (changed settings, deleted flags, broken invariants); defined with the
  // test helpers.
  friend struct HNSWIndexTestAccess;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_HNSW_INDEX_H_
