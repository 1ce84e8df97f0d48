#include "index_algorithm/candidate_pair.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hnsw_test_util.h"
#include "index_algorithm/hnsw_index.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

using Pairs = std::vector<std::pair<uint64_t, float>>;

Pairs contents(const ResultSet& rs) {
  Pairs out;
  for (const CandidatePair& p : rs.pairs()) out.emplace_back(p.index, p.distance);
  return out;
}

// Compares with NaN == NaN, so expected NaN entries can be written down.
void expect_pairs(const Pairs& got, const Pairs& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "at " << i;
    if (std::isnan(want[i].second)) {
      EXPECT_TRUE(std::isnan(got[i].second)) << "at " << i;
    } else {
      EXPECT_EQ(got[i].second, want[i].second) << "at " << i;
    }
  }
}

TEST(CandidateOrderTest, DistanceAloneNaNLastZerosEqual) {
  CandidateLess less;
  EXPECT_TRUE(less({9, 1.0f}, {0, 2.0f}));
  EXPECT_FALSE(less({0, 1.0f}, {9, 1.0f}));  // ids take no part
  EXPECT_FALSE(less({9, 1.0f}, {0, 1.0f}));
  EXPECT_FALSE(less({0, -0.0f}, {1, 0.0f}));
  EXPECT_FALSE(less({0, 0.0f}, {1, -0.0f}));
  EXPECT_TRUE(less({0, 1e30f}, {1, kNaN}));
  EXPECT_FALSE(less({0, kNaN}, {1, 1e30f}));
  EXPECT_FALSE(less({0, kNaN}, {1, kNaN}));
}

struct AddCase {
  const char* name;
  uint64_t k;
  Pairs offers;  // (id, distance), offered in order
  Pairs expected;
};

class ResultSetAddTest : public ::testing::TestWithParam<AddCase> {};

TEST_P(ResultSetAddTest, KeepsExpectedPairs) {
  const AddCase& c = GetParam();
  ResultSet rs(c.k);
  for (auto [id, d] : c.offers) rs.add(id, d);
  expect_pairs(contents(rs), c.expected);
  EXPECT_LE(rs.size(), c.k);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResultSetAddTest,
    ::testing::Values(
        AddCase{"keeps_nearest", 3, {{0, 5}, {1, 1}, {2, 4}, {3, 2}}, {{1, 1}, {3, 2}, {2, 4}}},
        AddCase{"one_pair_per_distance", 3, {{7, 0.5f}, {8, 0.5f}}, {{7, 0.5f}}},
        AddCase{"signed_zeros_are_one_distance", 3, {{1, -0.0f}, {2, 0.0f}}, {{1, -0.0f}}},
        AddCase{"full_rejects_equal_to_farthest", 2, {{0, 1}, {1, 3}, {2, 3}}, {{0, 1}, {1, 3}}},
        AddCase{"full_replaces_farthest", 2, {{0, 1}, {1, 3}, {2, 2}}, {{0, 1}, {2, 2}}},
        // The farthest is removed, the newcomer collides with 1: one below capacity.
        AddCase{"full_collision_shrinks", 2, {{0, 1}, {1, 3}, {2, 2}, {3, 1}}, {{0, 1}}},
        AddCase{"nan_enters_with_room_and_sorts_last", 3, {{0, kNaN}, {1, 4}}, {{1, 4}, {0, kNaN}}},
        AddCase{"second_nan_does_not_enter", 3, {{0, kNaN}, {1, kNaN}}, {{0, kNaN}}},
        AddCase{"full_never_takes_nan", 1, {{0, 4}, {1, kNaN}}, {{0, 4}}},
        AddCase{"number_replaces_nan_farthest", 2, {{0, 1}, {1, kNaN}, {2, 1e30f}},
                {{0, 1}, {2, 1e30f}}},
        AddCase{"capacity_zero_stays_empty", 0, {{0, 1}, {1, kNaN}, {2, -5}}, {}}),
    test::CaseName());

// Nodes under L2Sqr with exactly representable distances between them:
// node 0 = (1,0,0), node 1 = (0,0.5,0.5), node 2 = (0,1,0).
// dist(0,1) = 1.5, dist(0,2) = 2, dist(1,2) = 0.5 + 1 - 1 = 0.5.
class HeuristicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = HNSWIndex::create(3, DistanceAlgorithm::L2Sqr, HNSWConfig{0, 200, 16});
    HNSWIndexTestAccess::push_init(index_, std::vector<float>{1, 0, 0}, 0);
    HNSWIndexTestAccess::push_init(index_, std::vector<float>{0, 0.5f, 0.5f}, 0);
    HNSWIndexTestAccess::push_init(index_, std::vector<float>{0, 1, 0}, 0);
  }

  Pairs run(Pairs offers, uint64_t limit) {
    ResultSet rs(10);
    for (auto [id, d] : offers) rs.add(id, d);
    Pairs out;
    for (const CandidatePair& p : std::move(rs).heuristic(limit, index_)) {
      out.emplace_back(p.index, p.distance);
    }
    return out;
  }

  HNSWIndex index_;
};

TEST_F(HeuristicTest, NodeDistancesAreExact) {
  EXPECT_EQ(HNSWIndexTestAccess::node_distance(index_, 1, 0), 1.5f);
  EXPECT_EQ(HNSWIndexTestAccess::node_distance(index_, 2, 0), 2.0f);
  EXPECT_EQ(HNSWIndexTestAccess::node_distance(index_, 2, 1), 0.5f);
}

TEST_F(HeuristicTest, RejectsCandidateNearerToASelectedNode) {
  // b = node 1 at 2 is 1.5 from a = node 0 (at 1): rejected.
  expect_pairs(run({{0, 1}, {1, 2}}, 5), {{0, 1}});
  // b = node 2 is exactly 2 from node 0: a tie selects it.
  expect_pairs(run({{0, 1}, {2, 2}}, 5), {{0, 1}, {2, 2}});
}

TEST_F(HeuristicTest, LimitsAndNoRefill) {
  expect_pairs(run({{0, 1}, {2, 2}}, 0), {});
  expect_pairs(run({{0, 1}, {2, 2}}, 1), {{0, 1}});
  // Node 1 is rejected by node 0; node 2 is then compared with node 0 only.
  expect_pairs(run({{0, 1}, {1, 1.9f}, {2, 2}}, 2), {{0, 1}, {2, 2}});
  // Node 1 at 0.4 is selected first and rejects node 2 (0.5 < 2); the list
  // is not filled up with the rejected one.
  expect_pairs(run({{1, 0.4f}, {2, 2}}, 2), {{1, 0.4f}});
}

TEST_F(HeuristicTest, NaNRejectsExceptFirst) {
  // The first candidate is always selected, even at NaN.
  expect_pairs(run({{0, kNaN}}, 3), {{0, kNaN}});
  // A NaN candidate distance is never "at most" a node distance.
  expect_pairs(run({{0, 1}, {2, kNaN}}, 3), {{0, 1}});
}

// Distances between points on a line (node i at i * 0.75), failing on
// request: on every thread but the one that built it, or whenever node
// `poison` is asked for.
struct LineNodes {
  std::thread::id owner = std::this_thread::get_id();
  bool fail_elsewhere = false;
  uint64_t poison = UINT64_MAX;
  void node_distances_to(uint64_t b, std::span<const uint64_t> as, float* out) const {
    if (fail_elsewhere && std::this_thread::get_id() != owner) throw std::runtime_error("helper");
    for (size_t i = 0; i < as.size(); ++i) {
      if (as[i] == poison) throw std::runtime_error("poison");
      const float d = (float(as[i]) - float(b)) * 0.75f;
      out[i] = d * d;
    }
  }
};

struct SharedFailureCase {
  const char* name;
  bool fail_elsewhere;
  uint64_t poison;
  const char* error;  // what the selection throws, shared or not; nullptr: none
};

class SharedColumnFailureTest : public ::testing::TestWithParam<SharedFailureCase> {};

// Helpers that fail leave their passes to the selecting thread, which
// computes them again: the same selection, or the same error, as alone,
// and the column is withdrawn whichever way the selection ends.
TEST_P(SharedColumnFailureTest, SameOutcomeAsAlone) {
  const SharedFailureCase& c = GetParam();
  LineNodes nodes;
  nodes.fail_elsewhere = c.fail_elsewhere;
  nodes.poison = c.poison;
  // The query sits at 100.4 on the line; candidates on both sides of it.
  ResultSet candidates(300);
  for (uint64_t id = 0; id < 300; ++id) {
    const float d = (float(id) * 0.75f - 100.4f) * (float(id) * 0.75f - 100.4f);
    candidates.add(id, d);
  }
  auto outcome = [&](ColumnSharing* sharing) {
    ResultSet rs = candidates;
    try {
      Pairs out;
      for (const CandidatePair& p : std::move(rs).heuristic(16, nodes, sharing)) {
        out.emplace_back(p.index, p.distance);
      }
      return std::make_pair(std::string(), out);
    } catch (const std::runtime_error& e) {
      return std::make_pair(std::string(e.what()), Pairs{});
    }
  };
  const auto alone = outcome(nullptr);
  EXPECT_EQ(alone.first, c.error ? c.error : "");
  if (!c.error) EXPECT_EQ(alone.second.size(), 2u);  // one each side

  OfferedColumn offered;
  const testing_util::ColumnHelpers helpers(offered, 3);
  for (int round = 0; round < 20; ++round) {
    const auto shared = outcome(&offered);
    EXPECT_EQ(shared.first, alone.first);
    expect_pairs(shared.second, alone.second);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedColumnFailureTest,
    ::testing::Values(SharedFailureCase{"helpers_fail", true, UINT64_MAX, nullptr},
                      SharedFailureCase{"poisoned_node", false, 250, "poison"},
                      SharedFailureCase{"both", true, 250, "poison"}),
    test::CaseName());

}  // namespace
}  // namespace tarnvale
