/*
 * Tests for HNSWIndex covering creation settings, the level draw, the link-slot accessors,
 * insertion, search, a differential check and recall against brute force. FixedWords scripts the
 * generator words so each node gets a chosen level. `Access` reaches members the public interface
 * does not expose. panic_message turns a Panic into its text so the exact message can be asserted.
 * The differential tests rebuild the same data in a second index through a literal
 * one-pair-per-distance insertion and search written here, then require identical encodings and
 * bit-identical answers.
 */
#include "index_algorithm/hnsw_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/binary_io.h"
#include "common/panic.h"
#include "hnsw_test_util.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

using namespace testing_util;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr DistanceAlgorithm kL2 = DistanceAlgorithm::L2Sqr;
constexpr DistanceAlgorithm kCos = DistanceAlgorithm::Cosine;
// Dropping the low nine bits of 0x80000000 leaves r = 0.5. Then -ln 0.5 / ln 16 ≈ 0.25, which
// floors to 0, so this word pins a node to level 0.
constexpr uint32_t kLevel0Word = 0x80000000u;  // r = 0.5: level 0 with M = 16

// Hands out the given words, then a fixed word forever.
class FixedWords : public RandomSource {
 public:
  // Words are served in the given order. Once they run out, every draw returns `then`, so a test
  // lists only the words that matter and later nodes fall to level 0.
  explicit FixedWords(std::vector<uint32_t> words, uint32_t then = kLevel0Word)
      : words_(words.begin(), words.end()), then_(then) {}
  uint32_t next_u32() override {
    // Counts every draw, including those answered with `then`, so a test can check how many words
    // one level draw consumed.
    ++taken;
    if (words_.empty()) return then_;
    uint32_t w = words_.front();
    words_.pop_front();
    return w;
  }
  int taken = 0;

 private:
  std::deque<uint32_t> words_;
  uint32_t then_;
};

// Capacity 0 and ef_construction 200. M defaults to 16, which the creation test expects to give M0
// 32 and ml 1/ln 16.
HNSWIndex make_index(uint64_t dim, DistanceAlgorithm d = kL2, uint64_t m = 16) {
  return HNSWIndex::create(dim, d, HNSWConfig{0, 200, m});
}

// Returns the message of the Panic that f throws, or the marker text when f returns normally.
// Exceptions of other types pass through to the test.
std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.message();
  }
  return "<no panic>";
}

// Copies the span so expectations compare by value and stay valid after later calls rewrite the
// slots.
std::vector<uint32_t> links(const HNSWIndex& index, uint64_t node, uint64_t level) {
  auto s = index.get_links(node, level);
  return std::vector<uint32_t>(s.begin(), s.end());
}

// ---------------------------------------------------------------------------
// Creation

TEST(HNSWCreateTest, BuiltInParameters) {
  ::testing::internal::CaptureStderr();
  // Creation with M 16 must write nothing to stderr. The warning is only for M above 10000.
  HNSWIndex index = make_index(8);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const HNSWInnerConfig& c = index.config();
  EXPECT_EQ(c.dim, 8u);
  EXPECT_EQ(c.dist, kL2);
  EXPECT_EQ(c.capacity, 0u);
  EXPECT_EQ(c.M, 16u);
  EXPECT_EQ(c.M0, 32u);
  EXPECT_EQ(c.ef_construction, 200u);
  // ef_search is not part of HNSWConfig. Creation fixes it at 150.
  EXPECT_EQ(c.ef_search, 150u);
  // ml must equal 1/logf(16) exactly as computed in float. The EXPECT_NEAR below pins its value,
  // about 0.3607.
  EXPECT_EQ(c.ml, 1.0f / logf(16.0f));
  EXPECT_NEAR(c.ml, 0.36067376f, 1e-7f);
  EXPECT_EQ(c.parallel_threshold, 1000u);
  EXPECT_GE(c.inner_batch_size, 1u);
  EXPECT_EQ(index.len(), 0u);
  EXPECT_EQ(index.vec_set().dim(), 8u);
  EXPECT_FALSE(index.max_level().has_value());
  EXPECT_FALSE(index.enter_point().has_value());
  EXPECT_EQ(index.num_deleted(), 0u);
}

// One creation case: the M and ef_construction passed in, the M and ef_construction the index must
// report, and whether the warning line is expected.
struct MCase {
  uint64_t requested_m, requested_ef;
  uint64_t m, ef;
  bool warns;
};

class HNSWCreateMTest : public ::testing::TestWithParam<MCase> {};

TEST_P(HNSWCreateMTest, DerivedSettingsAndWarning) {
  const MCase& c = GetParam();
  ::testing::internal::CaptureStderr();
  HNSWIndex index = HNSWIndex::create(4, kCos, HNSWConfig{0, c.requested_ef, c.requested_m});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, c.warns ? "M parameter exceeds 10_000 may lead to adverse effects.\n" : "");
  EXPECT_EQ(index.config().M, c.m);
  // M0 must be twice the effective M, including after clamping.
  EXPECT_EQ(index.config().M0, 2 * c.m);
  EXPECT_EQ(index.config().ef_construction, c.ef);
  // With ml = 1/ln M, an M of 1 would give ln M = 0 and an infinite factor, so the effective M
  // must keep it finite.
  EXPECT_TRUE(std::isfinite(index.config().ml));
}

// The cases expect M clamped into [2, 10000] and ef_construction raised to at least that M. For
// example, M 2^30 with ef 5 gives 10000 and 10000, and M 0 with ef 0 gives 2 and 2. The warning
// follows the requested M, so 10001 warns and 10000 does not.
INSTANTIATE_TEST_SUITE_P(Cases, HNSWCreateMTest,
                         ::testing::Values(MCase{10001, 200, 10000, 10000, true},
                                           MCase{1u << 30, 5, 10000, 10000, true},
                                           MCase{10000, 200, 10000, 10000, false},
                                           MCase{16, 5, 16, 16, false},
                                           // Below 2 the level factor would be
                                           // infinite or the graph linkless.
                                           MCase{1, 200, 2, 200, false},
                                           MCase{0, 0, 2, 2, false}),
                         [](const auto& info) {
                           // Names such as m16_ef5 stay unique because no two cases share both
                           // requested values.
                           return "m" + std::to_string(info.param.requested_m) + "_ef" +
                                  std::to_string(info.param.requested_ef);
                         });

TEST(HNSWCreateTest, SmallMStillInserts) {
  // Config {0, 0, 0} clamps to M 2 and ef_construction 2, the smallest graph creation allows.
  HNSWIndex index = HNSWIndex::create(2, kL2, HNSWConfig{0, 0, 0});
  ChaChaRng rng = seeded_rng(3);
  for (int i = 0; i < 50; ++i) index.add(std::vector<float>{float(i), 0.0f}, rng);
  EXPECT_EQ(index.len(), 50u);
  // Rows lie at x = 0..49. The query 10.2 is 0.04 from row 10 and 0.64 from row 11 in squared L2,
  // so row 10 must be found even with M 2.
  auto r = index.knn_with_ef(std::vector<float>{10.2f, 0.0f}, 1, 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, 10u);
}

// ---------------------------------------------------------------------------
// Level draw

TEST(HNSWLevelTest, WordsGiveDocumentedLevels) {
  HNSWIndex index = make_index(2);
  struct {
    uint32_t word;
    uint64_t level;
  } cases[] = {{1u << 31, 0}, {1u << 23, 2}, {512, 5}, {0xFFFFFFFFu, 0}, {1u << 27, 1}};
  // Each expected level equals floor(-ln r / ln 16), with r the word's top 23 bits over 2^23.
  // 1<<23 gives r = 2^-9, and 9/4 floors to 2. 512 gives 2^-23, and 23/4 floors to 5. 1<<27 gives
  // 2^-5, and 5/4 floors to 1. 1<<31 and all ones give r ≥ 0.5, so level 0.
  for (auto c : cases) {
    FixedWords g({c.word});
    EXPECT_EQ(Access::random_level(index, g), c.level) << c.word;
    EXPECT_EQ(g.taken, 1) << "exactly one word per draw";
  }
}

TEST(HNSWLevelTest, WordBelow512DrawsAgain) {
  HNSWIndex index = make_index(2);
  // Both 0 and 511 become r = 0 once the low nine bits go, so -ln r would be infinite. The draw
  // must discard them and use the third word, 1<<23, which gives level 2 after three words.
  FixedWords g({0, 511, 1u << 23});
  EXPECT_EQ(Access::random_level(index, g), 2u);
  EXPECT_EQ(g.taken, 3);
}

TEST(HNSWLevelTest, LevelsFollowGeometricLaw) {
  HNSWIndex index = make_index(2);
  ChaChaRng rng = seeded_rng(1);
  int counts[4] = {0, 0, 0, 0};
  const int n = 64000;
  for (int i = 0; i < n; ++i) {
    uint64_t l = Access::random_level(index, rng);
    // Level 5 is the highest any word can give: the smallest non-zero r, 2^-23, gives floor(23/4)
    // = 5.
    ASSERT_LE(l, 5u);
    // Levels 3 and above share the last bucket.
    ++counts[std::min<uint64_t>(l, 3)];
  }
  // P(level >= 1) = 1/16: expect about 4000.
  EXPECT_NEAR(n - counts[0], 4000, 300);
  // P(level = 1) = P(1/256 ≤ r < 1/16) = 1/16 − 1/256 = 15/256, about 3750 of 64000 draws.
  EXPECT_NEAR(counts[1], 3750, 300);
}

// ---------------------------------------------------------------------------
// Node append and link accessors

TEST(HNSWStructureTest, PushInitAppendsUnlinkedNode) {
  HNSWIndex index = make_index(3);
  // Level 2 gives the node three link counters, all zero, and push_init returns the new id.
  EXPECT_EQ(Access::push_init(index, std::vector<float>{1, 2, 2}, 2), 0u);
  EXPECT_EQ(index.len(), 1u);
  for (uint64_t l = 0; l <= 2; ++l) EXPECT_EQ(Access::get_links_len_checked(index, 0, l), 0u);
  EXPECT_EQ(panic_message([&] { index.get_links(0, 3); }), "Index out of bounds.");
  EXPECT_EQ(index.levels(), std::vector<uint64_t>{2});
  EXPECT_EQ(Access::deleted(index), std::vector<bool>{false});
  // Under L2 the cached norm is the squared length: 1 + 4 + 4 = 9.
  EXPECT_EQ(index.norms(), std::vector<float>{9.0f});
  // push_init alone sets neither max_level nor the entry point.
  EXPECT_FALSE(index.max_level().has_value());
  EXPECT_FALSE(index.enter_point().has_value());
  EXPECT_EQ(Access::push_init(index, std::vector<float>{0, 0, 0}, 0), 1u);
  EXPECT_EQ(Access::get_links_len_checked(index, 1, 0), 0u);
  EXPECT_EQ(panic_message([&] { index.get_links(1, 1); }), "Index out of bounds.");
}

TEST(HNSWStructureTest, PushInitWrongLengthChangesNothing) {
  HNSWIndex index = make_index(3);
  Access::push_init(index, std::vector<float>{1, 2, 3}, 1);
  // Two values for dimension 3 must panic before any per-node array grows, so each keeps one
  // entry.
  EXPECT_THROW(Access::push_init(index, std::vector<float>{1, 2}, 0), Panic);
  EXPECT_EQ(index.len(), 1u);
  EXPECT_THROW(index.get_links(1, 0), Panic);
  EXPECT_EQ(index.levels().size(), 1u);
  EXPECT_EQ(Access::deleted(index).size(), 1u);
  EXPECT_EQ(index.norms().size(), 1u);
}

TEST(HNSWStructureTest, DimensionZeroRefusesRows) {
  // With dimension 0, add must panic without adding a level. knn on the still empty index returns
  // nothing rather than failing.
  HNSWIndex index = make_index(0);
  FixedWords g({});
  EXPECT_THROW(index.add(std::vector<float>{}, g), Panic);
  EXPECT_EQ(index.levels().size(), 0u);
  EXPECT_TRUE(index.knn_with_ef(std::vector<float>{}, 3, 3).empty());
}

TEST(HNSWStructureTest, PutAndGetLinks) {
  HNSWIndex index = make_index(2);
  Access::push_init(index, std::vector<float>{0, 0}, 1);
  EXPECT_EQ(Access::get_links_len_checked(index, 0, 1), 0u);
  Access::put_links(index, 0, 0, std::vector<uint32_t>{5, 7});
  EXPECT_EQ(links(index, 0, 0), (std::vector<uint32_t>{5, 7}));
  // The shorter list drops the counter to 1, but slot 1 keeps the 7 written before.
  Access::put_links(index, 0, 0, std::vector<uint32_t>{9});
  EXPECT_EQ(links(index, 0, 0), (std::vector<uint32_t>{9}));
  Access::set_links_len(index, 0, 0, 2);  // the stale slot is still there, unseen by readers
  EXPECT_EQ(links(index, 0, 0), (std::vector<uint32_t>{9, 7}));
  // Back to the one id put_links last wrote.
  Access::set_links_len(index, 0, 0, 1);
  Access::put_links(index, 0, 1, std::vector<uint32_t>{3, 4, 5});
  EXPECT_EQ(links(index, 0, 1), (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(Access::get_links_len_checked(index, 0, 1), 3u);
  // Writes through the mutable span land in the node's stored slots.
  Access::get_links_mut(index, 0, 1)[2] = 8;
  EXPECT_EQ(links(index, 0, 1), (std::vector<uint32_t>{3, 4, 8}));
}

TEST(HNSWStructureTest, AccessorErrors) {
  HNSWIndex index = make_index(2);
  Access::push_init(index, std::vector<float>{0, 0}, 1);
  Access::push_init(index, std::vector<float>{1, 0}, 0);
  // Node 0 was pushed with level 1, so it has no counter for level 2.
  EXPECT_EQ(panic_message([&] { Access::get_links_len_checked(index, 0, 2); }),
            "Index out of bounds.");
  EXPECT_EQ(panic_message([&] { index.get_links(1, 1); }), "Index out of bounds.");
  EXPECT_EQ(panic_message([&] { Access::put_links(index, 1, 1, std::vector<uint32_t>{0}); }),
            "Index out of bounds.");
  // Over-limit counters are caught only when read. Node 1's level-0 limit is M0 = 32, so 33 fails.
  // Node 0's level-1 limit is M = 16, so 17 fails.
  Access::set_links_len(index, 1, 0, 33);
  EXPECT_EQ(panic_message([&] { index.get_links(1, 0); }), "links_len[1][0] exceeds limit 32.");
  Access::set_links_len(index, 0, 1, 17);
  EXPECT_EQ(panic_message([&] { Access::get_links_len_checked(index, 0, 1); }),
            "links_len[0][1] exceeds limit 16.");
  // Too many ids: the counter is set, then the limit check fails.
  EXPECT_EQ(panic_message([&] { Access::put_links(index, 0, 1, std::vector<uint32_t>(17, 1)); }),
            "links_len[0][1] exceeds limit 16.");
  // Nodes beyond the stored ones are fatal too (with a message of their own).
  EXPECT_THROW(Access::get_links_len_checked(index, 2, 0), Panic);
  // Only nodes 0 and 1 exist.
  EXPECT_THROW(Access::put_links(index, 2, 0, std::vector<uint32_t>{}), Panic);
  EXPECT_THROW(Access::dist_with_cache(index, 2, std::vector<float>{0, 0}, 0.0f), Panic);
  EXPECT_THROW(Access::node_distance(index, 0, 2), Panic);
}

TEST(HNSWStructureTest, DistWithCacheUsesShorterDotAndGivenNorm) {
  HNSWIndex index = make_index(3);
  Access::push_init(index, std::vector<float>{1, 2, 3}, 0);  // cached norm 14
  // Dot over one element (1*2), norm given as 100: (14 + 100) - 4.
  EXPECT_EQ(Access::dist_with_cache(index, 0, std::vector<float>{2}, 100.0f), 110.0f);
  // The longer vector is read only up to the row's three elements: dot 14 and given norm 14 give
  // 14 + 14 − 28 = 0.
  EXPECT_EQ(Access::dist_with_cache(index, 0, std::vector<float>{1, 2, 3, 9}, 14.0f), 0.0f);
  HNSWIndex cos = make_index(2, kCos);
  Access::push_init(cos, std::vector<float>{3, 4}, 0);  // cached norm 5
  // The same direction must give cosine distance 0. A zero given norm must give 1, not a NaN.
  EXPECT_EQ(Access::dist_with_cache(cos, 0, std::vector<float>{3, 4}, 5.0f), 0.0f);
  EXPECT_EQ(Access::dist_with_cache(cos, 0, std::vector<float>{0, 0}, 0.0f), 1.0f);
}

// ---------------------------------------------------------------------------
// Insertion

TEST(HNSWInsertTest, FirstNodeBecomesEntryPoint) {
  HNSWIndex index = make_index(2);
  // The word 1<<23 gives level 2, as in the level-draw test.
  FixedWords g({1u << 23});  // level 2
  EXPECT_EQ(index.add(std::vector<float>{1, 1}, g), 0u);
  EXPECT_EQ(index.max_level(), std::optional<uint64_t>(2));
  EXPECT_EQ(index.enter_point(), std::optional<uint64_t>(0));
  // The first node has nothing to link to on any level.
  for (uint64_t l = 0; l <= 2; ++l) EXPECT_EQ(Access::get_links_len_checked(index, 0, l), 0u);
}

TEST(HNSWInsertTest, TwoLevelZeroNodesLinkEachOther) {
  HNSWIndex index = make_index(2);
  // With no words, every node is drawn at level 0.
  FixedWords g({});
  EXPECT_EQ(index.add(std::vector<float>{0, 0}, g), 0u);
  EXPECT_EQ(index.add(std::vector<float>{1, 0}, g), 1u);
  EXPECT_EQ(links(index, 1, 0), std::vector<uint32_t>{0});
  EXPECT_EQ(links(index, 0, 0), std::vector<uint32_t>{1});
  EXPECT_EQ(index.enter_point(), std::optional<uint64_t>(0));
  EXPECT_EQ(index.max_level(), std::optional<uint64_t>(0));
}

TEST(HNSWInsertTest, NewTopLevelTakesEntryPoint) {
  HNSWIndex index = make_index(2);
  // The words give levels 0, 0, 2, 1 and 2 to the nodes at x = 0..4.
  FixedWords g({kLevel0Word, kLevel0Word, 1u << 23, 1u << 27, 1u << 23});
  index.add(std::vector<float>{0, 0}, g);
  index.add(std::vector<float>{1, 0}, g);
  EXPECT_EQ(index.add(std::vector<float>{2, 0}, g), 2u);  // level 2
  EXPECT_EQ(index.enter_point(), std::optional<uint64_t>(2));
  EXPECT_EQ(index.max_level(), std::optional<uint64_t>(2));
  // Node 2 was alone on levels 1 and 2 when inserted, so those lists stay empty.
  EXPECT_TRUE(links(index, 2, 1).empty());
  EXPECT_TRUE(links(index, 2, 2).empty());
  // On level 0 the candidates are node 1 (distance 1) and node 0 (distance 4). Node 0 is only 1
  // from node 1, less than 4, so the selection drops it.
  EXPECT_EQ(links(index, 2, 0), std::vector<uint32_t>{1});  // 0 is behind 1
  // Node 1 still had room, so node 2 is appended after node 0.
  EXPECT_EQ(links(index, 1, 0), (std::vector<uint32_t>{0, 2}));

  EXPECT_EQ(index.add(std::vector<float>{3, 0}, g), 3u);  // level 1
  // Node 3 descends from entry point 2 and finds only node 2 on level 1, so the two link each
  // other there.
  EXPECT_EQ(links(index, 3, 1), std::vector<uint32_t>{2});
  EXPECT_EQ(links(index, 2, 1), std::vector<uint32_t>{3});
  EXPECT_TRUE(links(index, 2, 2).empty());
  EXPECT_EQ(index.enter_point(), std::optional<uint64_t>(2));

  // A second node at the top level keeps the old entry point.
  EXPECT_EQ(index.add(std::vector<float>{4, 0}, g), 4u);  // level 2
  EXPECT_EQ(index.enter_point(), std::optional<uint64_t>(2));
  // Node 4's level equals the top, so its search starts at the entry point and reaches node 2 on
  // level 2. Only a strictly higher level takes over the entry point.
  EXPECT_EQ(links(index, 4, 2), std::vector<uint32_t>{2});
  EXPECT_EQ(links(index, 2, 2), std::vector<uint32_t>{4});
}

// Node 0 at the origin, node i on axis i: each new node is 1 from node 0 and
// 2 from every other, so (one pair per distance) it links to node 0 alone,
// and node 0 collects back-links until its 32 slots are full. The next one
// forces a re-selection, where every old neighbour ties with the newcomer at
// distance 1 and is dropped: node 0's list shrinks to the newcomer.
TEST(HNSWInsertTest, FullListIsReselected) {
  // 40 dimensions leave room for the 33 axis vectors.
  const size_t dim = 40;
  HNSWIndex index = make_index(dim);
  FixedWords g({});
  std::vector<float> v(dim, 0.0f);
  index.add(v, g);
  for (size_t i = 1; i <= 32; ++i) {
    std::vector<float> e(dim, 0.0f);
    e[i - 1] = 1.0f;
    EXPECT_EQ(index.add(e, g), i);
    EXPECT_EQ(links(index, i, 0), std::vector<uint32_t>{0});
  }
  std::vector<uint32_t> all;
  for (uint32_t i = 1; i <= 32; ++i) all.push_back(i);
  // Node 0 now holds exactly M0 = 32 back-links, so its list is full.
  EXPECT_EQ(links(index, 0, 0), all);

  std::vector<float> e(dim, 0.0f);
  e[32] = 1.0f;
  EXPECT_EQ(index.add(e, g), 33u);
  EXPECT_EQ(links(index, 33, 0), std::vector<uint32_t>{0});
  EXPECT_EQ(links(index, 0, 0), std::vector<uint32_t>{33});
  Access::set_links_len(index, 0, 0, 2);  // the stale slot left behind
  // Slot 1 of node 0 keeps the id 2 it held when the list was 1..32.
  EXPECT_EQ(links(index, 0, 0), (std::vector<uint32_t>{33, 2}));
}

TEST(HNSWInsertTest, ConnectTwiceIsFatal) {
  HNSWIndex index = make_index(2);
  FixedWords g({});
  index.add(std::vector<float>{0, 0}, g);
  index.add(std::vector<float>{1, 0}, g);
  // A result set of capacity 4 naming node 0 at distance 1.
  ResultSet rs(4);
  rs.add(0, 1.0f);
  // Node 1 already links to node 0 on level 0, so connecting it again must panic instead of
  // overwriting.
  EXPECT_EQ(panic_message([&] { Access::connect_new_links(index, 1, 0, rs); }),
            "Links are not empty.");
}

// A loaded file may flag every node deleted; a search then finds nothing to
// link to. Inserting must still succeed and keep the index consistent.
TEST(HNSWInsertTest, InsertWhenEveryNodeIsDeletedLeavesNodeUnlinked) {
  HNSWIndex index = make_index(2);
  FixedWords g({});
  index.add(std::vector<float>{0, 0}, g);
  index.add(std::vector<float>{1, 0}, g);
  // Flags set directly, as a loaded file could carry them.
  Access::deleted(index)[0] = true;
  Access::deleted(index)[1] = true;
  EXPECT_EQ(index.add(std::vector<float>{2, 0}, g), 2u);
  // Every node the insertion search reaches is deleted, so its result is empty and node 2 gets no
  // links.
  EXPECT_TRUE(links(index, 2, 0).empty());
  // Node 0 gained no back-link.
  EXPECT_EQ(links(index, 0, 0), std::vector<uint32_t>{1});
  // The search from node 0 reaches only the deleted nodes 0 and 1, since node 2 is linked from
  // nowhere.
  EXPECT_TRUE(index.knn_with_ef(std::vector<float>{2, 0}, 1, 10).empty());
}

TEST(HNSWInsertTest, DuplicateVectorsGetIdsAndOneAnswer) {
  HNSWIndex index = make_index(2);
  ChaChaRng rng = seeded_rng(2);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(index.add(std::vector<float>{float(i), 1.0f}, rng), uint64_t(i));
  // A copy of row 5 still gets its own id, 20.
  EXPECT_EQ(index.add(std::vector<float>{5, 1}, rng), 20u);
  auto r = index.knn_with_ef(std::vector<float>{5, 1}, 3, 50);
  ASSERT_EQ(r.size(), 3u);
  // Rows 5 and 20 both lie at distance 0, and answers keep one pair per distance. Either may come
  // first, but not both, so the second answer must be nonzero.
  EXPECT_TRUE(r[0].first == 5 || r[0].first == 20);
  EXPECT_EQ(r[0].second, 0.0f);
  EXPECT_NE(r[1].second, 0.0f);
}

// ---------------------------------------------------------------------------
// Search

TEST(HNSWSearchTest, EmptyIndex) {
  HNSWIndex index = make_index(2);
  // Every k/ef combination, zeros included, returns nothing on an empty index.
  for (auto [k, ef] : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 0}, {0, 5}, {10, 150}}) {
    EXPECT_TRUE(index.knn_with_ef(std::vector<float>{1, 2}, k, ef).empty());
  }
  // Without nodes there is no entry point to descend from.
  EXPECT_EQ(panic_message([&] { index.greedy_search_until_level(0, std::vector<float>{1, 2}); }),
            "The index is empty.");
}

TEST(HNSWSearchTest, SingleRowAndSmallLists) {
  HNSWIndex index = make_index(2);
  FixedWords g({});
  index.add(std::vector<float>{3, 4}, g);
  for (uint64_t k : {1, 2, 100}) {
    // ef 0 still searches because k is at least 1. The one row lies at 3² + 4² = 25, and k beyond
    // the row count returns just that row.
    auto r = index.knn_with_ef(std::vector<float>{0, 0}, k, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (std::pair<uint64_t, float>{0, 25.0f}));
  }
  EXPECT_TRUE(index.knn_with_ef(std::vector<float>{0, 0}, 0, 5).empty());
  EXPECT_TRUE(index.knn_with_ef(std::vector<float>{0, 0}, 0, 0).empty());
  // A capacity of 0 returns an empty set before any distance is taken.
  EXPECT_TRUE(index.search_on_level(0, 0, 0, std::vector<float>{0, 0}).empty());
}

TEST(HNSWSearchTest, KBeyondRowsAndEfBelowK) {
  HNSWIndex index = make_index(1);
  FixedWords g({});
  for (int i = 0; i < 10; ++i) index.add(std::vector<float>{float(i)}, g);
  // ef 1 with k 50 searches with 50 candidates, more than the 10 rows.
  auto r = index.knn_with_ef(std::vector<float>{0.1f}, 50, 1);
  // Distances to 0..9 from 0.1 are all distinct: every row comes back.
  ASSERT_EQ(r.size(), 10u);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].first, i);
  // ef below k searches with k: the 5 nearest, in order.
  auto r5 = index.knn_with_ef(std::vector<float>{9.2f}, 5, 1);
  ASSERT_EQ(r5.size(), 5u);
  // From 9.2 the nearest rows are 9, 8, 7, 6 and 5, at squared distances 0.04, 1.44, 4.84 and so
  // on.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r5[i].first, 9 - i);
}

TEST(HNSWSearchTest, QueryOfOtherLengthsAccepted) {
  HNSWIndex index = make_index(2);
  FixedWords g({});
  index.add(std::vector<float>{1, 0}, g);
  index.add(std::vector<float>{0, 1}, g);
  // Shorter: dot over one element; norm over the query alone.
  auto r = index.knn_with_ef(std::vector<float>{2}, 2, 10);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (std::pair<uint64_t, float>{0, 1.0f}));  // 1 + 4 - 4
  // For row {0, 1} the dot over the one element is 0, so the distance is 1 + 4 = 5.
  EXPECT_EQ(r[1], (std::pair<uint64_t, float>{1, 5.0f}));
  // Longer: the extra value counts in the norm only.
  auto r2 = index.knn_with_ef(std::vector<float>{0, 1, 3}, 1, 10);
  ASSERT_EQ(r2.size(), 1u);
  // The query norm is 0 + 1 + 9 = 10 and row {0, 1} has dot 1, giving 1 + 10 − 2 = 9. Row {1, 0}
  // lies at 11.
  EXPECT_EQ(r2[0], (std::pair<uint64_t, float>{1, 9.0f}));
}

TEST(HNSWSearchTest, AllNaNQueryGivesEntryPointOnly) {
  HNSWIndex index = make_index(2);
  ChaChaRng rng = seeded_rng(4);
  for (int i = 0; i < 100; ++i) index.add(std::vector<float>{float(i), float(i % 7)}, rng);
  // Every distance is NaN, and NaN pairs count as equal, so the result keeps one pair: the entry
  // point, the first one offered.
  auto r = index.knn_with_ef(std::vector<float>{kNaN, kNaN}, 5, 20);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].first, *index.enter_point());
  EXPECT_TRUE(std::isnan(r[0].second));
}

TEST(HNSWSearchTest, GreedyDescentStopsAtTargetAndMovesOnlyStrictlyNearer) {
  HNSWIndex index = make_index(1);
  FixedWords g({1u << 23, 1u << 27, 1u << 27, 1u << 27});  // levels 2, 1, 1, 1
  for (float x : {0.0f, 1.0f, 2.0f, 3.0f}) index.add(std::vector<float>{x}, g);
  // The level-2 first node stays the entry point, because later nodes only reach level 1.
  ASSERT_EQ(index.enter_point(), std::optional<uint64_t>(0));
  // max_level 2 is not above target 2 (or 7), so the entry point is returned at once.
  EXPECT_EQ(index.greedy_search_until_level(2, std::vector<float>{3}), 0u);
  EXPECT_EQ(index.greedy_search_until_level(7, std::vector<float>{3}), 0u);
  // 2.9 is nearest to node 3, at x = 3.
  EXPECT_EQ(index.greedy_search_until_level(0, std::vector<float>{2.9f}), 3u);
  // A NaN query never leaves the entry point.
  EXPECT_EQ(index.greedy_search_until_level(0, std::vector<float>{kNaN}), 0u);
}

TEST(HNSWSearchTest, DeletedNodesExpandedButNotReturned) {
  HNSWIndex index = make_index(1);
  FixedWords g({});
  for (int i = 0; i < 30; ++i) index.add(std::vector<float>{float(i)}, g);
  // Node 10 stays in the graph and is still expanded, so its neighbours remain reachable.
  Access::deleted(index)[10] = true;
  auto r = index.knn_with_ef(std::vector<float>{10}, 3, 30);
  ASSERT_EQ(r.size(), 3u);
  for (auto [id, d] : r) EXPECT_NE(id, 10u);
  // Nodes 9 and 11 tie at distance 1 and only one is kept, so the nearest answer must be at
  // distance 1.
  EXPECT_EQ(r[0].second, 1.0f);
}

TEST(HNSWSearchTest, InconsistentLinksAreFatalNotUndefined) {
  HNSWIndex index = make_index(1);
  FixedWords g({});
  for (int i = 0; i < 3; ++i) index.add(std::vector<float>{float(i)}, g);
  Access::get_links_mut(index, 0, 0)[0] = 999;  // node 0's first neighbour: no such node
  // A link to a node that does not exist must panic, not read outside the arrays.
  EXPECT_THROW(index.knn_with_ef(std::vector<float>{0}, 3, 3), Panic);
  Access::get_links_mut(index, 0, 0)[0] = 1;
  // A counter of 40 is above M0 = 32 and is caught when the search reads node 0's list.
  Access::set_links_len(index, 0, 0, 40);
  EXPECT_EQ(panic_message([&] { index.knn_with_ef(std::vector<float>{0}, 3, 3); }),
            "links_len[0][0] exceeds limit 32.");
  Access::set_links_len(index, 0, 0, 1);
  // An entry point of 7 in an index of 3 nodes.
  Access::enter_point(index) = 7;
  EXPECT_THROW(index.knn_with_ef(std::vector<float>{0}, 3, 3), Panic);
}

// ---------------------------------------------------------------------------
// The fast search against a literal one-pair-per-distance implementation
// built on ResultSet and the ordered candidate set.

uint64_t ref_greedy(const HNSWIndex& index, uint64_t target, const std::vector<float>& q) {
  // Descends from the top level to target + 1, moving to any strictly nearer neighbour until a
  // full pass finds none.
  const float nq = norm_of(index.config().dist, q);
  uint64_t cur = *index.enter_point();
  if (*index.max_level() <= target) return cur;
  for (uint64_t l = *index.max_level(); l > target; --l) {
    float d = Access::dist_with_cache(index, cur, q, nq);
    bool changed = true;
    while (changed) {
      changed = false;
      // The list is copied before the pass, so a move mid-pass keeps scanning the old node's
      // neighbours. The outer loop then rescans from the new node.
      std::vector<uint32_t> ls = links(index, cur, l);
      for (uint32_t w : ls) {
        float e = Access::dist_with_cache(index, w, q, nq);
        // Strictly greater only: ties stay put and a NaN never wins.
        if (d > e) {
          cur = w;
          d = e;
          changed = true;
        }
      }
    }
  }
  return cur;
}

ResultSet ref_search(const HNSWIndex& index, uint64_t ep, uint64_t level, uint64_t ef,
                     const std::vector<float>& q) {
  const float nq = norm_of(index.config().dist, q);
  // The start node counts as visited before any expansion.
  std::unordered_set<uint64_t> visited{ep};
  ResultSet result(ef);
  CandidateSet candidates;
  float d = Access::dist_with_cache(index, ep, q, nq);
  // A deleted node is still expanded, but it never enters the result.
  if (!index.is_deleted(ep)) result.add(ep, d);
  candidates.insert({ep, d});
  while (!candidates.empty()) {
    CandidatePair c = *candidates.begin();
    candidates.erase(candidates.begin());
    // Stops when the nearest unexpanded candidate is not strictly nearer than the farthest of a
    // full result. While the result holds fewer than ef pairs, the search goes on.
    if (result.size() >= ef && !CandidateLess()(c, result.farthest())) break;
    for (uint32_t n : links(index, c.index, level)) {
      if (!visited.insert(n).second) continue;
      float e = Access::dist_with_cache(index, n, q, nq);
      if (!index.is_deleted(n)) result.add(n, e);
      candidates.insert({n, e});
    }
  }
  return result;
}

// Linking by the plain rule: one node distance at a time.
void ref_connect(HNSWIndex& index, uint64_t q, uint64_t level, ResultSet rs) {
  std::vector<uint32_t> ids;
  std::vector<CandidatePair> sel = std::move(rs).heuristic(index.config().M, index);
  for (const CandidatePair& p : sel) ids.push_back(static_cast<uint32_t>(p.index));
  Access::put_links(index, q, level, ids);
  const uint64_t limit = level == 0 ? index.config().M0 : index.config().M;
  for (const CandidatePair& p : sel) {
    const uint64_t o = p.index;
    const uint64_t c = Access::get_links_len_checked(index, o, level);
    // With room, the back-link is appended by raising the counter and writing slot c.
    if (c < limit) {
      Access::set_links_len(index, o, level, c + 1);
      Access::get_links_mut(index, o, level)[c] = static_cast<uint32_t>(q);
      continue;
    }
    // When full, q and the old neighbours, each measured to o, compete in a set of limit + 1.
    // heuristic keeps at most limit, and slots past the new count keep stale ids.
    ResultSet rs2(limit + 1);
    rs2.add(q, Access::node_distance(index, q, o));
    for (uint32_t s : links(index, o, level)) rs2.add(s, Access::node_distance(index, s, o));
    ids.clear();
    for (const CandidatePair& s : std::move(rs2).heuristic(limit, index)) {
      ids.push_back(static_cast<uint32_t>(s.index));
    }
    Access::put_links(index, o, level, ids);
  }
}

uint64_t ref_add(HNSWIndex& index, const std::vector<float>& v, RandomSource& g) {
  // The level is drawn before the push. Both indexes get generators of the same seed, so equal
  // levels need the same draws in the same order.
  uint64_t level = Access::random_level(index, g);
  uint64_t id = Access::push_init(index, v, level);
  if (index.max_level()) {
    uint64_t top = *index.max_level();
    // Below the top, descend greedily to the node's level first. At or above it, start at the
    // entry point.
    uint64_t ep = level < top ? ref_greedy(index, level, v) : *index.enter_point();
    // Counts l from min(level, top) down to 0. The post-decrement test ends the loop after l = 0
    // without wrapping.
    for (uint64_t l = std::min(level, top) + 1; l-- > 0;) {
      ResultSet rs = ref_search(index, ep, l, index.config().ef_construction, v);
      // Each lower level starts from the nearest node found on the level above.
      ep = rs.nearest().index;
      ref_connect(index, id, l, std::move(rs));
    }
    // Only a strictly higher level replaces the entry point.
    if (level > top) {
      Access::max_level(index) = level;
      Access::enter_point(index) = id;
    }
  } else {
    Access::max_level(index) = level;
    Access::enter_point(index) = id;
  }
  return id;
}

// Distances become bit patterns so comparisons are exact: -0.0 differs from +0.0, and NaNs with
// the same bits match where float == would fail.
std::vector<std::pair<uint64_t, uint32_t>> as_bits(const ResultSet& rs) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  for (const CandidatePair& p : rs.pairs()) out.emplace_back(p.index, std::bit_cast<uint32_t>(p.distance));
  return out;
}

struct RefCase {
  const char* name;
  DistanceAlgorithm dist;
  bool small_ints;  // coordinates in {0,1,2}: distances tie all the time
  uint64_t m;
};

class HNSWReferenceTest : public ::testing::TestWithParam<RefCase> {};

TEST_P(HNSWReferenceTest, SameGraphAndSameAnswers) {
  const RefCase& c = GetParam();
  const size_t n = 600, dim = 6;
  std::mt19937 gen(11);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  // Standard normal values, or integers 0..2 when small_ints.
  auto value = [&] { return c.small_ints ? float(gen() % 3) : nd(gen); };
  std::vector<std::vector<float>> data(n, std::vector<float>(dim));
  for (auto& v : data) {
    for (float& x : v) x = value();
  }

  // Small ef_construction so that full candidate lists and early stops occur.
  HNSWConfig p{0, 24, c.m};
  // ef_construction 24 with the case's M, identical for both indexes.
  HNSWIndex fast = HNSWIndex::create(dim, c.dist, p);
  HNSWIndex ref = HNSWIndex::create(dim, c.dist, p);
  // Same seed, so both draw the same levels.
  ChaChaRng g1 = seeded_rng(9), g2 = seeded_rng(9);
  for (const auto& v : data) {
    // Ids must agree at every insertion.
    ASSERT_EQ(fast.add(v, g1), ref_add(ref, v, g2));
  }
  ASSERT_EQ(fast.levels(), ref.levels());
  // Every counter and slot, stale ones included.
  ASSERT_EQ(encode(fast), encode(ref));
  ASSERT_EQ(fast.enter_point(), ref.enter_point());

  for (int t = 0; t < 100; ++t) {
    std::vector<float> q(dim);
    for (float& x : q) x = value();
    // Every tenth query keeps 4 of the 6 values, to cover short queries.
    if (t % 10 == 0) q.resize(dim - 2);
    ASSERT_EQ(fast.greedy_search_until_level(0, q), ref_greedy(ref, 0, q));
    for (uint64_t ef : {1, 3, 10, 40}) {
      // Both level-0 searches start from the same descent result.
      uint64_t ep = ref_greedy(ref, 0, q);
      ResultSet a = fast.search_on_level(ep, 0, ef, q);
      ResultSet b = ref_search(ref, ep, 0, ef, q);
      ASSERT_EQ(as_bits(a), as_bits(b)) << "query " << t << " ef " << ef;
      // The query searches with max(k, ef) and keeps the first k.
      KnnResult knn = fast.knn_with_ef(q, 5, ef);
      ResultSet full = ref_search(ref, ep, 0, std::max<uint64_t>(5, ef), q);
      std::vector<std::pair<uint64_t, uint32_t>> want = as_bits(full);
      if (want.size() > 5) want.resize(5);
      std::vector<std::pair<uint64_t, uint32_t>> got;
      // Returned distances are compared by bits as well.
      for (auto [id, dist] : knn) got.emplace_back(id, std::bit_cast<uint32_t>(dist));
      ASSERT_EQ(got, want) << "query " << t << " ef " << ef;
    }
  }
}

// A small M fills link lists early, so re-selection runs often. The cosine tie case uses M 3.
INSTANTIATE_TEST_SUITE_P(Cases, HNSWReferenceTest,
                         ::testing::Values(RefCase{"l2_random", kL2, false, 4},
                                           RefCase{"cos_random", kCos, false, 4},
                                           RefCase{"l2_ties", kL2, true, 4},
                                           RefCase{"cos_ties", kCos, true, 3},
                                           RefCase{"l2_ties_m16", kL2, true, 16}),
                         test::CaseName());

// ---------------------------------------------------------------------------
// Recall against brute force

class HNSWRecallTest : public ::testing::TestWithParam<DistanceAlgorithm> {};

TEST_P(HNSWRecallTest, RecallAt10AtEf150) {
  const DistanceAlgorithm d = GetParam();
  // 3000 Gaussian rows of 24 dimensions, with 100 queries of k 10.
  const size_t n = 3000, dim = 24, queries = 100, k = 10;
  auto data = gaussian_vectors(n, dim, 1234);
  auto qs = gaussian_vectors(queries, dim, 99);
  HNSWIndex index = make_index(dim, d);
  ChaChaRng rng = seeded_rng(5);
  for (const auto& v : data) index.add(v, rng);

  size_t hits = 0;
  for (const auto& q : qs) {
    std::vector<std::pair<float, uint64_t>> all;
    for (uint64_t i = 0; i < n; ++i) all.emplace_back(DistanceAdapter::distance(d, q, data[i]), i);
    // Only the first k need sorting. Pairs hold (distance, id), so ties order by id.
    std::partial_sort(all.begin(), all.begin() + k, all.end());
    std::set<uint64_t> truth;
    for (size_t i = 0; i < k; ++i) truth.insert(all[i].second);
    KnnResult r = index.knn_with_ef(q, k, 150);
    ASSERT_EQ(r.size(), k);
    for (size_t i = 0; i < r.size(); ++i) {
      if (i > 0) {
        // Answers must come in non-decreasing distance.
        EXPECT_LE(r[i - 1].second, r[i].second);
      }
      // Reported distances are the exact distances of the rows.
      EXPECT_EQ(r[i].second, DistanceAdapter::distance(d, q, data[r[i].first]));
      // Counts answers that lie in the true top 10.
      hits += truth.count(r[i].first);
    }
  }
  // Recall over 100 × 10 = 1000 answers, so 0.95 allows 50 misses.
  double recall = double(hits) / double(queries * k);
  EXPECT_GE(recall, 0.95) << recall;
}

INSTANTIATE_TEST_SUITE_P(Distances, HNSWRecallTest, ::testing::Values(kL2, kCos),
                         [](const auto& info) {
                           // Test names distinguish the two distances.
                           return std::string(info.param == kL2 ? "l2sqr" : "cosine");
                         });

}  // namespace
}  // namespace tarnvale
