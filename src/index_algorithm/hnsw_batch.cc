// Batch insertion: chunks of inner_batch_size vectors, each inserted one at a
// time or, for large enough chunks into large enough indexes, in parallel:
// every new node searches the graph as it stood before the chunk and selects
// its own neighbours, then the link changes are worked out list by list and
// written back in one step.
//
// Why the parallel linking gives the links of linking the chunk's nodes one
// after another in (node, level) order: linking node a on level L writes a's
// own list there (its first change: only later chunk members can link back
// to a) and adds a back to the lists of the nodes it selected, each change
// reading only the list it changes and the stored rows. So the changes to
// one (node, level) list, applied in that order, give the same list whatever
// happens to the other lists meanwhile; the lists are worked out in parallel,
// each by one thread, and nothing is written to the graph until all are.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <tuple>
#include <vector>

#include "common/panic.h"
#include "common/thread.h"
#include "index_algorithm/batch_test_hook.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/hnsw_linking.h"
#include "index_algorithm/insertion_search.h"
#include "index_algorithm/worker_count.h"

namespace tarnvale {

namespace {

// Below this many vectors a chunk is not worth the threads.
constexpr size_t kMinParallelChunk = 3;

// What a chunk member selected on one level.
struct LevelSelection {
  uint64_t level;
  std::vector<uint32_t> selected;
};

// One change to a (node, level) list: the owner's own selection (from is
// kOwn) or a link back from a chunk member.
struct LinkChange {
  uint64_t node;
  uint64_t level;
  uint64_t from;
  const std::vector<uint32_t>* selected;  // the owner's selection, for kOwn
};
constexpr uint64_t kOwn = UINT64_MAX;

std::atomic<BatchTestHook> g_test_hook{nullptr};

}  // namespace

void set_batch_test_hook(BatchTestHook hook) { g_test_hook.store(hook); }

void run_batch_test_hook(BatchStep step, size_t task) {
  if (BatchTestHook hook = g_test_hook.load(std::memory_order_relaxed)) hook(step, task);
}

std::vector<uint64_t> HNSWIndex::batch_add(std::span<const std::span<const float>> vecs,
                                           RandomSource& rng) {
  const uint64_t chunk_size = config_.inner_batch_size;
  if (chunk_size == 0) panic("chunk size must be non-zero");
  // One set of threads for the whole call, started only if a chunk goes
  // parallel. A stored worker count far above the machine's CPUs (a file
  // can carry any value) does not start that many: the links do not depend
  // on how many threads compute them.
  TaskPool pool(std::min<uint64_t>({chunk_size, vecs.size(), batch_thread_limit()}));
  // Room for the whole batch at once, its pages mapped in one go: growing
  // chunk by chunk copies the rows and links again at each doubling, and
  // filling fresh pages faults at each one, all on the calling thread while
  // the workers wait.
  reserve_nodes_populated(vecs.size());
  std::vector<uint64_t> ids;
  ids.reserve(vecs.size());
  for (size_t start = 0; start < vecs.size();) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk_size, vecs.size() - start));
    std::vector<uint64_t> chunk_ids = inner_batch_add(vecs.subspan(start, len), rng, pool);
    ids.insert(ids.end(), chunk_ids.begin(), chunk_ids.end());
    start += len;
  }
  return ids;
}

std::vector<uint64_t> HNSWIndex::inner_batch_add(std::span<const std::span<const float>> chunk,
                                                 RandomSource& rng, TaskPool& pool) {
  const uint64_t n = vec_set_.len();
  std::vector<uint64_t> ids;
  ids.reserve(chunk.size());
  // The parallel path starts every search at the existing entry point, so an
  // index without one (possible only with a stored threshold of 0) goes one
  // at a time too.
  if (chunk.size() < kMinParallelChunk || n < config_.parallel_threshold ||
      !max_level_.has_value() || !enter_point_.has_value()) {
    for (std::span<const float> v : chunk) ids.push_back(add(v, rng));
    return ids;
  }

  try {
    // Preparation: room for the whole chunk, then the same level draws, in
    // the same order, as one-at-a-time insertion makes.
    const size_t m = chunk.size();
    reserve_nodes(m);
    for (std::span<const float> v : chunk) {
      const uint64_t level = random_level(rng);
      ids.push_back(push_init(v, level));
    }

    // Searches: each new node against the graph as it stood before the
    // chunk, offered the chunk members before it, then its own selection.
    std::vector<std::vector<LevelSelection>> found(m);
    const std::function<void(size_t)> search = [this, &ids, &found](size_t j) {
      run_batch_test_hook(BatchStep::kSearch, j);
      const uint64_t a = ids[j];
      const uint64_t la = levels_[a];
      const std::span<const float> q = vec_set_[a];
      // Distances to the chunk members before a, computed once for all
      // levels (and together: several sums cost about as much as one).
      const std::span<const uint64_t> before(ids.data(), j);
      std::vector<float> before_dists(j);
      node_distances_to(a, before, before_dists.data());
      search_insertion_levels(*this, q, la, [&](uint64_t l, ResultSet rs) {
        for (size_t i = 0; i < j; ++i) {
          if (levels_[before[i]] >= l) rs.add(before[i], before_dists[i]);
        }
        found[j].push_back(LevelSelection{l, select_neighbours(std::move(rs))});
      });
    };
    if (std::exception_ptr e = pool.run(m, search)) std::rethrow_exception(e);

    // The changes in the order of linking one node after another: by node,
    // then by level from 0 up; for each, the own list, then the back-links
    // in selection order. Grouped by list, keeping that order within a list.
    std::vector<LinkChange> changes;
    for (size_t j = 0; j < m; ++j) {
      for (auto it = found[j].rbegin(); it != found[j].rend(); ++it) {
        changes.push_back(LinkChange{ids[j], it->level, kOwn, &it->selected});
        for (uint32_t o : it->selected) changes.push_back(LinkChange{o, it->level, ids[j], nullptr});
      }
    }
    std::stable_sort(changes.begin(), changes.end(), [](const LinkChange& x, const LinkChange& y) {
      return std::tie(x.node, x.level) < std::tie(y.node, y.level);
    });
    std::vector<size_t> group_start;
    for (size_t i = 0; i < changes.size(); ++i) {
      if (i == 0 || changes[i].node != changes[i - 1].node ||
          changes[i].level != changes[i - 1].level) {
        group_start.push_back(i);
      }
    }
    const size_t groups = group_start.size();
    group_start.push_back(changes.size());

    // Each list worked out by one thread, into its own draft.
    std::vector<LinkDraft> drafts(groups);
    const std::function<void(size_t)> link = [this, &changes, &group_start, &drafts](size_t g) {
      run_batch_test_hook(BatchStep::kLink, g);
      const LinkChange& first = changes[group_start[g]];
      LinkDraft d = draft_links(first.node, first.level);
      for (size_t i = group_start[g]; i < group_start[g + 1]; ++i) {
        if (changes[i].from == kOwn) {
          draft_own_links(d, *changes[i].selected);
        } else {
          draft_back_link(d, changes[i].from);
        }
      }
      drafts[g] = std::move(d);
    };
    if (std::exception_ptr e = pool.run(groups, link)) std::rethrow_exception(e);

    // Nothing below can fail: every draft's node and level were checked.
    for (const LinkDraft& d : drafts) commit_links(d);
  } catch (...) {
    // Taken back whole: the index is as after the last complete chunk.
    truncate_nodes(n);
    throw;
  }

  for (uint64_t id : ids) {
    if (levels_[id] > *max_level_) {
      max_level_ = levels_[id];
      enter_point_ = id;
    }
  }
  return ids;
}

}  // namespace tarnvale
