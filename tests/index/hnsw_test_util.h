// Small helpers shared by the index tests.
#ifndef TARNVALE_TESTS_INDEX_HNSW_TEST_UTIL_H_
#define TARNVALE_TESTS_INDEX_HNSW_TEST_UTIL_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "common/binary_io.h"
#include "index_algorithm/hnsw_index.h"
#include "rng/chacha_rng.h"

namespace tarnvale {

// The test-only door into HNSWIndex: writable references to the fields that
// the index's own operations keep consistent, so that tests can change
// settings, flag nodes deleted or break invariants on purpose. Production
// code reads through the index's accessors instead.
struct HNSWIndexTestAccess {
  static HNSWInnerConfig& config(HNSWIndex& x) { return x.config_; }
  static std::vector<bool>& deleted(HNSWIndex& x) {
    x.flagged_deleted_ = true;  // whatever the test sets
    return x.deleted_;
  }
  static uint64_t& num_deleted(HNSWIndex& x) { return x.num_deleted_; }
  static std::optional<uint64_t>& max_level(HNSWIndex& x) { return x.max_level_; }
  static std::optional<uint64_t>& enter_point(HNSWIndex& x) { return x.enter_point_; }
  static std::vector<float>& norm_cache(HNSWIndex& x) { return x.norm_cache_; }

  // The index's internal steps, for tests that drive them one by one.
  static uint64_t random_level(const HNSWIndex& x, RandomSource& g) { return x.random_level(g); }
  static uint64_t push_init(HNSWIndex& x, std::span<const float> v, uint64_t level) {
    return x.push_init(v, level);
  }
  static uint64_t get_links_len_checked(const HNSWIndex& x, uint64_t node, uint64_t level) {
    return x.get_links_len_checked(node, level);
  }
  static std::span<uint32_t> get_links_mut(HNSWIndex& x, uint64_t node, uint64_t level) {
    return x.get_links_mut(node, level);
  }
  static void put_links(HNSWIndex& x, uint64_t node, uint64_t level,
                        std::span<const uint32_t> ids) {
    x.put_links(node, level, ids);
  }
  static void set_links_len(HNSWIndex& x, uint64_t node, uint64_t level, uint64_t count) {
    x.set_links_len(node, level, count);
  }
  static float dist_with_cache(const HNSWIndex& x, uint64_t id, std::span<const float> v,
                               float nv) {
    return x.dist_with_cache(id, v, nv);
  }
  static float node_distance(const HNSWIndex& x, uint64_t a, uint64_t b) {
    return x.node_distance(a, b);
  }
  static void connect_new_links(HNSWIndex& x, uint64_t node, uint64_t level, ResultSet candidates) {
    x.connect_new_links(node, level, std::move(candidates));
  }
};

}  // namespace tarnvale

namespace tarnvale::testing_util {

using Access = HNSWIndexTestAccess;

// Level-draw words for M = 16 (ml = 1 / ln 16).
inline constexpr uint32_t kLevel0Word = 0x80000000u;  // r = 0.5
inline constexpr uint32_t kLevel1Word = 1u << 27;     // r = 2^-5
inline constexpr uint32_t kLevel2Word = 1u << 23;     // r = 2^-9
inline constexpr uint32_t kLevel3Word = 1u << 19;     // r = 2^-13

// Threads that help whatever column is offered in `column` (the way the
// batch's idle threads do) from construction until destruction.
class ColumnHelpers {
 public:
  ColumnHelpers(OfferedColumn& column, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &column] {
        while (!stop_.load()) column.help();
      });
    }
  }
  ~ColumnHelpers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  ColumnHelpers(const ColumnHelpers&) = delete;
  ColumnHelpers& operator=(const ColumnHelpers&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Hands out the given words in turn, then starts over.
class ScriptedSource : public RandomSource {
 public:
  explicit ScriptedSource(std::vector<uint32_t> words) : words_(std::move(words)) {}
  uint32_t next_u32() override { return words_[pos_++ % words_.size()]; }
  std::unique_ptr<RandomSource> save() const override {
    return std::make_unique<ScriptedSource>(*this);
  }
  void restore(const RandomSource& saved) override {
    *this = dynamic_cast<const ScriptedSource&>(saved);
  }

 private:
  std::vector<uint32_t> words_;
  size_t pos_ = 0;
};

inline ChaChaRng seeded_rng(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  key[0] = seed;
  return ChaChaRng(key);
}

// An index with the built-in parameters and a fixed worker count.
inline HNSWIndex new_index(uint64_t dim, DistanceAlgorithm dist, uint64_t batch = 8) {
  HNSWIndex x = HNSWIndex::create(dim, dist, HNSWConfig{0, 200, 16});
  Access::config(x).inner_batch_size = batch;
  return x;
}

// The index's bytes (any index type with the encoding's serialize).
template <typename Index>
std::vector<uint8_t> encode(const Index& x) {
  VectorSink sink;
  BinaryWriter w(sink);
  x.serialize(w);
  w.flush();
  return sink.bytes;
}

// An index decoded from bytes, its norms not yet rebuilt.
template <typename Index = HNSWIndex>
Index decode(const std::vector<uint8_t>& bytes) {
  SpanSource src(bytes.data(), bytes.size());
  BinaryReader r(src);
  return Index::deserialize(r);
}

// n random vectors with standard normal values.
inline std::vector<std::vector<float>> gaussian_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = nd(gen);
  }
  return out;
}

// n random vectors with values uniform in [-1, 1).
inline std::vector<std::vector<float>> random_vectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = u(gen);
  }
  return out;
}

// Rows [from, to) of vs as one block, as a batch takes them.
inline RowMatrix matrix(const std::vector<std::vector<float>>& vs, size_t from = 0,
                        size_t to = SIZE_MAX) {
  from = std::min(from, vs.size());
  to = std::min(to, vs.size());
  return RowMatrix::copy_of(std::span(vs).subspan(from, to - from));
}

}  // namespace tarnvale::testing_util

#endif  // TARNVALE_TESTS_INDEX_HNSW_TEST_UTIL_H_
