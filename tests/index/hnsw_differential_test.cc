// The index against a frozen copy of its earlier self (hnsw_reference.h):
// the same rows inserted one at a time must give the same links, the same
// answers bit for bit and the same bytes, however awkward the data.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/binary_io.h"
#include "hnsw_reference.h"
#include "hnsw_test_util.h"
#include "index_algorithm/hnsw_index.h"
#include "rng/chacha_rng.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

using namespace testing_util;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Kinds of values: every kind keeps ties, duplicates or non-finite values
// frequent enough to matter.
enum class Values {
  kGauss,      // distinct distances almost always
  kSmallInts,  // coordinates in {0, 1, 2}: equal distances everywhere
  kDuplicates, // a handful of distinct rows, each repeated many times
  kNonFinite,  // mostly small integers, some NaN, +inf and -inf
};

struct DiffCase {
  const char* name;
  DistanceAlgorithm dist;
  Values values;
  size_t rows;
  size_t dim;
  uint64_t M;
  uint64_t ef_construction;
};

class ValueSource {
 public:
  ValueSource(Values kind, size_t dim, uint32_t seed) : kind_(kind), dim_(dim), gen_(seed) {
    for (int i = 0; i < 5; ++i) pool_.push_back(draw_row(Values::kSmallInts));
  }

  std::vector<float> row() {
    if (kind_ == Values::kDuplicates && gen_() % 4 != 0) return pool_[gen_() % pool_.size()];
    return draw_row(kind_);
  }

 private:
  std::vector<float> draw_row(Values kind) {
    std::vector<float> v(dim_);
    for (float& x : v) {
      switch (kind) {
        case Values::kGauss: x = nd_(gen_); break;
        case Values::kSmallInts:
        case Values::kDuplicates: x = float(gen_() % 3); break;
        case Values::kNonFinite: {
          const uint32_t r = gen_() % 40;
          x = r == 0 ? kNaN : r == 1 ? kInf : r == 2 ? -kInf : float(gen_() % 3);
          break;
        }
      }
    }
    return v;
  }

  Values kind_;
  size_t dim_;
  std::mt19937 gen_;
  std::normal_distribution<float> nd_{0.0f, 1.0f};
  std::vector<std::vector<float>> pool_;
};

// Decoded with the norms rebuilt, ready to search.
template <typename Index>
Index searchable(const std::vector<uint8_t>& bytes) {
  Index x = decode<Index>(bytes);
  x.rebuild_norm_cache();
  return x;
}

using BitPairs = std::vector<std::pair<uint64_t, uint32_t>>;

BitPairs bits_of(const KnnResult& r) {
  BitPairs out;
  for (auto [id, d] : r) out.emplace_back(id, std::bit_cast<uint32_t>(d));
  return out;
}

template <typename Set>
BitPairs bits_of_set(const Set& rs) {
  BitPairs out;
  for (const auto& p : rs.pairs()) out.emplace_back(p.index, std::bit_cast<uint32_t>(p.distance));
  return out;
}

// Every link list, every level, the entry point and the top level agree.
void expect_same_graph(const HNSWIndex& fast, const reference::HNSWIndex& ref) {
  ASSERT_EQ(fast.len(), ref.len());
  ASSERT_EQ(fast.max_level(), ref.max_level);
  ASSERT_EQ(fast.enter_point(), ref.enter_point);
  for (uint64_t node = 0; node < ref.len(); ++node) {
    ASSERT_EQ(fast.levels()[node], ref.levels[node]) << "node " << node;
    for (uint64_t level = 0; level <= ref.levels[node]; ++level) {
      std::span<const uint32_t> a = fast.get_links(node, level);
      std::span<const uint32_t> b = ref.get_links(node, level);
      ASSERT_EQ(std::vector<uint32_t>(a.begin(), a.end()), std::vector<uint32_t>(b.begin(), b.end()))
          << "node " << node << " level " << level;
    }
  }
}

// Queries of every length around the dimension (shorter queries use their
// prefix, longer ones the row's length), with the case's values.
void expect_same_answers(const HNSWIndex& fast, const reference::HNSWIndex& ref, Values kind,
                         size_t dim, size_t queries, uint32_t seed) {
  std::mt19937 gen(seed);
  ValueSource values(kind, dim + 2, seed);
  for (size_t t = 0; t < queries; ++t) {
    std::vector<float> q = values.row();
    const size_t len_pick = gen() % 12;
    if (len_pick == 0) q.clear();
    if (len_pick == 1) q.resize(dim > 1 ? dim - 1 : 0);
    if (len_pick >= 3) q.resize(dim);
    for (uint64_t k : {1, 10}) {
      for (uint64_t ef : {0, 1, 7, 16, 64, 150}) {
        ASSERT_EQ(bits_of(fast.knn_with_ef(q, k, ef)), bits_of(ref.knn_with_ef(q, k, ef)))
            << "query " << t << " k " << k << " ef " << ef;
      }
    }
    if (ref.len() == 0) continue;
    ASSERT_EQ(fast.greedy_search_until_level(0, q), ref.greedy_search_until_level(0, q));
    // Every level of the graph, from a fixed start.
    const uint64_t ep = *ref.enter_point;
    for (uint64_t level = 0; level <= *ref.max_level; ++level) {
      ASSERT_EQ(bits_of_set(fast.search_on_level(ep, level, 12, q)),
                bits_of_set(ref.search_on_level(ep, level, 12, q)))
          << "query " << t << " level " << level;
    }
  }
}

class HNSWDifferentialTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(HNSWDifferentialTest, SameGraphsAnswersAndBytes) {
  const DiffCase& c = GetParam();
  const HNSWConfig p{0, c.ef_construction, c.M};
  HNSWIndex fast = HNSWIndex::create(c.dim, c.dist, p);
  reference::HNSWIndex ref = reference::HNSWIndex::create(c.dim, c.dist, {0, c.ef_construction, c.M});
  Access::config(fast).inner_batch_size = ref.config.inner_batch_size;
  ChaChaRng g1 = seeded_rng(3), g2 = seeded_rng(3);
  ValueSource values(c.values, c.dim, 17);
  for (size_t i = 0; i < c.rows; ++i) {
    const std::vector<float> v = values.row();
    ASSERT_EQ(fast.add(v, g1), ref.add(v, g2));
  }
  expect_same_graph(fast, ref);
  expect_same_answers(fast, ref, c.values, c.dim, 250, 5);

  // The same bytes, and a decoded copy that encodes to them again and
  // answers as the original did.
  const std::vector<uint8_t> bytes = encode(ref);
  ASSERT_EQ(encode(fast), bytes);
  HNSWIndex loaded = searchable<HNSWIndex>(bytes);
  ASSERT_EQ(encode(loaded), bytes);
  reference::HNSWIndex ref_loaded = searchable<reference::HNSWIndex>(bytes);
  expect_same_graph(loaded, ref_loaded);
  expect_same_answers(loaded, ref_loaded, c.values, c.dim, 50, 6);

  // Deleted flags (a loaded file may carry them): skipped in answers but
  // still expanded, by searches and by the insertions that follow.
  for (uint64_t i = 0; i < loaded.len(); i += 3) {
    Access::deleted(loaded)[i] = true;
    ref_loaded.deleted[i] = true;
  }
  for (size_t i = 0; i < std::min<size_t>(c.rows, 60); ++i) {
    const std::vector<float> v = values.row();
    ASSERT_EQ(loaded.add(v, g1), ref_loaded.add(v, g2));
  }
  expect_same_graph(loaded, ref_loaded);
  expect_same_answers(loaded, ref_loaded, c.values, c.dim, 50, 7);
  ASSERT_EQ(encode(loaded), encode(ref_loaded));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HNSWDifferentialTest,
    ::testing::Values(DiffCase{"empty", DistanceAlgorithm::L2Sqr, Values::kGauss, 0, 4, 16, 200},
                      DiffCase{"one_row", DistanceAlgorithm::Cosine, Values::kGauss, 1, 4, 16, 200},
                      DiffCase{"two_rows", DistanceAlgorithm::L2Sqr, Values::kSmallInts, 2, 3, 16, 200},
                      DiffCase{"dim1_l2", DistanceAlgorithm::L2Sqr, Values::kSmallInts, 300, 1, 4, 16},
                      DiffCase{"dim1_cos", DistanceAlgorithm::Cosine, Values::kGauss, 300, 1, 4, 16},
                      DiffCase{"gauss_l2", DistanceAlgorithm::L2Sqr, Values::kGauss, 1500, 12, 16, 64},
                      DiffCase{"gauss_cos", DistanceAlgorithm::Cosine, Values::kGauss, 1500, 12, 16, 64},
                      DiffCase{"ties_l2_m3", DistanceAlgorithm::L2Sqr, Values::kSmallInts, 800, 5, 3, 20},
                      DiffCase{"ties_cos", DistanceAlgorithm::Cosine, Values::kSmallInts, 800, 5, 6, 20},
                      DiffCase{"dups_l2", DistanceAlgorithm::L2Sqr, Values::kDuplicates, 600, 6, 4, 24},
                      DiffCase{"dups_cos", DistanceAlgorithm::Cosine, Values::kDuplicates, 600, 6, 16, 200},
                      DiffCase{"nonfinite_l2", DistanceAlgorithm::L2Sqr, Values::kNonFinite, 500, 7, 4, 24},
                      DiffCase{"nonfinite_cos", DistanceAlgorithm::Cosine, Values::kNonFinite, 500, 7, 4, 24},
                      DiffCase{"wide_rows", DistanceAlgorithm::L2Sqr, Values::kGauss, 400, 37, 8, 40}),
    test::CaseName());

// The neighbour selection alone, on candidate lists longer than a search
// of these tables hands it and limits up to above the list's length: the
// same pairs as the reference's, for every kind of value, whether the
// selecting thread computes every distance itself or three other threads
// take passes of its first column meanwhile. Candidate distances are the
// query's own (NaN among them for non-finite rows), plus some NaN, infinite
// and tied ones offered outright.
struct SelectionCase {
  const char* name;
  DistanceAlgorithm dist;
  Values values;
  size_t dim;
};

class HeuristicDifferentialTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(HeuristicDifferentialTest, SelectsAsTheReference) {
  const SelectionCase& c = GetParam();
  constexpr size_t kRows = 400;
  HNSWIndex fast = HNSWIndex::create(c.dim, c.dist, {0, 200, 16});
  reference::HNSWIndex ref = reference::HNSWIndex::create(c.dim, c.dist, {0, 200, 16});
  ValueSource values(c.values, c.dim, 29);
  std::vector<std::vector<float>> rows;
  for (size_t i = 0; i < kRows; ++i) {
    rows.push_back(values.row());
    ASSERT_EQ(Access::push_init(fast, rows.back(), 0), ref.push_init(rows.back(), 0));
  }
  OfferedColumn offered;
  const ColumnHelpers helpers(offered, 3);
  std::mt19937 gen(41);
  for (int trial = 0; trial < 60; ++trial) {
    const std::vector<float> q = values.row();
    const uint64_t k = std::vector<uint64_t>{1, 5, 64, 200, 400}[trial % 5];
    ResultSet got(k);
    reference::ResultSet want(k);
    for (uint64_t id = 0; id < kRows; ++id) {
      if (gen() % 3 == 0) continue;
      const uint32_t r = gen() % 50;
      const float d = r == 0   ? kNaN
                      : r == 1 ? kInf
                      : r == 2 ? 1.0f
                               : DistanceAdapter::distance(c.dist, rows[id], q);
      got.add(id, d);
      want.add(id, d);
    }
    ASSERT_EQ(bits_of_set(got), bits_of_set(want));
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{16}, uint64_t{40},
                           uint64_t{1000}}) {
      reference::ResultSet r = want;
      const BitPairs expected =
          bits_of_set(reference::ResultSet::from_sorted(k, std::move(r).heuristic(limit, ref)));
      for (ColumnSharing* sharing : {static_cast<ColumnSharing*>(nullptr),
                                     static_cast<ColumnSharing*>(&offered)}) {
        ResultSet g = got;
        ResultSet gs = ResultSet::from_sorted(k, std::move(g).heuristic(limit, fast, sharing));
        ASSERT_EQ(bits_of_set(gs), expected)
            << "trial " << trial << ", limit " << limit << (sharing ? ", shared" : "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeuristicDifferentialTest,
    ::testing::Values(SelectionCase{"gauss_l2", DistanceAlgorithm::L2Sqr, Values::kGauss, 6},
                      SelectionCase{"gauss_cos", DistanceAlgorithm::Cosine, Values::kGauss, 6},
                      SelectionCase{"ties_l2", DistanceAlgorithm::L2Sqr, Values::kSmallInts, 4},
                      SelectionCase{"dups_cos", DistanceAlgorithm::Cosine, Values::kDuplicates, 5},
                      SelectionCase{"nonfinite_l2", DistanceAlgorithm::L2Sqr, Values::kNonFinite, 5}),
    test::CaseName());

// What decoding some bytes gives: the error's text, or the bytes that the
// decoded index encodes to.
template <typename Index>
std::string decode_outcome(const std::vector<uint8_t>& bytes) {
  try {
    const std::vector<uint8_t> again = encode(searchable<Index>(bytes));
    return "accepted " + std::string(again.begin(), again.end());
  } catch (const EncodingError& e) {
    return std::string("refused: ") + e.what();
  }
}

// Damaged encodings: the decoder refuses each with the same message as the
// reference, and what both accept encodes to the same bytes.
TEST(HNSWDifferentialDecodeTest, DamagedBytesGetTheSameVerdict) {
  for (DistanceAlgorithm dist : {DistanceAlgorithm::L2Sqr, DistanceAlgorithm::Cosine}) {
    reference::HNSWIndex ref = reference::HNSWIndex::create(3, dist, {0, 20, 2});
    ChaChaRng g = seeded_rng(8);
    ValueSource values(Values::kSmallInts, 3, 4);
    for (int i = 0; i < 12; ++i) ref.add(values.row(), g);
    const std::vector<uint8_t> bytes = encode(ref);
    std::mt19937 gen(21);
    for (int t = 0; t < 4000; ++t) {
      std::vector<uint8_t> b = bytes;
      switch (t % 4) {
        case 0:  // one byte set to a small value: counts, counters, levels, ids, tags
          b[gen() % b.size()] = static_cast<uint8_t>(gen() % 4);
          break;
        case 1:  // one byte set to anything
          b[gen() % b.size()] = static_cast<uint8_t>(gen());
          break;
        case 2:  // cut short, then perhaps one byte damaged too
          b.resize(gen() % b.size());
          if (!b.empty() && gen() % 2) b[gen() % b.size()] ^= 1;
          break;
        case 3:  // four bytes removed or inserted somewhere
          if (gen() % 2) {
            const size_t at = gen() % (b.size() - 4);
            b.erase(b.begin() + at, b.begin() + at + 4);
          } else {
            b.insert(b.begin() + gen() % b.size(), 4, static_cast<uint8_t>(gen() % 3));
          }
          break;
      }
      ASSERT_EQ(decode_outcome<HNSWIndex>(b), decode_outcome<reference::HNSWIndex>(b))
          << "trial " << t;
    }
    ASSERT_EQ(decode_outcome<HNSWIndex>(bytes), decode_outcome<reference::HNSWIndex>(bytes));
  }
}

}  // namespace
}  // namespace tarnvale
