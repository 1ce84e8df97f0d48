// Times each available dot-product kernel on batches of random rows, the
// shape the graph search gives it (one query against a handful of rows).
//   dot_kernel_bench [dim=128] [rows=20000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "distance/dot_kernels.h"

using namespace tarnvale;

int main(int argc, char** argv) {
  const size_t dim = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const size_t n_rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  std::mt19937 gen(1);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> data(n_rows * dim), q(dim);
  for (float& x : data) x = nd(gen);
  for (float& x : q) x = nd(gen);
  // Random row picks, as the graph's neighbour lists give them.
  std::vector<const float*> picks(1 << 16);
  for (auto& p : picks) p = data.data() + (gen() % n_rows) * dim;

  std::printf("dim %zu, ns per row (active kernel: %s)\n", dim,
              dot_kernel_name(active_dot_kernel()));
  std::printf("%8s", "batch");
  for (DotKernel k : kAllDotKernels) {
    if (dot_kernel_available(k)) std::printf("%10s", dot_kernel_name(k));
  }
  std::printf("\n");
  float out[64];
  float sink = 0;
  for (size_t batch : {1, 2, 4, 8, 12, 16, 24, 32, 64}) {
    std::printf("%8zu", batch);
    for (DotKernel k : kAllDotKernels) {
      if (!dot_kernel_available(k)) continue;
      const size_t reps = 400000 / batch;
      auto t0 = std::chrono::steady_clock::now();
      size_t at = 0;
      for (size_t r = 0; r < reps; ++r) {
        if (at + batch > picks.size()) at = 0;
        dot_product_many_with(k, q.data(), dim, picks.data() + at, batch, out);
        sink += out[0];
        at += batch;
      }
      double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                      .count();
      std::printf("%10.1f", ns / double(reps * batch));
    }
    std::printf("\n");
  }
  return sink == 12345.0f ? 1 : 0;
}
