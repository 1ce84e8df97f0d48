#include "database/metadata_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../index/hnsw_test_util.h"
#include "common/panic.h"
#include "index_algorithm/batch_test_hook.h"
#include "test_util.h"

namespace tarnvale {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::expect_db_error;

MetadataMap meta_id(uint64_t i) { return {{"id", std::to_string(i)}}; }

// Row i is a vector unlike every other row, so a swapped row shows.
std::vector<float> row_vec(uint64_t i, uint64_t dim) {
  std::vector<float> v(dim);
  for (uint64_t j = 0; j < dim; ++j) v[j] = static_cast<float>(i * 10 + j) * 0.25f - 3.0f;
  return v;
}

// The table content's own view of its invariant.
void expect_consistent(const MetadataIndex& t) {
  EXPECT_EQ(t.metadata.size(), t.len());
}

TEST(MetadataIndexTest, CreateRefusesDimensionZero) {
  for (auto dist : {DistanceAlgorithm::L2Sqr, DistanceAlgorithm::Cosine}) {
    expect_db_error([&] { MetadataIndex::create(0, dist); }, "Dimension must be greater than 0");
  }
}

TEST(MetadataIndexTest, CreateUsesBuiltInParameters) {
  MetadataIndex t = MetadataIndex::create(3, DistanceAlgorithm::Cosine);
  EXPECT_EQ(t.dim(), 3u);
  EXPECT_EQ(t.dist(), DistanceAlgorithm::Cosine);
  EXPECT_EQ(t.len(), 0u);
  EXPECT_EQ(t.inner.config().M, 16u);
  EXPECT_EQ(t.inner.config().M0, 32u);
  EXPECT_EQ(t.inner.config().ef_construction, 200u);
  EXPECT_EQ(t.inner.config().ef_search, 150u);
  EXPECT_EQ(t.inner.config().capacity, 0u);
}

TEST(MetadataIndexTest, EmptyTableHasNoRowsAndNoHits) {
  MetadataIndex t = MetadataIndex::create(2, DistanceAlgorithm::L2Sqr);
  expect_db_error([&] { t.get_row_by_id(0); }, "Index out of range");
  const std::vector<float> q{1.0f, 2.0f};
  struct Case {
    uint64_t k;
    std::optional<uint64_t> ef;
  };
  for (Case c : {Case{1, std::nullopt}, Case{10, 1}, Case{0, 5}, Case{3, 300}}) {
    EXPECT_TRUE(t.search(q, c.k, c.ef, std::nullopt).empty()) << "k=" << c.k;
  }
}

TEST(MetadataIndexTest, RowsReadBackUpToTheLast) {
  const uint64_t dim = 3, n = 7;
  MetadataIndex t = MetadataIndex::create(dim, DistanceAlgorithm::Cosine);
  for (uint64_t i = 0; i < n; ++i) {
    // Row 2 has no metadata at all: it must come back as an empty map.
    t.add(row_vec(i, dim), i == 2 ? MetadataMap{} : meta_id(i));
  }
  ASSERT_EQ(t.len(), n);
  expect_consistent(t);
  for (uint64_t i = 0; i < n; ++i) {
    auto [vec, meta] = t.get_row_by_id(i);
    EXPECT_EQ(vec, row_vec(i, dim)) << "row " << i;
    EXPECT_EQ(meta, i == 2 ? MetadataMap{} : meta_id(i)) << "row " << i;
  }
  for (uint64_t id : {n, n + 1, std::numeric_limits<uint64_t>::max()}) {
    expect_db_error([&] { t.get_row_by_id(id); }, "Index out of range");
  }
}

TEST(MetadataIndexTest, HandedOutCopiesAreIndependent) {
  MetadataIndex t = MetadataIndex::create(2, DistanceAlgorithm::L2Sqr);
  t.add({1.0f, 2.0f}, {{"k", "v"}});
  {
    auto [vec, meta] = t.get_row_by_id(0);
    vec[0] = 99.0f;
    vec.push_back(5.0f);
    meta["k"] = "changed";
    meta["new"] = "x";
  }
  {
    auto hits = t.search(std::vector<float>{1.0f, 2.0f}, 1, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    hits[0].first["k"] = "changed by hit";
  }
  auto [vec, meta] = t.get_row_by_id(0);
  EXPECT_EQ(vec, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(meta, (MetadataMap{{"k", "v"}}));
}

TEST(MetadataIndexTest, AddRefusesWrongLengthBeforeAnythingChanges) {
  MetadataIndex t = MetadataIndex::create(3, DistanceAlgorithm::L2Sqr);
  t.add({1, 2, 3}, meta_id(0));
  for (size_t len : {0u, 2u, 4u, 30u}) {
    expect_db_error([&] { t.add(std::vector<float>(len, 1.0f), meta_id(9)); },
                    "Dimension mismatch (3 != " + std::to_string(len) + ")");
    EXPECT_EQ(t.len(), 1u);
    expect_consistent(t);
  }
}

TEST(MetadataIndexTest, BatchAddRefusesWholeBatchOnFirstWrongVector) {
  MetadataIndex t = MetadataIndex::create(3, DistanceAlgorithm::Cosine);
  t.add({1, 2, 3}, meta_id(0));
  std::vector<std::vector<float>> vecs{{1, 1, 1}, {1, 2}, {1, 1, 1}, {1, 2, 3, 4, 5}};
  std::vector<MetadataMap> metas{meta_id(1), meta_id(2), meta_id(3), meta_id(4)};
  expect_db_error([&] { t.batch_add(RowMatrix::copy_of(vecs), metas); },
                  "Dimension mismatch (3 != 2)");
  EXPECT_EQ(t.len(), 1u);
  expect_consistent(t);
}

TEST(MetadataIndexTest, BatchAddWithListsOfDifferentLengthsIsFatal) {
  struct Case {
    size_t vecs, metas;
  };
  for (Case c : {Case{2, 1}, Case{0, 1}, Case{1, 0}, Case{3, 5}}) {
    MetadataIndex t = MetadataIndex::create(2, DistanceAlgorithm::L2Sqr);
    t.add({0, 1}, meta_id(0));
    std::vector<std::vector<float>> vecs(c.vecs, std::vector<float>{1, 1});
    std::vector<MetadataMap> metas(c.metas, meta_id(7));
    EXPECT_THROW(t.batch_add(RowMatrix::copy_of(vecs), metas), Panic)
        << c.vecs << " vs " << c.metas;
    EXPECT_EQ(t.len(), 1u);
    expect_consistent(t);
  }
}

TEST(MetadataIndexTest, BatchAddOfTwoEmptyListsChangesNothing) {
  MetadataIndex t = MetadataIndex::create(2, DistanceAlgorithm::L2Sqr);
  t.add({0, 1}, meta_id(0));
  t.batch_add({}, {});
  EXPECT_EQ(t.len(), 1u);
  expect_consistent(t);
}

// Row n + i holds vector i and metadata map i of the batch, on the one-at-a-time
// path and on the parallel path (made reachable here by lowering the threshold).
TEST(MetadataIndexTest, BatchAddMapsEachVectorToItsMetadata) {
  struct Case {
    const char* name;
    uint64_t parallel_threshold;
    uint64_t inner_batch_size;
  };
  for (Case c : {Case{"one at a time", 1000, 8}, Case{"parallel chunks", 4, 4},
                 Case{"odd chunks", 3, 5}}) {
    SCOPED_TRACE(c.name);
    const uint64_t dim = 4, before = 5, m = 40;
    MetadataIndex t = MetadataIndex::create(dim, DistanceAlgorithm::L2Sqr);
    HNSWIndexTestAccess::config(t.inner).parallel_threshold = c.parallel_threshold;
    HNSWIndexTestAccess::config(t.inner).inner_batch_size = c.inner_batch_size;
    for (uint64_t i = 0; i < before; ++i) t.add(row_vec(i, dim), meta_id(i));
    std::vector<std::vector<float>> vecs;
    std::vector<MetadataMap> metas;
    for (uint64_t i = 0; i < m; ++i) {
      vecs.push_back(row_vec(before + i, dim));
      metas.push_back({{"batch", std::to_string(i)}, {"id", std::to_string(before + i)}});
    }
    t.batch_add(RowMatrix::copy_of(vecs), metas);
    ASSERT_EQ(t.len(), before + m);
    expect_consistent(t);
    for (uint64_t i = 0; i < m; ++i) {
      auto [vec, meta] = t.get_row_by_id(before + i);
      EXPECT_EQ(vec, vecs[i]) << "batch row " << i;
      EXPECT_EQ(meta, metas[i]) << "batch row " << i;
    }
    // Every row is its own nearest neighbour, with its own metadata.
    for (uint64_t i = 0; i < before + m; ++i) {
      auto hits = t.search(row_vec(i, dim), 1, std::nullopt, std::nullopt);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].first.at("id"), std::to_string(i));
    }
  }
}

// A fatal error inside the index after the metadata was appended must not
// leave metadata for rows that the index does not hold.
TEST(MetadataIndexTest, FatalInsertionKeepsMetadataAndRowsInStep) {
  {
    // A chunk size of 0 (only a damaged file carries one) fails every batch.
    MetadataIndex t = MetadataIndex::create(2, DistanceAlgorithm::L2Sqr);
    t.add({0, 1}, meta_id(0));
    HNSWIndexTestAccess::config(t.inner).inner_batch_size = 0;
    EXPECT_THROW(t.batch_add(RowMatrix::copy_of(std::vector<std::vector<float>>{{1, 1}, {2, 2}}),
                             {meta_id(1), meta_id(2)}),
                 Panic);
    EXPECT_EQ(t.len(), 1u);
    expect_consistent(t);
  }
  {
    // A top level above the entry node's own: the descent fails after the new
    // row was appended, and the row is taken back with its metadata.
    MetadataIndex t = MetadataIndex::create(2, DistanceAlgorithm::L2Sqr);
    t.add({0, 1}, meta_id(0));
    ASSERT_EQ(t.inner.levels()[0], t.inner.max_level().value());
    HNSWIndexTestAccess::max_level(t.inner) = t.inner.levels()[0] + 20;
    EXPECT_THROW(t.add({1, 1}, meta_id(1)), Panic);
    EXPECT_EQ(t.len(), 1u);
    expect_consistent(t);
  }
}

std::atomic<int> g_lists_before_failure{0};

// Fails the linking of a chunk part-way: its lists are written while the
// next chunk searches, so the failure takes that chunk back too.
void fail_after_some_lists(BatchStep step, size_t) {
  if (step == BatchStep::kLink && g_lists_before_failure.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
}

// A parallel chunk that fails half-way (memory exhausted in one of its
// tasks) is taken back whole, metadata included: the table is as after the
// last complete chunk, and it saves and loads.
TEST(MetadataIndexTest, FailedBatchChunkLeavesTheTableAsAfterTheLastChunk) {
  test::TempDir dir;
  MetadataIndex t = MetadataIndex::create(3, DistanceAlgorithm::Cosine);
  HNSWIndexTestAccess::config(t.inner).inner_batch_size = 8;
  HNSWIndexTestAccess::config(t.inner).parallel_threshold = 16;
  for (uint64_t i = 0; i < 16; ++i) t.add(row_vec(i, 3), meta_id(i));
  std::vector<std::vector<float>> vecs;
  std::vector<MetadataMap> metas;
  for (uint64_t i = 16; i < 40; ++i) {
    vecs.push_back(row_vec(i, 3));
    metas.push_back(meta_id(i));
  }
  // The first chunk's 8 searches and its lists pass; the second chunk fails.
  MetadataIndex after_first_chunk = t;
  after_first_chunk.batch_add(RowMatrix::copy_of({vecs.begin(), 8}),
                              {metas.begin(), metas.begin() + 8});
  g_lists_before_failure = 1000;
  set_batch_test_hook(fail_after_some_lists);
  t.batch_add(RowMatrix::copy_of({vecs.begin(), 8}), {metas.begin(), metas.begin() + 8});
  g_lists_before_failure = 2;
  EXPECT_THROW(t.batch_add(RowMatrix::copy_of({vecs.begin() + 8, vecs.end()}),
                           {metas.begin() + 8, metas.end()}),
               std::bad_alloc);
  set_batch_test_hook(nullptr);

  EXPECT_EQ(t.len(), 24u);
  expect_consistent(t);
  EXPECT_EQ(t.metadata, after_first_chunk.metadata);
  t.save(dir.file("t.db"));
  after_first_chunk.save(dir.file("u.db"));
  EXPECT_EQ(test::read_all(dir.file("t.db")), test::read_all(dir.file("u.db")));
  MetadataIndex back = MetadataIndex::load(dir.file("t.db"));
  EXPECT_EQ(back.metadata, t.metadata);
  for (uint64_t i = 0; i < 24; ++i) {
    const auto hits = back.search(row_vec(i, 3), 1, std::nullopt, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
  }
}

// Rows on one axis under L2Sqr: the distances from the origin are exact
// squares, 0, 1, 4, 9, 16, 25.
class MetadataIndexSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint64_t i = 0; i < 6; ++i) {
      t_.add({static_cast<float>(i), 0.0f}, meta_id(i));
    }
  }
  std::vector<float> distances(const std::vector<SearchHit>& hits) {
    std::vector<float> d;
    for (const auto& h : hits) {
      d.push_back(h.second);
      // Each hit carries its own row's metadata.
      EXPECT_EQ(h.first.at("id"), std::to_string(static_cast<uint64_t>(std::sqrt(h.second))));
    }
    return d;
  }
  const std::vector<float> origin_{0.0f, 0.0f};
  MetadataIndex t_ = MetadataIndex::create(2, DistanceAlgorithm::L2Sqr);
};

TEST_F(MetadataIndexSearchTest, BreadthAndK) {
  struct Case {
    uint64_t k;
    std::optional<uint64_t> ef;
    std::vector<float> expected;
  };
  const std::vector<Case> cases{
      {0, std::nullopt, {}},                  // k = 0, stored breadth
      {0, 4, {}},                             // k = 0, explicit breadth
      {3, std::nullopt, {0, 1, 4}},
      {3, 1, {0, 1, 4}},                      // ef below k: breadth k
      {4, 0, {0, 1, 4, 9}},
      {100, std::nullopt, {0, 1, 4, 9, 16, 25}},  // k above the row count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distances(t_.search(origin_, c.k, c.ef, std::nullopt)), c.expected)
        << "k=" << c.k << " ef=" << (c.ef ? std::to_string(*c.ef) : "none");
  }
}

TEST_F(MetadataIndexSearchTest, UpperBoundIsInclusiveAndAppliedAfterK) {
  struct Case {
    uint64_t k;
    std::optional<float> bound;
    std::vector<float> expected;
  };
  const std::vector<Case> cases{
      {10, std::nullopt, {0, 1, 4, 9, 16, 25}},
      {10, 4.0f, {0, 1, 4}},                            // equal distance kept
      {10, std::nextafter(4.0f, 0.0f), {0, 1}},         // next float up dropped
      {10, std::nextafter(4.0f, kInf), {0, 1, 4}},
      {10, 0.0f, {0}},
      {10, -0.0f, {0}},                                 // -0 == +0
      {10, std::nextafter(0.0f, -1.0f), {}},
      {10, kInf, {0, 1, 4, 9, 16, 25}},
      {10, -kInf, {}},
      {10, kNaN, {}},                                   // NaN lets nothing pass
      {2, 100.0f, {0, 1}},                              // never brings in farther rows
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distances(t_.search(origin_, c.k, std::nullopt, c.bound)), c.expected)
        << "bound=" << (c.bound ? std::to_string(*c.bound) : "none");
  }
}

TEST_F(MetadataIndexSearchTest, NaNDistancesNeverPass) {
  const std::vector<float> q{kNaN, 0.0f};
  EXPECT_TRUE(t_.search(q, 5, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(t_.search(q, 5, std::nullopt, kInf).empty());
}

TEST_F(MetadataIndexSearchTest, InfiniteDistanceKeptWithoutBound) {
  // |q|^2 overflows: every distance is +inf, and equal distances collapse into
  // one hit.
  const std::vector<float> q{1e30f, 0.0f};
  auto hits = t_.search(q, 5, std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].second, kInf);
  EXPECT_EQ(t_.search(q, 5, std::nullopt, kInf).size(), 1u);
  EXPECT_TRUE(t_.search(q, 5, std::nullopt, std::numeric_limits<float>::max()).empty());
}

TEST_F(MetadataIndexSearchTest, EqualDistancesGiveOneHit) {
  // Also at distance 25 from the origin. (A tie with a row in the middle of
  // the chain could hide the rows beyond it: candidate sets keep one pair per
  // distance, so only one of the two tied rows would be expanded.)
  t_.add({0.0f, 5.0f}, meta_id(5));
  auto hits = t_.search(origin_, 10, std::nullopt, std::nullopt);
  EXPECT_EQ(distances(hits), (std::vector<float>{0, 1, 4, 9, 16, 25}));
}

}  // namespace
}  // namespace tarnvale
