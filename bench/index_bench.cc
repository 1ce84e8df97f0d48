// Builds an index over random vectors, then measures query throughput and
// recall@10 against brute force, on one thread.
//   index_bench [rows=20000] [dim=128] [queries=500] [l2sqr|cosine] [options...]
// Options: "norecall" skips the brute force; "batch" builds through batch_add
// (parallel chunks) instead of one add per row; "reps=N" repeats each query
// pass N times and keeps the fastest.
// The digests printed at the end cover every link and every answer, so two
// builds of the code can be checked for identical graphs and results.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "distance/dot_kernels.h"
#include "index_algorithm/hnsw_index.h"

using namespace tarnvale;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rows are standard-normal values in row-major order, n*dim floats; a fixed seed makes the same
// rows on every run, and the caller's seeds 1 and 2 keep data and queries apart.
std::vector<float> random_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& x : out) x = nd(gen);
  return out;
}

// FNV-1a over 64-bit words.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(uint64_t x) {
    // Takes the word one byte at a time, lowest byte first, by shifting, so the digest does not
    // depend on the host's byte order.
    for (int i = 0; i < 8; ++i) {
      h ^= (x >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
};

// Mixes each level's number before that level's links, so a link moved from one level to another
// changes the digest; the entry point goes in last, as ~0 for an empty index.
uint64_t link_digest(const HNSWIndex& index) {
  Digest d;
  for (uint64_t node = 0; node < index.len(); ++node) {
    for (uint64_t level = 0; level <= index.levels()[node]; ++level) {
      d.add(level);
      for (uint32_t id : index.get_links(node, level)) d.add(id);
    }
  }
  d.add(index.enter_point().value_or(~0ull));
  return d.h;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  // Cosine is the default here; only the exact word "l2sqr" selects squared L2.
  const DistanceAlgorithm dist =
      argc > 4 && std::strcmp(argv[4], "l2sqr") == 0 ? DistanceAlgorithm::L2Sqr
                                                      : DistanceAlgorithm::Cosine;
  bool recall = true, batch = false;
  int reps = 1;
  // Options are read only from the fifth argument on, so using one means giving all four
  // positional values first.
  for (int a = 5; a < argc; ++a) {
    if (std::strcmp(argv[a], "norecall") == 0) recall = false;
    if (std::strcmp(argv[a], "batch") == 0) batch = true;
    // A missing or non-numeric count gives 0 from atoi, which is raised to 1.
    if (std::strncmp(argv[a], "reps=", 5) == 0) reps = std::max(1, std::atoi(argv[a] + 5));
  }
  const size_t k = 10;

  std::vector<float> data = random_rows(n, dim, 1);
  std::vector<float> queries = random_rows(nq, dim, 2);
  auto row = [&](const std::vector<float>& v, size_t i) {
    return std::span<const float>(v.data() + i * dim, dim);
  };

  HNSWIndex index = HNSWIndex::create(dim, dist, HNSWConfig{0, 200, 16});
  // A fixed key makes the level draws, and so the graph, repeat from run to run.
  std::array<uint8_t, 32> key{};
  ChaChaRng rng(key);
  auto t0 = std::chrono::steady_clock::now();
  if (batch) {
    index.batch_add(RowMatrix::view(data.data(), n, dim), rng);
  } else {
    for (size_t i = 0; i < n; ++i) index.add(row(data, i), rng);
  }
  double build = seconds_since(t0);
  std::printf("kernel %s; rows %zu dim %zu %s: %s build %.2f s (%.0f rows/s)\n",
              dot_kernel_name(active_dot_kernel()), n, dim,
              dist == DistanceAlgorithm::L2Sqr ? "l2sqr" : "cosine",
              batch ? "batch" : "one-by-one", build, n / build);

  // With norecall these sets stay empty, so hits count zero and no recall is printed.
  std::vector<std::set<uint64_t>> truth(nq);
  for (size_t q = 0; recall && q < nq; ++q) {
    std::vector<std::pair<float, uint64_t>> all(n);
    for (size_t i = 0; i < n; ++i) {
      all[i] = {DistanceAdapter::distance(dist, row(queries, q), row(data, i)), i};
    }
    // Sorting (distance, id) pairs breaks ties in distance by the lower id.
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    for (size_t i = 0; i < k; ++i) truth[q].insert(all[i].second);
  }

  Digest answers;
  for (uint64_t ef : {10, 50, 100, 150, 300}) {
    size_t hits = 0;
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
      // Hits are recounted in every repetition, so they report one pass and not the sum of all.
      hits = 0;
      t0 = std::chrono::steady_clock::now();
      for (size_t q = 0; q < nq; ++q) {
        for (auto [id, d] : index.knn_with_ef(row(queries, q), k, ef)) {
          hits += truth[q].count(id);
          // Answers go into the digest on the first pass only, so the digest does not depend on
          // reps.
          if (r == 0) {
            answers.add(id);
            // The distance's bit pattern goes in, so any change in its exact value changes the
            // digest.
            answers.add(std::bit_cast<uint32_t>(d));
          }
        }
      }
      best = std::min(best, seconds_since(t0));
    }
    if (recall) {
      // Recall is hits over nq*k; for example 500 queries with 4,650 true neighbours found give
      // 4650/5000 = 0.93.
      std::printf("ef %4llu: %8.0f queries/s, recall@10 %.4f\n", (unsigned long long)ef,
                  nq / best, double(hits) / double(nq * k));
    } else {
      std::printf("ef %4llu: %8.0f queries/s\n", (unsigned long long)ef, nq / best);
    }
  }
  std::printf("digest: links %016llx answers %016llx\n", (unsigned long long)link_digest(index),
              (unsigned long long)answers.h);
  return 0;
}
