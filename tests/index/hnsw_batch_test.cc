#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <cstdio>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "distance/distance.h"
#include "hnsw_test_util.h"
#include "index_algorithm/batch_test_hook.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/worker_count.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

using namespace testing_util;

using Item = std::tuple<uint64_t, uint64_t>;  // (node, level)

// The reference: linking as it was first written, one list change after
// another, straight into the graph. Batch insertion must give its graphs
// byte for byte.
void reference_connect_new_links(HNSWIndex& x, uint64_t node, uint64_t level, ResultSet rs) {
  if (Access::get_links_len_checked(x, node, level) != 0) panic("Links are not empty.");
  const std::vector<CandidatePair> sel = std::move(rs).heuristic(x.config().M, x);
  const uint64_t limit = x.config().slots_on(level);
  auto put = [&](uint64_t n, const std::vector<CandidatePair>& chosen) {
    std::vector<uint32_t> ids;
    for (const CandidatePair& p : chosen) ids.push_back(static_cast<uint32_t>(p.index));
    Access::put_links(x, n, level, ids);
  };
  put(node, sel);
  for (const CandidatePair& p : sel) {
    const uint64_t o = p.index;
    const uint64_t c = Access::get_links_len_checked(x, o, level);
    std::span<const uint32_t> old = x.get_links(o, level);
    if (c < limit) {
      std::vector<uint32_t> ids(old.begin(), old.end());
      ids.push_back(static_cast<uint32_t>(node));
      Access::put_links(x, o, level, ids);
      continue;
    }
    ResultSet rs2(limit + 1);
    rs2.add(node, Access::node_distance(x, node, o));
    for (uint32_t s : std::vector<uint32_t>(old.begin(), old.end())) {
      rs2.add(s, Access::node_distance(x, s, o));
    }
    put(o, std::move(rs2).heuristic(limit, x));
  }
}

// One vector, linked level by level from the top, each level right after
// its search.
void reference_add(HNSWIndex& x, std::span<const float> v, RandomSource& rng) {
  const uint64_t level = Access::random_level(x, rng);
  const uint64_t id = Access::push_init(x, v, level);
  const bool has_entry = x.max_level().has_value();
  if (has_entry) {
    x.insertion_searches(v, level, ListGate{}, [&](uint64_t l, ResultSet rs) {
      reference_connect_new_links(x, id, l, std::move(rs));
    });
  }
  if (!has_entry || level > *x.max_level()) {
    Access::max_level(x) = level;
    Access::enter_point(x) = id;
  }
}

// A sequential model of one parallel chunk: the workers' searches run one
// after another against the graph as it stood before the chunk, then the
// items are linked in the order given by `link_order` (by default sorted by
// node, then level). Returns the (node, level) items in link order.
std::vector<Item> model_parallel_chunk(HNSWIndex& x, const std::vector<std::vector<float>>& chunk,
                                       RandomSource& rng,
                                       std::vector<Item> link_order = {}) {
  std::vector<uint64_t> ids;
  for (const auto& v : chunk) {
    uint64_t level = Access::random_level(x, rng);
    ids.push_back(Access::push_init(x, v, level));
  }
  const uint64_t top = *x.max_level();
  const uint64_t entry = *x.enter_point();
  std::vector<std::tuple<uint64_t, uint64_t, ResultSet>> items;
  for (size_t j = 0; j < ids.size(); ++j) {
    const uint64_t a = ids[j];
    const uint64_t la = x.levels()[a];
    std::span<const float> q = x.vec_set()[a];
    uint64_t ep = la < top ? x.greedy_search_until_level(la, q) : entry;
    for (uint64_t l = std::min(la, top) + 1; l-- > 0;) {
      ResultSet rs = x.search_on_level(ep, l, x.config().ef_construction, q);
      if (!rs.empty()) ep = rs.nearest().index;
      for (size_t i = 0; i < j; ++i) {
        if (x.levels()[ids[i]] >= l) {
          rs.add(ids[i], Access::dist_with_cache(x, a, x.vec_set()[ids[i]], x.norms()[ids[i]]));
        }
      }
      items.emplace_back(a, l, std::move(rs));
    }
  }
  if (link_order.empty()) {
    for (const auto& it : items) link_order.emplace_back(std::get<0>(it), std::get<1>(it));
    std::sort(link_order.begin(), link_order.end());
  }
  EXPECT_EQ(link_order.size(), items.size());
  for (const Item& want : link_order) {
    for (auto& it : items) {
      if (std::get<0>(it) == std::get<0>(want) && std::get<1>(it) == std::get<1>(want)) {
        reference_connect_new_links(x, std::get<0>(it), std::get<1>(it),
                                    std::move(std::get<2>(it)));
      }
    }
  }
  for (uint64_t id : ids) {
    if (x.levels()[id] > *x.max_level()) {
      Access::max_level(x) = x.levels()[id];
      Access::enter_point(x) = id;
    }
  }
  return link_order;
}

// The whole batch by the reference: the same chunks, each one at a time or
// by the model above.
void reference_batch_add(HNSWIndex& x, const std::vector<std::vector<float>>& vs, size_t from,
                         RandomSource& rng) {
  const size_t batch = static_cast<size_t>(x.config().inner_batch_size);
  for (size_t start = from; start < vs.size(); start += batch) {
    const size_t end = std::min(vs.size(), start + batch);
    if (end - start >= 3 && x.len() >= x.config().parallel_threshold) {
      model_parallel_chunk(x, {vs.begin() + start, vs.begin() + end}, rng);
    } else {
      for (size_t i = start; i < end; ++i) reference_add(x, vs[i], rng);
    }
  }
}

TEST(HNSWBatchTest, EmptyListChangesNothing) {
  HNSWIndex x = new_index(4, DistanceAlgorithm::L2Sqr);
  ChaChaRng rng = seeded_rng(1);
  for (const auto& v : random_vectors(5, 4, 1)) x.add(v, rng);
  std::vector<uint8_t> before = encode(x);
  ChaChaRng probe = rng;
  EXPECT_TRUE(x.batch_add({}, rng).empty());
  EXPECT_EQ(encode(x), before);
  EXPECT_EQ(rng.next_u32(), probe.next_u32()) << "no level was drawn";
}

TEST(HNSWBatchTest, ZeroChunkSizeIsFatalBeforeAnything) {
  HNSWIndex x = new_index(4, DistanceAlgorithm::L2Sqr);
  Access::config(x).inner_batch_size = 0;
  ChaChaRng rng = seeded_rng(1);
  auto vs = random_vectors(3, 4, 2);
  EXPECT_THROW(x.batch_add({}, rng), Panic);
  EXPECT_THROW(x.batch_add(matrix(vs), rng), Panic);
  EXPECT_EQ(x.len(), 0u);
}

// Chunks of 1 or 2, and every chunk below the threshold, go one at a time:
// the result is byte for byte that of add() calls.
struct SequentialCase {
  uint64_t batch;
  uint64_t threshold;
  size_t before;  // rows added one at a time first
  size_t count;   // rows in the batch
};

class HNSWBatchSequentialTest : public ::testing::TestWithParam<SequentialCase> {};

TEST_P(HNSWBatchSequentialTest, SameAsOneAtATime) {
  const SequentialCase c = GetParam();
  auto vs = random_vectors(c.before + c.count, 8, 3);
  HNSWIndex a = new_index(8, DistanceAlgorithm::Cosine, c.batch);
  Access::config(a).parallel_threshold = c.threshold;
  HNSWIndex b = a;
  ChaChaRng ra = seeded_rng(4);
  ChaChaRng rb = seeded_rng(4);
  for (size_t i = 0; i < c.before; ++i) {
    a.add(vs[i], ra);
    reference_add(b, vs[i], rb);
  }
  std::vector<uint64_t> ids = a.batch_add(matrix(vs, c.before), ra);
  for (size_t i = c.before; i < vs.size(); ++i) reference_add(b, vs[i], rb);
  ASSERT_EQ(ids.size(), c.count);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], c.before + i);
  EXPECT_EQ(encode(a), encode(b));
}

INSTANTIATE_TEST_SUITE_P(Cases, HNSWBatchSequentialTest,
                         ::testing::Values(SequentialCase{1, 0, 10, 40},   // worker count 1
                                           SequentialCase{2, 0, 10, 40},   // worker count 2
                                           SequentialCase{8, 1000, 0, 300},  // below threshold
                                           SequentialCase{8, 50, 50, 2},   // short chunk
                                           SequentialCase{8, 50, 50, 1}),
                         [](const auto& info) {
                           const SequentialCase& c = info.param;
                           return "batch" + std::to_string(c.batch) + "_threshold" +
                                  std::to_string(c.threshold) + "_before" +
                                  std::to_string(c.before) + "_count" + std::to_string(c.count);
                         });

// A batch into an index whose chunks straddle the threshold: chunks that
// start below it go one at a time, the chunk that starts at it and every
// later chunk of 3 or more go parallel, and a last chunk of 1 or 2 goes one
// at a time.
struct ChunkingCase {
  uint64_t batch;
  uint64_t threshold;
  size_t count;
};

class HNSWBatchChunkingTest : public ::testing::TestWithParam<ChunkingCase> {};

TEST_P(HNSWBatchChunkingTest, MatchesTheModel) {
  const ChunkingCase c = GetParam();
  auto vs = random_vectors(c.count, 6, 5);
  HNSWIndex a = new_index(6, DistanceAlgorithm::L2Sqr, c.batch);
  Access::config(a).parallel_threshold = c.threshold;
  HNSWIndex b = a;
  ChaChaRng ra = seeded_rng(6);
  ChaChaRng rb = seeded_rng(6);
  std::vector<uint64_t> ids = a.batch_add(matrix(vs), ra);
  ASSERT_EQ(ids.size(), c.count);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i);

  size_t parallel_chunks = 0;
  for (size_t start = 0; start < vs.size(); start += c.batch) {
    size_t end = std::min(vs.size(), start + static_cast<size_t>(c.batch));
    if (end - start >= 3 && b.len() >= c.threshold) {
      model_parallel_chunk(b, {vs.begin() + start, vs.begin() + end}, rb);
      ++parallel_chunks;
    } else {
      for (size_t i = start; i < end; ++i) reference_add(b, vs[i], rb);
    }
  }
  EXPECT_GT(parallel_chunks, 0u);
  EXPECT_EQ(encode(a), encode(b));
}

INSTANTIATE_TEST_SUITE_P(Cases, HNSWBatchChunkingTest,
                         ::testing::Values(ChunkingCase{8, 200, 330},   // ends with a chunk of 2
                                           ChunkingCase{8, 200, 333},   // ends with a chunk of 5
                                           ChunkingCase{3, 150, 153},   // 3 into exactly 150
                                           ChunkingCase{16, 100, 400}),
                         [](const auto& info) {
                           const ChunkingCase& c = info.param;
                           return "batch" + std::to_string(c.batch) + "_threshold" +
                                  std::to_string(c.threshold) + "_count" + std::to_string(c.count);
                         });

TEST(HNSWBatchTest, ParallelChunkDrawsTheSameLevelsAsOneAtATime) {
  auto vs = random_vectors(600, 4, 8);
  HNSWIndex a = new_index(4, DistanceAlgorithm::L2Sqr, 16);
  Access::config(a).parallel_threshold = 100;
  HNSWIndex b = a;
  ChaChaRng ra = seeded_rng(9);
  ChaChaRng rb = seeded_rng(9);
  a.batch_add(matrix(vs), ra);
  for (const auto& v : vs) b.add(v, rb);
  EXPECT_EQ(a.levels(), b.levels());
  EXPECT_EQ(ra.next_u32(), rb.next_u32()) << "both consumed the same words";
}

TEST(HNSWBatchTest, ParallelRunsFromOneSeedAreByteIdentical) {
  auto vs = random_vectors(900, 8, 10);
  std::vector<uint8_t> first;
  for (int run = 0; run < 3; ++run) {
    HNSWIndex x = new_index(8, DistanceAlgorithm::Cosine, 32);
    Access::config(x).parallel_threshold = 100;
    ChaChaRng rng = seeded_rng(11);
    x.batch_add(matrix(vs), rng);
    std::vector<uint8_t> bytes = encode(x);
    if (run == 0) {
      first = bytes;
    } else {
      EXPECT_EQ(bytes, first) << "run " << run;
    }
  }
}

// Three vectors drawn at levels 0, 1, 0 into an index whose top level is 3.
TEST(HNSWBatchTest, ThreeVectorChunkLinksInTheStatedOrder) {
  auto base = random_vectors(60, 5, 12);
  auto chunk = random_vectors(3, 5, 13);
  HNSWIndex a = new_index(5, DistanceAlgorithm::L2Sqr, 3);
  Access::config(a).parallel_threshold = 60;
  ScriptedSource build({kLevel3Word, kLevel0Word, kLevel1Word, kLevel0Word, kLevel0Word,
                        kLevel2Word, kLevel0Word});
  for (const auto& v : base) a.add(v, build);
  ASSERT_EQ(a.max_level(), std::optional<uint64_t>(3));
  HNSWIndex b = a;

  ScriptedSource ra({kLevel0Word, kLevel1Word, kLevel0Word});
  ScriptedSource rb({kLevel0Word, kLevel1Word, kLevel0Word});
  std::vector<uint64_t> ids = a.batch_add(matrix(chunk), ra);
  ASSERT_EQ(ids, std::vector<uint64_t>({60, 61, 62}));
  EXPECT_EQ(a.levels()[60], 0u);
  EXPECT_EQ(a.levels()[61], 1u);
  EXPECT_EQ(a.levels()[62], 0u);
  EXPECT_EQ(a.max_level(), std::optional<uint64_t>(3));
  EXPECT_EQ(a.enter_point(), b.enter_point());

  std::vector<Item> order = {{60, 0}, {61, 0}, {61, 1}, {62, 0}};
  EXPECT_EQ(model_parallel_chunk(b, chunk, rb, order), order);
  EXPECT_EQ(encode(a), encode(b));
  // Node 61 is on level 1 and linked there (no chunk member was offered, but
  // the old graph was).
  EXPECT_GE(a.get_links(61, 1).size(), 1u);
}

// Two chunk nodes above the old top level: the first becomes the entry
// point, and neither has links above the old top level.
TEST(HNSWBatchTest, FirstNodeOfTheNewTopLevelBecomesTheEntryPoint) {
  auto vs = random_vectors(40, 4, 14);
  HNSWIndex x = new_index(4, DistanceAlgorithm::L2Sqr, 4);
  Access::config(x).parallel_threshold = 36;
  ScriptedSource levels({kLevel1Word, kLevel0Word, kLevel0Word});
  for (size_t i = 0; i < 36; ++i) x.add(vs[i], levels);
  ASSERT_EQ(x.max_level(), std::optional<uint64_t>(1));
  ScriptedSource chunk_levels({kLevel0Word, kLevel3Word, kLevel3Word, kLevel2Word});
  x.batch_add(matrix(vs, 36), chunk_levels);
  EXPECT_EQ(x.max_level(), std::optional<uint64_t>(3));
  EXPECT_EQ(x.enter_point(), std::optional<uint64_t>(37));
  for (uint64_t node : {37u, 38u, 39u}) {
    for (uint64_t l = 2; l <= x.levels()[node]; ++l) {
      EXPECT_EQ(Access::get_links_len_checked(x, node, l), 0u) << node << " " << l;
    }
    EXPECT_GE(Access::get_links_len_checked(x, node, 0), 1u);
  }
}

// Rows with many exact ties: small integers, and every fifth row a copy of
// an earlier one; `nonfinite` also puts NaN and infinities into some rows.
std::vector<std::vector<float>> tied_vectors(size_t n, size_t dim, uint32_t seed,
                                             bool nonfinite) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> small(-2, 2);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    if (i >= 5 && i % 5 == 0) {
      out[i] = out[gen() % i];
      continue;
    }
    for (float& x : out[i]) x = static_cast<float>(small(gen));
    if (nonfinite && i % 97 == 13) out[i][gen() % dim] = std::numeric_limits<float>::quiet_NaN();
    if (nonfinite && i % 89 == 7) out[i][gen() % dim] = std::numeric_limits<float>::infinity();
  }
  return out;
}

// ChaCha words, with every eighth word replaced by a small one: many nodes
// drawn at levels 2 to 5, so that chunks often raise the top level.
class HighLevelSource : public RandomSource {
 public:
  explicit HighLevelSource(uint8_t seed) : inner_(seeded_rng(seed)) {}
  uint32_t next_u32() override {
    const uint32_t w = inner_.next_u32();
    return (w & 7) == 0 ? (w >> 9) | 512 : w;
  }
  std::unique_ptr<RandomSource> save() const override {
    return std::make_unique<HighLevelSource>(*this);
  }
  void restore(const RandomSource& saved) override {
    *this = dynamic_cast<const HighLevelSource&>(saved);
  }

 private:
  ChaChaRng inner_;
};

// The words of a generator, about one in four replaced by a word that
// draws level 1: most chunks have a member on level 1, and few raise the
// top, so that chunks link their lists above level 0 in their own run for
// the next chunk's searches ahead. It goes back as its generator does.
class LevelOneView : public RandomSource {
 public:
  explicit LevelOneView(ChaChaRng& inner) : inner_(inner) {}
  uint32_t next_u32() override {
    const uint32_t w = inner_.next_u32();
    return (w & 3) == 0 ? kLevel1Word : w;
  }
  std::unique_ptr<RandomSource> save() const override {
    return std::make_unique<ChaChaRng>(inner_);
  }
  void restore(const RandomSource& saved) override {
    inner_ = dynamic_cast<const ChaChaRng&>(saved);
  }

 private:
  ChaChaRng& inner_;
};

// Sets the batch test hook for one scope.
struct HookGuard {
  explicit HookGuard(BatchTestHook hook) { set_batch_test_hook(hook); }
  ~HookGuard() { set_batch_test_hook(nullptr); }
};

// Restores the batch thread limit when a test ends.
struct ThreadLimit {
  explicit ThreadLimit(uint64_t limit) { set_batch_thread_limit_for_testing(limit); }
  ~ThreadLimit() { set_batch_thread_limit_for_testing(0); }
};

enum class Data { kUniform, kTied, kNonFinite };

struct DiffCase {
  const char* name;
  size_t dim;
  DistanceAlgorithm dist;
  uint64_t batch;      // stored worker count = chunk size
  uint64_t threshold;  // parallel threshold
  size_t before;       // rows added one at a time first
  size_t count;        // rows in the batch
  Data data;
  bool high_levels;
  uint64_t threads;    // batch thread limit
  // Every fourth list of a chunk written late, so that the next chunk's
  // searches reach lists still being written and must wait for them.
  bool slow_links = false;
  // Searches ahead made late, so that they go on into their own chunk's
  // turn and its search of the member waits for them.
  bool slow_ahead = false;
  // Levels through LevelOneView: chunks link their lists above level 0 in
  // their own run (checked).
  bool level_one = false;
  // Those lists written late, so that the searches ahead wait for them.
  bool slow_early = false;
  // Every seventh row added first flagged deleted.
  bool some_deleted = false;
  // One member in three begins its search late, so that the chunk's lists
  // above level 0 must wait for its descent through them.
  bool slow_search = false;
};

void delay_some_lists(BatchStep step, size_t task) {
  if (step == BatchStep::kLink && task % 4 == 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

std::atomic<int> g_searches_ahead{0};

void delay_searches_ahead(BatchStep step, size_t) {
  if (step == BatchStep::kSearchAhead) {
    g_searches_ahead.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

std::atomic<int> g_early_lists{0};

void count_early_lists(BatchStep step, size_t) {
  if (step == BatchStep::kEarlyLink) g_early_lists.fetch_add(1);
}

void delay_early_lists(BatchStep step, size_t) {
  if (step == BatchStep::kEarlyLink) {
    g_early_lists.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void delay_some_searches(BatchStep step, size_t task) {
  count_early_lists(step, task);
  if (step == BatchStep::kSearch && task % 3 == 1) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void delay_searches_ahead_counting(BatchStep step, size_t task) {
  count_early_lists(step, task);
  delay_searches_ahead(step, task);
}

class HNSWBatchDifferentialTest : public ::testing::TestWithParam<DiffCase> {};

// The parallel batch gives, byte for byte, the graph of the reference.
TEST_P(HNSWBatchDifferentialTest, SameBytesAsTheReference) {
  const DiffCase c = GetParam();
  ThreadLimit limit(c.threads);
  const size_t total = c.before + c.count;
  const auto vs = c.data == Data::kUniform
                      ? random_vectors(total, c.dim, 30 + c.dim)
                      : tied_vectors(total, c.dim, 31 + c.dim, c.data == Data::kNonFinite);
  HNSWIndex a = new_index(c.dim, c.dist, c.batch);
  Access::config(a).parallel_threshold = c.threshold;
  HNSWIndex b = a;
  std::unique_ptr<RandomSource> ra, rb;
  ChaChaRng inner_a = seeded_rng(32);
  ChaChaRng inner_b = seeded_rng(32);
  if (c.level_one) {
    ra = std::make_unique<LevelOneView>(inner_a);
    rb = std::make_unique<LevelOneView>(inner_b);
  } else if (c.high_levels) {
    ra = std::make_unique<HighLevelSource>(32);
    rb = std::make_unique<HighLevelSource>(32);
  } else {
    ra = std::make_unique<ChaChaRng>(seeded_rng(32));
    rb = std::make_unique<ChaChaRng>(seeded_rng(32));
  }
  for (size_t i = 0; i < c.before; ++i) {
    a.add(vs[i], *ra);
    reference_add(b, vs[i], *rb);
  }
  if (c.some_deleted) {
    for (size_t i = 0; i < c.before; i += 7) {
      Access::deleted(a)[i] = true;
      Access::deleted(b)[i] = true;
    }
  }
  ASSERT_EQ(encode(a), encode(b));
  g_early_lists = 0;
  {
    HookGuard hook(c.slow_links                   ? delay_some_lists
                   : c.slow_ahead && c.level_one ? delay_searches_ahead_counting
                   : c.slow_ahead                 ? delay_searches_ahead
                   : c.slow_early                 ? delay_early_lists
                   : c.slow_search                ? delay_some_searches
                   : c.level_one                  ? count_early_lists
                                                  : nullptr);
    a.batch_add(matrix(vs, c.before), *ra);
  }
  reference_batch_add(b, vs, c.before, *rb);
  if (c.slow_ahead) {
    EXPECT_GT(g_searches_ahead.exchange(0), 0);
  }
  if (c.level_one) {
    EXPECT_GT(g_early_lists.exchange(0), 0) << "no chunk linked its upper lists early";
  }
  EXPECT_EQ(a.max_level(), b.max_level());
  EXPECT_EQ(a.enter_point(), b.enter_point());
  EXPECT_EQ(encode(a), encode(b));
  EXPECT_EQ(ra->next_u32(), rb->next_u32());
}

constexpr auto kL2 = DistanceAlgorithm::L2Sqr;
constexpr auto kCos = DistanceAlgorithm::Cosine;

INSTANTIATE_TEST_SUITE_P(
    Cases, HNSWBatchDifferentialTest,
    ::testing::Values(
        // Chunks that start exactly at the threshold; remainders of 1, 2, 3.
        DiffCase{"uniformL2Rem1", 8, kL2, 8, 96, 0, 96 + 8 * 30 + 1, Data::kUniform, false, 8},
        DiffCase{"uniformCosRem2", 8, kCos, 8, 96, 0, 96 + 8 * 30 + 2, Data::kUniform, false, 8},
        DiffCase{"uniformL2Rem3", 5, kL2, 3, 60, 0, 60 + 3 * 90 + 3, Data::kUniform, false, 3},
        // Many exact ties and duplicate rows, under both distances.
        DiffCase{"tiedL2", 6, kL2, 8, 40, 40, 400, Data::kTied, false, 8},
        DiffCase{"tiedCos", 6, kCos, 8, 40, 40, 400, Data::kTied, false, 4},
        DiffCase{"tiedOneDim", 1, kL2, 8, 30, 30, 250, Data::kTied, false, 8},
        DiffCase{"nonFiniteL2", 7, kL2, 8, 40, 40, 300, Data::kNonFinite, false, 8},
        DiffCase{"nonFiniteCos", 7, kCos, 8, 40, 40, 300, Data::kNonFinite, false, 8},
        // Nodes drawn above the top level, in chunks of every size.
        DiffCase{"highLevels3", 12, kL2, 3, 30, 30, 300, Data::kUniform, true, 3},
        DiffCase{"highLevels8", 12, kCos, 8, 30, 30, 400, Data::kTied, true, 8},
        DiffCase{"highLevels64", 12, kL2, 64, 64, 64, 64 * 6 + 2, Data::kUniform, true, 8},
        // A chunk of 64 computed by fewer threads, and by one.
        DiffCase{"batch64Tied", 16, kCos, 64, 64, 0, 64 * 8 + 3, Data::kTied, false, 3},
        DiffCase{"batch64OneThread", 16, kL2, 64, 64, 64, 64 * 3 + 1, Data::kUniform, false, 1},
        // Wider rows, where lists fill and re-select often.
        DiffCase{"wideL2", 64, kL2, 8, 100, 100, 700, Data::kUniform, false, 8},
        DiffCase{"wideCos", 48, kCos, 16, 100, 100, 700, Data::kUniform, true, 8},
        // Searches that overtake the linking of the chunk before them.
        DiffCase{"slowLinksL2", 8, kL2, 8, 64, 64, 400, Data::kTied, false, 8, true},
        DiffCase{"slowLinksHighLevels", 12, kCos, 8, 30, 30, 400, Data::kUniform, true, 8, true},
        // Searches ahead that outlast their chunk's run.
        DiffCase{"slowAheadL2", 8, kL2, 8, 64, 64, 600, Data::kUniform, false, 8, false, true},
        DiffCase{"slowAheadHighLevels", 12, kCos, 8, 30, 30, 400, Data::kTied, true, 4, false,
                 true},
        // Chunks that link their lists above level 0 in their own run, for
        // the searches ahead of the chunk after them: under both distances,
        // with those lists or the searches ahead late, and among deleted
        // flags (nodes then appended only once the searches ahead ended).
        DiffCase{"levelOneL2", 8, kL2, 8, 64, 64, 600, Data::kUniform, false, 8, false, false,
                 true},
        DiffCase{"levelOneCosTied", 6, kCos, 8, 40, 40, 500, Data::kTied, false, 4, false, false,
                 true},
        DiffCase{"slowEarlyL2", 8, kL2, 8, 64, 64, 500, Data::kUniform, false, 8, false, false,
                 true, true},
        DiffCase{"slowAheadLevelOne", 12, kCos, 8, 40, 40, 500, Data::kUniform, false, 8, false,
                 true, true},
        DiffCase{"levelOneDeleted", 8, kL2, 8, 64, 64, 500, Data::kUniform, false, 8, false,
                 false, true, false, true},
        DiffCase{"slowSearchLevelOne", 8, kCos, 8, 64, 64, 500, Data::kUniform, false, 8, false,
                 false, true, false, false, true}),
    test::CaseName());

// A fixture for the failures below: 40 rows, chunks of 8 go parallel.
HNSWIndex failing_fixture(ChaChaRng& rng, std::vector<std::vector<float>>& vs) {
  vs = random_vectors(160, 6, 21);
  HNSWIndex x = new_index(6, DistanceAlgorithm::L2Sqr, 8);
  Access::config(x).parallel_threshold = 20;
  for (size_t i = 0; i < 40; ++i) x.add(vs[i], rng);
  return x;
}

size_t g_fail_task = 0;
BatchStep g_fail_step = BatchStep::kSearch;
std::atomic<int> g_fail_skips{0};  // matching calls to let pass first

constexpr size_t kAnyTask = SIZE_MAX;

void fail_one_task(BatchStep step, size_t task) {
  if (step == g_fail_step && (task == g_fail_task || g_fail_task == kAnyTask) &&
      g_fail_skips.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
}


// The words of a generator, through a source that cannot go back: nothing
// is drawn ahead, so every chunk member searches in its own chunk's turn.
class InTurnSource : public RandomSource {
 public:
  explicit InTurnSource(RandomSource& inner) : inner_(inner) {}
  uint32_t next_u32() override { return inner_.next_u32(); }

 private:
  RandomSource& inner_;
};

// The failing batch's levels: from the generator itself, through
// InTurnSource, or through LevelOneView.
enum class Source { kPlain, kInTurn, kLevelOne };

struct FailCase {
  const char* name;
  BatchStep step;
  size_t task;
  int chunk;  // which chunk of the failing batch has the failing task, from 0
  int skips;  // matching calls to let pass first
  int drawn;  // chunks of the failing batch whose levels stay drawn
  Source source = Source::kPlain;
};

class HNSWBatchFailureTest : public ::testing::TestWithParam<FailCase> {};

// A task that fails (memory exhausted) in either parallel step takes the
// whole chunk back: the index is byte for byte as after the last complete
// chunk, still decodes, and later batches link as if the failure had not
// happened. A chunk's lists are written while the next chunk searches, so
// a failure there takes both back, and a failed search of the next chunk
// leaves the chunk before it complete. The generator has given the level
// draws of the chunks begun, and none of a chunk appended ahead of its
// turn.
TEST_P(HNSWBatchFailureTest, FailedChunkIsTakenBackWhole) {
  const FailCase c = GetParam();
  ChaChaRng rng = seeded_rng(22);
  std::vector<std::vector<float>> vs;
  HNSWIndex x = failing_fixture(rng, vs);
  // Two complete chunks first: the failure hits a later one.
  x.batch_add(matrix(vs, 40, 56), rng);
  // A longer batch where its levels come through LevelOneView, for runs
  // whose chunk before linked nothing early.
  vs.resize(c.source == Source::kLevelOne ? 160 : 80);
  const size_t kept = 56 + 8 * static_cast<size_t>(c.chunk);
  HNSWIndex expected = x;
  ChaChaRng expected_rng = rng;
  LevelOneView expected_levels(expected_rng);
  expected.batch_add(matrix(vs, 56, kept), c.source == Source::kLevelOne
                                               ? static_cast<RandomSource&>(expected_levels)
                                               : expected_rng);
  const std::vector<uint8_t> before = encode(expected);
  HNSWIndex ref = expected;
  {
    g_fail_step = c.step;
    g_fail_task = c.task;
    g_fail_skips = c.skips;
    HookGuard hook(fail_one_task);
    InTurnSource in_turn(rng);
    LevelOneView level_one(rng);
    RandomSource& source = c.source == Source::kInTurn     ? static_cast<RandomSource&>(in_turn)
                           : c.source == Source::kLevelOne ? static_cast<RandomSource&>(level_one)
                                                           : rng;
    EXPECT_THROW(x.batch_add(matrix(vs, 56), source), std::bad_alloc);
  }
  EXPECT_EQ(x.len(), kept);
  ChaChaRng drawn = seeded_rng(22);
  for (size_t i = 0; i < 56 + 8 * static_cast<size_t>(c.drawn); ++i) (void)drawn.next_u32();
  EXPECT_EQ(rng.next_u32(), drawn.next_u32());
  EXPECT_EQ(encode(x), before);
  EXPECT_EQ(encode(decode(encode(x))), before);
  EXPECT_EQ(x.norms(), ref.norms());

  ChaChaRng rx = seeded_rng(23);
  ChaChaRng rr = seeded_rng(23);
  x.batch_add(matrix(vs, kept), rx);
  reference_batch_add(ref, vs, kept, rr);
  EXPECT_EQ(encode(x), encode(ref));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HNSWBatchFailureTest,
    ::testing::Values(FailCase{"firstSearch", BatchStep::kSearch, 0, 0, 0, 1},
                      FailCase{"lastSearch", BatchStep::kSearch, 7, 0, 0, 1},
                      FailCase{"firstList", BatchStep::kLink, 0, 0, 0, 2},
                      FailCase{"laterList", BatchStep::kLink, 9, 0, 0, 2},
                      FailCase{"searchAfterAChunk", BatchStep::kSearch, 3, 1, 1, 2},
                      FailCase{"listAfterAChunk", BatchStep::kLink, 5, 1, 1, 3},
                      FailCase{"lastChunkList", BatchStep::kLink, 2, 2, 2, 3},
                      FailCase{"handedSelection", BatchStep::kSelect, kAnyTask, 1, 0, 2,
                               Source::kInTurn},
                      FailCase{"searchInTurn", BatchStep::kSearch, 3, 1, 1, 2, Source::kInTurn},
                      FailCase{"searchAhead", BatchStep::kSearchAhead, kAnyTask, 1, 0, 2},
                      // A chunk linking its lists above level 0 in its own
                      // run, for the next chunk's searches ahead: its first
                      // or a later such list fails, or one of a later chunk;
                      // a member's search fails beside them; the chunk
                      // before, linked meanwhile, fails; or the chunk's own
                      // level-0 lists fail in the next run, after those above
                      // were written.
                      FailCase{"earlyFirstList", BatchStep::kEarlyLink, 0, 0, 0, 1,
                               Source::kLevelOne},
                      FailCase{"earlyLaterList", BatchStep::kEarlyLink, 1, 0, 0, 1,
                               Source::kLevelOne},
                      FailCase{"earlySecondChunk", BatchStep::kEarlyLink, 0, 1, 1, 2,
                               Source::kLevelOne},
                      FailCase{"searchBesideEarly", BatchStep::kSearch, 5, 1, 1, 2,
                               Source::kLevelOne},
                      FailCase{"listBesideEarly", BatchStep::kLink, 0, 3, 3, 5,
                               Source::kLevelOne},
                      FailCase{"listAfterEarly", BatchStep::kLink, 1, 1, 1, 3,
                               Source::kLevelOne}),
    test::CaseName());

// A fatal error in a worker (an inconsistent index) ends the batch after
// all workers have ended, with the chunk taken back before any link is made.
TEST(HNSWBatchTest, WorkerPanicTakesTheChunkBack) {
  auto vs = random_vectors(24, 4, 15);
  HNSWIndex x = new_index(4, DistanceAlgorithm::L2Sqr, 4);
  Access::config(x).parallel_threshold = 20;
  ScriptedSource levels({kLevel1Word, kLevel0Word});
  for (size_t i = 0; i < 20; ++i) x.add(vs[i], levels);
  // Break the entry point's counter: every descent stops with a fatal error.
  Access::set_links_len(x, *x.enter_point(), 1, x.config().M + 1);
  const std::vector<uint8_t> before = encode(x);
  EXPECT_THROW(x.batch_add(matrix(vs, 20), levels), Panic);
  EXPECT_EQ(x.len(), 20u);
  EXPECT_EQ(encode(x), before);
}

// A stored worker count far above the CPUs (only a file can carry one)
// keeps its chunk size, but the batch runs at most the thread limit's
// threads, and links as the reference does.
std::atomic<size_t> g_max_threads{0};

size_t thread_count() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Threads: %zu", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

void record_threads(BatchStep, size_t) {
  size_t n = thread_count();
  size_t seen = g_max_threads.load();
  while (n > seen && !g_max_threads.compare_exchange_weak(seen, n)) {
  }
}

TEST(HNSWBatchTest, HugeStoredWorkerCountStartsFewThreads) {
  ThreadLimit limit(4);
  auto vs = random_vectors(300, 6, 24);
  HNSWIndex a = new_index(6, DistanceAlgorithm::Cosine, uint64_t{1} << 40);
  Access::config(a).parallel_threshold = 100;
  ChaChaRng ra = seeded_rng(25);
  for (size_t i = 0; i < 100; ++i) a.add(vs[i], ra);
  HNSWIndex b = a;
  ChaChaRng rb = ra;
  {
    // A parallel batch first, so that threads a runtime starts on the first
    // thread start (a sanitizer's, say) are counted in threads_before.
    HNSWIndex warm = b;
    ChaChaRng rw = seeded_rng(26);
    warm.batch_add(matrix(vs, 100, 110), rw);
  }
  const size_t threads_before = thread_count();
  g_max_threads = 0;
  {
    HookGuard hook(record_threads);
    a.batch_add(matrix(vs, 100), ra);  // one chunk of 200
  }
  EXPECT_GT(g_max_threads.load(), 0u);
  EXPECT_LE(g_max_threads.load(), threads_before + 3) << "the caller and at most 3 more";
  model_parallel_chunk(b, {vs.begin() + 100, vs.end()}, rb);
  EXPECT_EQ(encode(a), encode(b));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Workers that cannot be started (no memory for their stacks) have their
// work done on the calling thread: the chunk is still linked, exactly as the
// model links it. Runs in a child process whose address space is capped just
// above its current size, so new 2 MiB thread stacks cannot be mapped.
TEST(HNSWBatchDeathTest, WorkersThatCannotStartRunOnTheCallingThread) {
  auto vs = random_vectors(114, 6, 19);
  HNSWIndex a = new_index(6, DistanceAlgorithm::L2Sqr, 64);
  Access::config(a).parallel_threshold = 50;
  ChaChaRng ra = seeded_rng(20);
  for (size_t i = 0; i < 50; ++i) a.add(vs[i], ra);
  HNSWIndex b = a;
  ChaChaRng rb = ra;
  model_parallel_chunk(b, {vs.begin() + 50, vs.end()}, rb);
  const std::vector<uint8_t> want = encode(b);
  auto capped_batch = [&]() {
    long pages = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld", &pages) != 1) _exit(2);
    std::fclose(f);
    const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (3u << 19);
    struct rlimit lim;
    lim.rlim_cur = cap;
    lim.rlim_max = cap;
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    a.batch_add(matrix(vs, 50), ra);
    _exit(encode(a) == want ? 0 : 1);
  };
  EXPECT_EXIT(capped_batch(),
      ::testing::ExitedWithCode(0), "");
}
#endif

std::vector<uint64_t> brute_force(const std::vector<std::vector<float>>& data,
                                  const std::vector<float>& q, size_t k) {
  std::vector<std::pair<float, uint64_t>> d;
  for (size_t i = 0; i < data.size(); ++i) {
    d.emplace_back(DistanceAdapter::distance(DistanceAlgorithm::L2Sqr, data[i], q), i);
  }
  std::partial_sort(d.begin(), d.begin() + k, d.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < k; ++i) out.push_back(d[i].second);
  return out;
}

double recall_at_10(const HNSWIndex& x, const std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<float>>& queries) {
  size_t hit = 0;
  for (const auto& q : queries) {
    std::vector<uint64_t> truth = brute_force(data, q, 10);
    std::set<uint64_t> want(truth.begin(), truth.end());
    for (const auto& [id, d] : x.knn_with_ef(q, 10, 150)) hit += want.count(id);
  }
  return static_cast<double>(hit) / (10.0 * queries.size());
}

TEST(HNSWBatchTest, BatchBuiltRecallMatchesOneAtATime) {
  auto data = random_vectors(2000, 24, 16);
  auto queries = random_vectors(100, 24, 17);
  HNSWIndex seq = new_index(24, DistanceAlgorithm::L2Sqr, 8);
  HNSWIndex par = seq;
  Access::config(par).parallel_threshold = 200;
  ChaChaRng r1 = seeded_rng(18);
  ChaChaRng r2 = seeded_rng(18);
  for (const auto& v : data) seq.add(v, r1);
  par.batch_add(matrix(data), r2);
  double rs = recall_at_10(seq, data, queries);
  double rp = recall_at_10(par, data, queries);
  EXPECT_GE(rp, rs - 0.02) << "one at a time " << rs << ", batch " << rp;
  EXPECT_GE(rp, 0.9);
}

}  // namespace
}  // namespace tarnvale
