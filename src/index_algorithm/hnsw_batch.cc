// Batch insertion: chunks of inner_batch_size vectors, each inserted one at a
// time or, for large enough chunks into large enough indexes, by one worker
// thread per new vector that searches the graph as it stood before the chunk.
// The calling thread then links every new node in (node, level) order, so the
// links never depend on how the workers were scheduled.

#include <algorithm>
#include <exception>
#include <mutex>
#include <tuple>
#include <vector>

#include "common/panic.h"
#include "common/thread.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/insertion_search.h"

namespace tarnvale {

namespace {

// Below this many vectors a chunk is not worth the threads.
constexpr size_t kMinParallelChunk = 3;

// What a worker found for one level of its node.
struct WorkItem {
  uint64_t node;
  uint64_t level;
  ResultSet candidates;
};

// The workers' results and their first failure. Workers only append; the
// calling thread reads it once every worker has ended.
class WorkSink {
 public:
  void send(WorkItem item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(std::move(item));
  }
  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = e;
  }
  // Only after every worker has ended.
  std::exception_ptr error() const { return error_; }
  std::vector<WorkItem> take() { return std::move(items_); }

 private:
  std::mutex mu_;
  std::vector<WorkItem> items_;
  std::exception_ptr error_;
};

}  // namespace

std::vector<uint64_t> HNSWIndex::batch_add(std::span<const std::span<const float>> vecs,
                                           RandomSource& rng) {
  const uint64_t chunk_size = config.inner_batch_size;
  if (chunk_size == 0) panic("chunk size must be non-zero");
  std::vector<uint64_t> ids;
  ids.reserve(vecs.size());
  for (size_t start = 0; start < vecs.size();) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk_size, vecs.size() - start));
    std::vector<uint64_t> chunk_ids = inner_batch_add(vecs.subspan(start, len), rng);
    ids.insert(ids.end(), chunk_ids.begin(), chunk_ids.end());
    start += len;
  }
  return ids;
}

std::vector<uint64_t> HNSWIndex::inner_batch_add(std::span<const std::span<const float>> chunk,
                                                 RandomSource& rng) {
  const uint64_t n = vec_set.len();
  std::vector<uint64_t> ids;
  ids.reserve(chunk.size());
  // The parallel path starts every search at the existing entry point, so an
  // index without one (possible only with a stored threshold of 0) goes one
  // at a time too.
  if (chunk.size() < kMinParallelChunk || n < config.parallel_threshold ||
      !max_level.has_value() || !enter_point.has_value()) {
    for (std::span<const float> v : chunk) ids.push_back(add(v, rng));
    return ids;
  }

  // Preparation: room for the whole chunk, then the same level draws, in the
  // same order, as one-at-a-time insertion makes.
  const size_t m = chunk.size();
  reserve_nodes(m);
  for (std::span<const float> v : chunk) {
    const uint64_t level = random_level(rng);
    ids.push_back(push_init(v, level));
  }

  // One worker per new node; workers only read the index.
  WorkSink sink;
  auto work = [this, &ids, &sink](size_t j) {
    try {
      const uint64_t a = ids[j];
      const uint64_t la = levels[a];
      const std::span<const float> q = vec_set[a];
      // Distances to the chunk members before a, computed once for all levels
      // (and together: several sums cost about as much as one).
      const std::span<const uint64_t> before(ids.data(), j);
      std::vector<float> before_dists(j);
      node_distances_to(a, before, before_dists.data());

      search_insertion_levels(*this, q, la, [&](uint64_t l, ResultSet rs) {
        for (size_t i = 0; i < j; ++i) {
          if (levels[before[i]] >= l) rs.add(before[i], before_dists[i]);
        }
        sink.send(WorkItem{a, l, std::move(rs)});
      });
    } catch (...) {
      sink.fail(std::current_exception());
    }
  };

  {
    std::vector<JoinableThread> workers;
    workers.reserve(m);
    std::vector<size_t> not_started;
    for (size_t j = 0; j < m; ++j) {
      std::optional<JoinableThread> t = JoinableThread::start([&work, j] { work(j); });
      if (t) {
        workers.push_back(std::move(*t));
      } else {
        not_started.push_back(j);
      }
    }
    // A worker that could not be started has its work done here instead, so
    // the chunk never ends up appended but unlinked.
    for (size_t j : not_started) work(j);
    for (JoinableThread& t : workers) t.join();
  }
  if (sink.error()) std::rethrow_exception(sink.error());

  std::vector<WorkItem> items = sink.take();
  std::stable_sort(items.begin(), items.end(), [](const WorkItem& x, const WorkItem& y) {
    return std::tie(x.node, x.level) < std::tie(y.node, y.level);
  });
  for (WorkItem& item : items) connect_new_links(item.node, item.level, std::move(item.candidates));

  for (uint64_t id : ids) {
    if (levels[id] > *max_level) {
      max_level = levels[id];
      enter_point = id;
    }
  }
  return ids;
}

}  // namespace tarnvale
