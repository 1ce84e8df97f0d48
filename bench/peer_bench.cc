// The index core beside hnswlib (Debian's libhnswlib-dev header, compiled
// in peer_hnswlib.cc with -O3 -march=native, as a native pip build of it is),
// on the same rows, queries and timing loop, one thread: build time with one
// add per row, queries per second and recall@10 per search breadth, save and
// load time, and resident memory of each index.
//   peer_bench [fmnist|gauss|small] [l2sqr|cosine] [queries=N] [rows=N]
//   peer_bench bulk [fmnist|gauss|small] [l2sqr|cosine] [rows=N] [rounds=3]
// With no set or distance named, every one runs in turn. "bulk" times one
// parallel load of all rows instead: tarnvale's batch_add against hnswlib's
// addPoint on as many threads (the way its Python binding's add_items runs),
// wall, CPU and the resident memory each index keeps. The engines
// alternate: each step runs for one, then for the other, in the same process.
// Fashion-MNIST comes from /usr/share/datasets/fashion-mnist (Debian
// dataset-fashion-mnist): the 60,000 training images as rows, the test images
// as queries. "gauss" is 100,000 x 128 rows around 100 fixed-seed centres,
// "small" 10,000 x 128 rows drawn the same way: a table whose graph fits in
// the caches, where the search's bookkeeping weighs more than its distances.
// For cosine, hnswlib gets normalised rows in its inner-product space.
//
// Search speed is timed in pairs of whole query passes, one per engine, the
// order swapped from pair to pair, many pairs per breadth: on a shared
// machine a burst of other work slows one pass, not a whole series, so the
// ratio reported is the median of the pairs' ratios, and each engine's QPS its
// best pass. Recall is counted in a pass of its own, outside the timing.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "distance/distance.h"
#include "distance/dot_kernels.h"
#include "idx_images.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/worker_count.h"
#include "peer_engine.h"
#include "rng/chacha_rng.h"

using namespace tarnvale;
using tarnvale_bench::DataSet;
using tarnvale_bench::Engine;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident set size of this process, in bytes.
uint64_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

DataSet fashion_mnist(size_t queries) {
  const std::string dir = "/usr/share/datasets/fashion-mnist/";
  DataSet d;
  d.name = "fashion-mnist";
  size_t count = 0, qdim = 0;
  d.rows = tarnvale_bench::read_idx_images(dir + "train-images-idx3-ubyte.gz", &count, &d.dim);
  d.queries = tarnvale_bench::read_idx_images(dir + "t10k-images-idx3-ubyte.gz", &count, &qdim);
  d.queries.resize(std::min(d.queries.size(), queries * d.dim));
  return d;
}

DataSet clustered_gauss(size_t queries, size_t n) {
  DataSet d;
  d.name = n == 100000 ? "gauss-100k-128" : "gauss-" + std::to_string(n / 1000) + "k-128";
  d.dim = 128;
  const size_t centres = 100;
  std::mt19937 gen(42);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> c(centres * d.dim);
  for (float& x : c) x = nd(gen);
  auto fill = [&](std::vector<float>& out, size_t count) {
    out.resize(count * d.dim);
    for (size_t i = 0; i < count; ++i) {
      const float* ci = c.data() + (gen() % centres) * d.dim;
      for (size_t j = 0; j < d.dim; ++j) out[i * d.dim + j] = ci[j] + 0.35f * nd(gen);
    }
  };
  fill(d.rows, n);
  fill(d.queries, queries);
  return d;
}

// The true 10 nearest rows of every query, by the exact distance.
std::vector<std::set<uint64_t>> ground_truth(const DataSet& d, DistanceAlgorithm dist, size_t k) {
  std::vector<float> norms(d.n());
  for (size_t i = 0; i < d.n(); ++i) norms[i] = norm_of(dist, {d.row(i), d.dim});
  std::vector<const float*> rows(d.n());
  for (size_t i = 0; i < d.n(); ++i) rows[i] = d.row(i);
  std::vector<std::set<uint64_t>> truth(d.nq());
  std::vector<float> dots(d.n());
  std::vector<std::pair<float, uint64_t>> all(d.n());
  for (size_t q = 0; q < d.nq(); ++q) {
    const float nq = norm_of(dist, {d.query(q), d.dim});
    dot_product_many(d.query(q), d.dim, rows.data(), rows.size(), dots.data());
    for (size_t i = 0; i < d.n(); ++i) all[i] = {distance_from_norms(dist, norms[i], nq, dots[i]), i};
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    for (size_t i = 0; i < k; ++i) truth[q].insert(all[i].second);
  }
  return truth;
}

class TarnvaleEngine : public Engine {
 public:
  TarnvaleEngine(size_t dim, DistanceAlgorithm dist) : dim_(dim), dist_(dist) {}
  const char* name() const override { return "tarnvale"; }

  void build(const DataSet& d) override {
    ChaChaRng rng = fresh_index();
    for (size_t i = 0; i < d.n(); ++i) index_->add({d.row(i), dim_}, rng);
  }

  // batch_add on the process's default worker count (the index keeps it);
  // `threads` is only what the peer is given.
  void build_parallel(const DataSet& d, size_t) override {
    ChaChaRng rng = fresh_index();
    index_->batch_add(RowMatrix::view(d.rows.data(), d.n(), dim_), rng);
  }

  void clear() override { index_.reset(); }

  void search(const float* q, size_t k, size_t ef, std::vector<uint64_t>* ids) override {
    ids->clear();
    for (const auto& [id, dist] : index_->knn_with_ef({q, dim_}, k, ef)) ids->push_back(id);
  }

  void save(const std::string& path) override {
    FILE* f = std::fopen(path.c_str(), "wb");
    FdSink sink(fileno(f));
    BinaryWriter w(sink);
    index_->serialize(w);
    w.flush();
    std::fclose(f);
  }

  void load(const std::string& path) override {
    FILE* f = std::fopen(path.c_str(), "rb");
    FdSource source(fileno(f));
    BinaryReader r(source);
    index_.reset();
    index_.emplace(HNSWIndex::deserialize(r));
    index_->rebuild_norm_cache();
    std::fclose(f);
  }

 private:
  // An empty index in place of the last one, and the fixed-seed generator
  // every build draws its levels from.
  ChaChaRng fresh_index() {
    index_.emplace(HNSWIndex::create(dim_, dist_, HNSWConfig{0, 200, 16}));
    return ChaChaRng(std::array<uint8_t, 32>{});
  }

  size_t dim_;
  DistanceAlgorithm dist_;
  std::optional<HNSWIndex> index_;
};

uint64_t file_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return static_cast<uint64_t>(f.tellg());
}

void run(const DataSet& d, DistanceAlgorithm dist) {
  const size_t k = 10;
  const char* dname = dist == DistanceAlgorithm::L2Sqr ? "l2sqr" : "cosine";
  std::printf("\n## %s, %zu x %zu, %zu queries, %s, M 16, ef_construction 200, k 10 (kernel %s)\n",
              d.name.c_str(), d.n(), d.dim, d.nq(), dname, dot_kernel_name(active_dot_kernel()));
  std::fflush(stdout);
  const std::vector<std::set<uint64_t>> truth = ground_truth(d, dist, k);

  TarnvaleEngine tv(d.dim, dist);
  const std::unique_ptr<Engine> hl =
      tarnvale_bench::make_hnswlib_engine(d.dim, dist == DistanceAlgorithm::Cosine);
  Engine* engines[2] = {&tv, hl.get()};

  std::printf("| measure | tarnvale | hnswlib | ratio |\n|---|---|---|---|\n");
  double build_s[2], mem[2];
  for (int e = 0; e < 2; ++e) {
    const uint64_t before = rss_bytes();
    const auto t0 = Clock::now();
    engines[e]->build(d);
    build_s[e] = seconds_since(t0);
    mem[e] = double(rss_bytes() - before);
  }
  std::printf("| build, one add per row (s) | %.2f | %.2f | %.2fx |\n", build_s[0], build_s[1],
              build_s[1] / build_s[0]);
  std::printf("| resident growth of the build (MiB) | %.1f | %.1f | %.2f |\n", mem[0] / 1048576,
              mem[1] / 1048576, mem[0] / mem[1]);
  std::fflush(stdout);

  std::vector<uint64_t> ids;
  for (size_t ef : {16, 32, 64, 128, 150, 256}) {
    double recall[2];
    for (int e = 0; e < 2; ++e) {
      size_t hits = 0;
      for (size_t q = 0; q < d.nq(); ++q) {
        engines[e]->search(d.query(q), k, ef, &ids);
        for (uint64_t id : ids) hits += truth[q].count(id);
      }
      recall[e] = double(hits) / double(d.nq() * k);
    }
    // At least kMinPairs pairs and kMinSeconds of passes, at most kMaxPairs
    // pairs: a small table answers 1,000 queries in a few milliseconds.
    constexpr size_t kMinPairs = 7, kMaxPairs = 61;
    constexpr double kMinSeconds = 2.0;
    double best[2] = {1e30, 1e30}, spent = 0;
    std::vector<double> ratios;
    while (ratios.size() < kMinPairs || (spent < kMinSeconds && ratios.size() < kMaxPairs)) {
      double t[2];
      for (int turn = 0; turn < 2; ++turn) {
        const int e = (ratios.size() + turn) % 2;
        const auto t0 = Clock::now();
        for (size_t q = 0; q < d.nq(); ++q) engines[e]->search(d.query(q), k, ef, &ids);
        t[e] = seconds_since(t0);
        best[e] = std::min(best[e], t[e]);
        spent += t[e];
      }
      ratios.push_back(t[1] / t[0]);
    }
    std::printf("| QPS ef %zu (recall %.4f / %.4f) | %.0f | %.0f | %.2fx |\n", ef, recall[0],
                recall[1], d.nq() / best[0], d.nq() / best[1], median(ratios));
    std::fflush(stdout);
  }

  double save_s[2] = {1e30, 1e30}, load_s[2] = {1e30, 1e30};
  uint64_t bytes[2];
  const std::string path[2] = {"/tmp/peer_bench_tarnvale.bin", "/tmp/peer_bench_hnswlib.bin"};
  for (int rep = 0; rep < 3; ++rep) {
    for (int e = 0; e < 2; ++e) {
      auto t0 = Clock::now();
      engines[e]->save(path[e]);
      save_s[e] = std::min(save_s[e], seconds_since(t0));
      bytes[e] = file_size(path[e]);
      t0 = Clock::now();
      engines[e]->load(path[e]);
      load_s[e] = std::min(load_s[e], seconds_since(t0));
    }
  }
  const double gib = 1024.0 * 1024.0 * 1024.0;
  std::printf("| save (s, GiB/s) | %.3f (%.2f) | %.3f (%.2f) | %.2fx |\n", save_s[0],
              bytes[0] / gib / save_s[0], save_s[1], bytes[1] / gib / save_s[1],
              save_s[1] / save_s[0]);
  std::printf("| load from the page cache (s, GiB/s) | %.3f (%.2f) | %.3f (%.2f) | %.2fx |\n",
              load_s[0], bytes[0] / gib / load_s[0], load_s[1], bytes[1] / gib / load_s[1],
              load_s[1] / load_s[0]);
  // The loaded indexes answer as the built ones did.
  size_t hits[2] = {0, 0};
  for (int e = 0; e < 2; ++e) {
    for (size_t q = 0; q < d.nq(); ++q) {
      engines[e]->search(d.query(q), k, 64, &ids);
      for (uint64_t id : ids) hits[e] += truth[q].count(id);
    }
  }
  std::printf("| recall@10 at ef 64 after load | %.4f | %.4f | |\n", double(hits[0]) / (d.nq() * k),
              double(hits[1]) / (d.nq() * k));
  for (const std::string& p : path) std::remove(p.c_str());
  std::fflush(stdout);
}

// CPU time (user + system) of the whole process so far, in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One bulk load per engine per round, the order swapped from round to
// round: tarnvale's batch_add on its default worker count against hnswlib on
// as many threads. Wall and CPU are each engine's best round, their ratios
// the median of the rounds' ratios. (Memory is left to bulk_load.py, which
// loads each index in a fresh process: here one index reuses the pages the
// one before freed.)
void run_bulk(const DataSet& d, DistanceAlgorithm dist, size_t rounds) {
  const char* dname = dist == DistanceAlgorithm::L2Sqr ? "l2sqr" : "cosine";
  const size_t threads = static_cast<size_t>(default_worker_count());
  std::printf("\n## bulk load, %s, %zu x %zu, %s, M 16, ef_construction 200, %zu threads\n",
              d.name.c_str(), d.n(), d.dim, dname, threads);
  std::printf("| measure | tarnvale | hnswlib | ratio |\n|---|---|---|---|\n");
  std::fflush(stdout);
  TarnvaleEngine tv(d.dim, dist);
  const std::unique_ptr<Engine> hl =
      tarnvale_bench::make_hnswlib_engine(d.dim, dist == DistanceAlgorithm::Cosine);
  Engine* engines[2] = {&tv, hl.get()};
  std::vector<double> wall[2], cpu[2], wall_ratio, cpu_ratio;
  for (size_t r = 0; r < rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const int e = (r + turn) % 2;
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      engines[e]->build_parallel(d, threads);
      wall[e].push_back(seconds_since(t0));
      cpu[e].push_back(cpu_seconds() - c0);
      engines[e]->clear();
    }
    wall_ratio.push_back(wall[0].back() / wall[1].back());
    cpu_ratio.push_back(cpu[0].back() / cpu[1].back());
  }
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("| wall (s; ratio in speed, above 1: tarnvale faster) | %.2f | %.2f | %.2fx |\n",
              best(wall[0]), best(wall[1]), 1.0 / median(wall_ratio));
  std::printf("| CPU, user + system (s; ratio tarnvale / hnswlib) | %.1f | %.1f | %.2f |\n",
              best(cpu[0]), best(cpu[1]), median(cpu_ratio));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> sets, dists;
  size_t queries = 1000, rows = 0, rounds = 3;
  bool bulk = false;
  for (int a = 1; a < argc; ++a) {
    const std::string s = argv[a];
    if (s == "bulk") bulk = true;
    if (s.rfind("rounds=", 0) == 0) {
      rounds = std::max<size_t>(1, std::strtoull(s.c_str() + 7, nullptr, 10));
    }
    if (s == "fmnist" || s == "gauss" || s == "small") sets.push_back(s);
    if (s == "l2sqr" || s == "cosine") dists.push_back(s);
    if (s.rfind("queries=", 0) == 0) queries = std::strtoull(s.c_str() + 8, nullptr, 10);
    if (s.rfind("rows=", 0) == 0) rows = std::strtoull(s.c_str() + 5, nullptr, 10);
  }
  if (sets.empty()) sets = {"fmnist", "gauss", "small"};
  if (dists.empty()) dists = {"l2sqr", "cosine"};
  std::printf("# tarnvale index core vs hnswlib (header, -O3 -march=native), %s\n",
              bulk ? "bulk loads" : "one thread");
  for (const std::string& s : sets) {
    DataSet d = s == "fmnist"  ? fashion_mnist(queries)
                : s == "gauss" ? clustered_gauss(queries, 100000)
                               : clustered_gauss(queries, 10000);
    if (rows > 0 && rows < d.n()) d.rows.resize(rows * d.dim);
    for (const std::string& dn : dists) {
      const DistanceAlgorithm dist =
          dn == "l2sqr" ? DistanceAlgorithm::L2Sqr : DistanceAlgorithm::Cosine;
      if (bulk) {
        run_bulk(d, dist, rounds);
      } else {
        run(d, dist);
      }
    }
  }
  return 0;
}
