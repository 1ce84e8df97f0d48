// Times building an index one add per row against one batch_add of all rows,
// on Fashion-MNIST (60,000 x 784, from the dataset-fashion-mnist package) or
// on a fixed-seed synthetic set (100,000 x 128 clustered Gaussians), with the
// built-in parameters (M 16, ef_construction 200) and the process's default
// worker count.
//   batch_bench [fashion|synthetic] [l2sqr|cosine] [rows=N] [batch-only]
// The digest of each index's encoding is printed, so that two builds of the
// code can be checked for byte-identical graphs (the level draws come from a
// fixed-seed generator).
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "idx_images.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/worker_count.h"
#include "rng/chacha_rng.h"

using namespace tarnvale;

namespace {

constexpr const char* kFashion = "/usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz";

struct Rows {
  std::vector<float> values;
  size_t n = 0;
  size_t dim = 0;
};

// The training images, one row of 784 pixel values (0 to 255) each.
Rows fashion_mnist() {
  Rows r;
  r.values = tarnvale_bench::read_idx_images(kFashion, &r.n, &r.dim);
  return r;
}

// 100 cluster centres drawn from N(0, 1), each row a centre plus N(0, 0.25).
Rows synthetic() {
  Rows r;
  r.n = 100000;
  r.dim = 128;
  std::mt19937 gen(20261212);
  std::normal_distribution<float> centre(0.0f, 1.0f), spread(0.0f, 0.25f);
  std::vector<float> centres(100 * r.dim);
  for (float& x : centres) x = centre(gen);
  r.values.resize(r.n * r.dim);
  for (size_t i = 0; i < r.n; ++i) {
    const size_t c = gen() % 100;
    for (size_t j = 0; j < r.dim; ++j) r.values[i * r.dim + j] = centres[c * r.dim + j] + spread(gen);
  }
  return r;
}

uint64_t encoding_digest(const HNSWIndex& index) {
  VectorSink sink;
  BinaryWriter w(sink);
  index.serialize(w);
  w.flush();
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (uint8_t b : sink.bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

double build(const Rows& rows, DistanceAlgorithm dist, bool batch, uint64_t* digest) {
  HNSWIndex index = HNSWIndex::create(rows.dim, dist, HNSWConfig{0, 200, 16});
  std::array<uint8_t, 32> key{};
  key[0] = 7;
  ChaChaRng rng(key);
  const RowMatrix all = RowMatrix::view(rows.values.data(), rows.n, rows.dim);
  const auto t0 = std::chrono::steady_clock::now();
  if (batch) {
    index.batch_add(all, rng);
  } else {
    for (size_t i = 0; i < all.rows(); ++i) index.add(all.row(i), rng);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *digest = encoding_digest(index);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool fashion = !(argc > 1 && std::strcmp(argv[1], "synthetic") == 0);
  const DistanceAlgorithm dist = argc > 2 && std::strcmp(argv[2], "cosine") == 0
                                     ? DistanceAlgorithm::Cosine
                                     : DistanceAlgorithm::L2Sqr;
  size_t limit = 0;
  bool batch_only = false;
  for (int a = 3; a < argc; ++a) {
    if (std::strncmp(argv[a], "rows=", 5) == 0) limit = std::strtoull(argv[a] + 5, nullptr, 10);
    if (std::strcmp(argv[a], "batch-only") == 0) batch_only = true;
  }
  Rows rows = fashion ? fashion_mnist() : synthetic();
  if (limit > 0 && limit < rows.n) {
    rows.n = limit;
    rows.values.resize(rows.n * rows.dim);
  }
  std::printf("%s %zu x %zu %s, worker count %llu\n", fashion ? "fashion-mnist" : "synthetic",
              rows.n, rows.dim, dist == DistanceAlgorithm::L2Sqr ? "l2sqr" : "cosine",
              static_cast<unsigned long long>(default_worker_count()));
  uint64_t batch_digest = 0;
  const double batch_s = build(rows, dist, true, &batch_digest);
  std::printf("one batch_add:    %8.2f s  digest %016llx\n", batch_s,
              static_cast<unsigned long long>(batch_digest));
  if (!batch_only) {
    uint64_t add_digest = 0;
    const double add_s = build(rows, dist, false, &add_digest);
    std::printf("one add per row:  %8.2f s  digest %016llx\n", add_s,
                static_cast<unsigned long long>(add_digest));
    std::printf("speed-up: %.2fx\n", add_s / batch_s);
  }
  return 0;
}
