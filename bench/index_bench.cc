// Builds an index over random vectors, then measures query throughput and
// recall@10 against brute force.
//   index_bench [rows=20000] [dim=128] [queries=500] [l2sqr|cosine] [norecall]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "index_algorithm/hnsw_index.h"

using namespace tarnvale;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<float> random_rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> out(n * dim);
  for (float& x : out) x = nd(gen);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const size_t nq = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500;
  const DistanceAlgorithm dist =
      argc > 4 && std::strcmp(argv[4], "l2sqr") == 0 ? DistanceAlgorithm::L2Sqr
                                                      : DistanceAlgorithm::Cosine;
  const bool recall = !(argc > 5 && std::strcmp(argv[5], "norecall") == 0);
  const size_t k = 10;

  std::vector<float> data = random_rows(n, dim, 1);
  std::vector<float> queries = random_rows(nq, dim, 2);
  auto row = [&](const std::vector<float>& v, size_t i) {
    return std::span<const float>(v.data() + i * dim, dim);
  };

  HNSWIndex index = HNSWIndex::create(dim, dist, HNSWConfig{0, 200, 16});
  std::array<uint8_t, 32> key{};
  ChaChaRng rng(key);
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) index.add(row(data, i), rng);
  double build = seconds_since(t0);
  std::printf("rows %zu dim %zu %s: build %.2f s (%.0f rows/s)\n", n, dim,
              dist == DistanceAlgorithm::L2Sqr ? "l2sqr" : "cosine", build, n / build);

  std::vector<std::set<uint64_t>> truth(nq);
  for (size_t q = 0; recall && q < nq; ++q) {
    std::vector<std::pair<float, uint64_t>> all(n);
    for (size_t i = 0; i < n; ++i) {
      all[i] = {DistanceAdapter::distance(dist, row(queries, q), row(data, i)), i};
    }
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    for (size_t i = 0; i < k; ++i) truth[q].insert(all[i].second);
  }

  for (uint64_t ef : {10, 50, 100, 150, 300}) {
    size_t hits = 0;
    t0 = std::chrono::steady_clock::now();
    for (size_t q = 0; q < nq; ++q) {
      for (auto [id, d] : index.knn_with_ef(row(queries, q), k, ef)) hits += truth[q].count(id);
    }
    double t = seconds_since(t0);
    std::printf("ef %4llu: %8.0f queries/s, recall@10 %.4f\n", (unsigned long long)ef, nq / t,
                double(hits) / double(nq * k));
  }
  return 0;
}
