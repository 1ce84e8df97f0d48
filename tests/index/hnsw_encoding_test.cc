/*
 * Checks the index's stored form from several sides: exact byte images of an empty and a one-row
 * index written out in hex, bit-for-bit round trips of a graph holding odd floats and stale slots,
 * norm caches rebuilt after decoding, a reader that stops exactly at the index's end, and refusal
 * of truncated data. Damage is applied either to raw bytes or, through the reference copy's
 * unchecking writer, to fields of the stored form, and each refusal is matched by a fragment of
 * its message. A last test shows that unusual but workable settings are accepted and still support
 * search and batch insertion.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/binary_io.h"
#include "hnsw_reference.h"
#include "hnsw_test_util.h"
#include "index_algorithm/hnsw_index.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

using namespace testing_util;

// Hex text to bytes: whitespace is dropped first, then each pair of digits becomes one byte; a
// trailing unpaired digit is ignored, so "0A 1" gives the single byte 0x0A.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    // The cast to unsigned char keeps std::isspace defined for chars with the high bit set.
    if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Two '0' characters per byte, so zeros(7) stands for seven zero bytes; zero or a negative count
// gives an empty string.
std::string zeros(int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += "00";
  return s;
}

// Writes v little-endian, low byte first: v = 1 << 40 sets b[off + 5] to 1 and the other seven
// bytes to 0. The caller must ensure off + 8 does not exceed b.size().
void put_u64_at(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The built-in empty index of dimension 3, cosine, worker count 8.
const std::string kEmptyConfigHex =
    "03" + zeros(7) + "01000000" + zeros(8) + "10" + zeros(7) + "20" + zeros(7) + "C8" +
    zeros(7) + "96" + zeros(7) + "3BAAB83E" + "E803" + zeros(6) + "08" + zeros(7);

TEST(HNSWEncodingTest, EmptyIndexIs138KnownBytes) {
  HNSWIndex x = new_index(3, DistanceAlgorithm::Cosine, 8);
  std::vector<uint8_t> want =
      from_hex(kEmptyConfigHex + "03" + zeros(7) + zeros(6 * 8) + zeros(8) + "00" + "00");
  // Checking the length first catches a miscounted hex string before the byte comparison.
  ASSERT_EQ(want.size(), 138u);
  EXPECT_EQ(encode(x), want);
}

TEST(HNSWEncodingTest, OneRowIndexIs327KnownBytes) {
  HNSWIndex x = new_index(3, DistanceAlgorithm::Cosine, 8);
  // The scripted word places the row at level 0, matching the single 0 in the levels field below.
  ScriptedSource level0({kLevel0Word});
  std::vector<float> v = {1.0f, -2.0f, 0.5f};
  // The first row added receives id 0.
  ASSERT_EQ(x.add(v, level0), 0u);
  std::vector<uint8_t> want = from_hex(
      kEmptyConfigHex + "03" + zeros(7) +               // vector set dimension
      "03" + zeros(7) + "0000803F" + "000000C0" + "0000003F" +  // 3 values
      "20" + zeros(7) + zeros(128) +                    // 32 level-0 slots
      "01" + zeros(7) + zeros(8) +                      // one empty upper array
      "01" + zeros(7) + "01" + zeros(7) + zeros(8) +    // one counter array [0]
      "01" + zeros(7) + zeros(8) +                      // levels [0]
      "01" + zeros(7) + "00" +                          // deleted [false]
      zeros(8) +                                        // num_deleted
      "01" + zeros(8) + "01" + zeros(8));               // max_level 0, enter_point 0
  // As at 390, this guards the hand-counted hex before the bytes are compared.
  ASSERT_EQ(want.size(), 327u);
  EXPECT_EQ(encode(x), want);
}

// Comparing raw bits, because float equality would treat -0.0 and 0.0 as equal and any NaN as
// unequal to itself, hiding lost signs and payloads.
std::vector<uint32_t> float_bits(std::span<const float> v) {
  std::vector<uint32_t> out;
  for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
  return out;
}

// A graph of a few dozen nodes over several levels, with odd values in its
// rows and slots that hold stale ids beyond their counters.
HNSWIndex graph_with_odd_values(DistanceAlgorithm dist) {
  HNSWIndex x = new_index(4, dist, 8);
  // Node 0 takes level 2 and so becomes the entry point; the later nodes take levels from the
  // script.
  ScriptedSource levels({kLevel2Word, kLevel0Word, kLevel1Word, kLevel0Word, kLevel0Word,
                         kLevel0Word, kLevel1Word, kLevel0Word, kLevel0Word});
  auto vs = random_vectors(40, 4, 7);
  vs[3][1] = std::bit_cast<float>(0x7FC0BEEFu);  // quiet NaN with a payload
  vs[5][0] = -0.0f;
  vs[6][2] = std::numeric_limits<float>::infinity();
  vs[8][3] = std::bit_cast<float>(0x00000001u);  // smallest subnormal
  for (const auto& v : vs) x.add(v, levels);
  // Shrink a full-ish list so that a stale id stays behind its counter, and
  // put an arbitrary word into an unused slot.
  std::span<const uint32_t> l0 = x.get_links(10, 0);
  EXPECT_GE(l0.size(), 2u);
  std::vector<uint32_t> keep = {l0[0]};
  Access::put_links(x, 10, 0, keep);
  std::span<const uint32_t> l11 = x.get_links(11, 0);
  const std::vector<uint32_t> old11(l11.begin(), l11.end());
  // Every level-0 slot of node 11 is filled, the last with 0xFFFFFFFF; restoring the old list then
  // lowers the counter and leaves that word in a slot nobody reads.
  std::vector<uint32_t> full11(x.config().M0, 0);
  full11.back() = 0xFFFFFFFFu;
  Access::put_links(x, 11, 0, full11);
  Access::put_links(x, 11, 0, old11);
  // None of these three values is recomputed on decoding, so a round trip can only keep them by
  // copying them as stored.
  Access::num_deleted(x) = 12345;
  Access::config(x).capacity = 99;
  Access::config(x).ef_search = 0;
  return x;
}

TEST(HNSWEncodingTest, RoundTripIsBitForBitAndNormsRebuildEqual) {
  for (DistanceAlgorithm dist : {DistanceAlgorithm::L2Sqr, DistanceAlgorithm::Cosine}) {
    HNSWIndex x = graph_with_odd_values(dist);
    Access::config(x).ml = -0.0f;  // ml sign and bits survive too
    std::vector<uint8_t> bytes = encode(x);
    HNSWIndex y = decode(bytes);
    // Decoding leaves the norm cache empty, so a search needs rebuild_norm_cache first.
    EXPECT_TRUE(y.norms().empty());
    // Equal bytes show that the stale slots, the NaN payload, the subnormal and the odd config
    // values all survived.
    EXPECT_EQ(encode(y), bytes);
    EXPECT_EQ(float_bits(y.vec_set().data()), float_bits(x.vec_set().data()));
    EXPECT_EQ(std::bit_cast<uint32_t>(y.config().ml), 0x80000000u);
    EXPECT_EQ(y.levels(), x.levels());
    for (uint64_t i = 0; i < x.len(); ++i) {
      for (uint64_t l = 0; l <= x.levels()[i]; ++l) {
        std::span<const uint32_t> a = x.get_links(i, l), b = y.get_links(i, l);
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << i << " " << l;
      }
    }
    EXPECT_EQ(Access::deleted(y), Access::deleted(x));
    EXPECT_EQ(y.num_deleted(), 12345u);
    EXPECT_EQ(y.max_level(), x.max_level());
    EXPECT_EQ(y.enter_point(), x.enter_point());
    y.rebuild_norm_cache();
    EXPECT_EQ(float_bits(y.norms()), float_bits(x.norms()));
    // The decoded index answers as the original does.
    std::vector<float> q = {0.1f, 0.2f, -0.3f, 0.4f};
    // Answers are compared after the rebuild, since the original's search depends on a filled
    // cache.
    EXPECT_EQ(y.knn_with_ef(q, 5, 20), x.knn_with_ef(q, 5, 20));
  }
}

TEST(HNSWEncodingTest, RebuiltNormsFollowTheDistance) {
  struct Case {
    DistanceAlgorithm dist;
    float norm;
  };
  // For the row (3, 4): L2Sqr caches the squared norm 9 + 16 = 25, while cosine caches the norm
  // itself, sqrt(25) = 5.
  for (Case c : {Case{DistanceAlgorithm::L2Sqr, 25.0f}, Case{DistanceAlgorithm::Cosine, 5.0f}}) {
    HNSWIndex x = new_index(2, c.dist);
    ScriptedSource level0({kLevel0Word});
    x.add(std::vector<float>{3.0f, 4.0f}, level0);
    HNSWIndex y = decode(encode(x));
    y.rebuild_norm_cache();
    ASSERT_EQ(y.norms().size(), 1u);
    EXPECT_EQ(y.norms()[0], c.norm);
    // A filled cache is left alone.
    Access::norm_cache(y)[0] = 1.0f;
    y.rebuild_norm_cache();
    EXPECT_EQ(y.norms()[0], 1.0f);
  }
}

TEST(HNSWEncodingTest, ReadsExactlyTheIndexAndNothingAfterIt) {
  HNSWIndex x = graph_with_odd_values(DistanceAlgorithm::Cosine);
  std::vector<uint8_t> bytes = encode(x);
  // Two bytes after the index: the reader must stop exactly at the index's end so that a following
  // field can still be read.
  bytes.push_back(0xAB);
  bytes.push_back(0xCD);
  SpanSource src(bytes.data(), bytes.size());
  BinaryReader r(src, 8192);
  HNSWIndex y = HNSWIndex::deserialize(r);
  EXPECT_EQ(y.len(), x.len());
  EXPECT_EQ(r.get_u8(), 0xAB);
  EXPECT_EQ(r.get_u8(), 0xCD);
}

TEST(HNSWEncodingTest, DataCutShortAnywhereIsRefused) {
  HNSWIndex x = new_index(3, DistanceAlgorithm::L2Sqr);
  // Node 0 at level 1 means the encoding also carries upper-level arrays, so cuts fall inside
  // those fields too.
  ScriptedSource levels({kLevel1Word, kLevel0Word});
  x.add(std::vector<float>{1, 2, 3}, levels);
  x.add(std::vector<float>{3, 2, 1}, levels);
  std::vector<uint8_t> bytes = encode(x);
  // Every proper prefix, the empty one included, must end in the end-of-file error and not in some
  // other check that runs on partly read data.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
    try {
      decode(prefix);
      ADD_FAILURE() << "a prefix of " << cut << " bytes was accepted";
    } catch (const MalformedData& e) {
      EXPECT_STREQ(e.what(), "unexpected end of file") << "cut at " << cut;
    }
  }
  EXPECT_NO_THROW(decode(bytes));
}

// Byte-level damage of a valid encoding.
// The decoder must refuse `bytes` with a message that contains `part`.
void expect_refused(const std::vector<uint8_t>& bytes, const std::string& part) {
  try {
    decode(bytes);
    ADD_FAILURE() << "accepted";
  } catch (const MalformedData& e) {
    EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

struct ByteCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  const char* message_part;
};

class HNSWEncodingByteRefusalTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(HNSWEncodingByteRefusalTest, IsRefused) {
  // One row of dimension 3 at level 0: 327 bytes. Offsets used below:
  // 8 distance, 80 value count, 300 deleted flag, 309 and 318 option tags.
  HNSWIndex x = new_index(3, DistanceAlgorithm::Cosine);
  ScriptedSource level0({kLevel0Word});
  x.add(std::vector<float>{1, 2, 3}, level0);
  std::vector<uint8_t> bytes = encode(x);
  // The offsets in the damage cases hold only for this exact 327-byte layout.
  ASSERT_EQ(bytes.size(), 327u);
  GetParam().damage(bytes);
  expect_refused(bytes, GetParam().message_part);
}

// distanceIndexHigh sets the top byte of the little-endian u32 at offset 8, so the stored cosine
// index 1 becomes 0x80000001 = 2147483649.
INSTANTIATE_TEST_SUITE_P(
    Cases, HNSWEncodingByteRefusalTest,
    ::testing::Values(
        ByteCase{"distanceIndex2", [](auto& b) { b[8] = 2; },
                 "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        ByteCase{"distanceIndexHigh", [](auto& b) { b[11] = 0x80; }, "integer `2147483649`"},
        ByteCase{"deletedFlag2", [](auto& b) { b[300] = 2; }, "integer `2`"},
        ByteCase{"maxLevelTag2", [](auto& b) { b[309] = 2; }, "integer `2`"},
        ByteCase{"enterPointTag2", [](auto& b) { b[318] = 2; }, "integer `2`"},
        // 2^40 values announced, a few hundred bytes present: refused when
        // the data runs out, with at most 1 MiB reserved up front.
        ByteCase{"hugeValueCount", [](auto& b) { put_u64_at(b, 80, uint64_t{1} << 40); },
                 "unexpected end of file"},
        ByteCase{"hugeUpperArrayCount", [](auto& b) { put_u64_at(b, 236, uint64_t{1} << 40); },
                 "unexpected end of file"},
        ByteCase{"hugeSlotCount", [](auto& b) { put_u64_at(b, 244, uint64_t{1} << 40); },
                 "unexpected end of file"},
        ByteCase{"valuesNotWholeRows",
                 [](auto& b) {
                   // Four values over dimension 3: the fourth value is actually supplied below, so
                   // the data does not run out and the whole-row check is the one that fails.
                   put_u64_at(b, 80, 4);
                   // Offset 100 is just past the three stored floats, which begin after the 8-byte
                   // count at 80.
                   b.insert(b.begin() + 100, {0, 0, 0, 0});
                 },
                 "not whole rows"},
        ByteCase{"vectorSetDimensionZero", [](auto& b) { put_u64_at(b, 72, 0); },
                 "dimension 0"}),
    test::CaseName());

// Structural damage, made to the fields of the stored form: the reference
// copy of the index keeps them as they are stored (and its writer checks
// nothing).
struct FieldCase {
  const char* name;
  std::function<void(reference::HNSWIndex&)> damage;
  const char* message_part;
};

class HNSWEncodingFieldRefusalTest : public ::testing::TestWithParam<FieldCase> {};

// Nodes: 0 at level 2 (entry point), then levels 0,1,0,0,0,1,0,0 repeating.
HNSWIndex small_graph() {
  HNSWIndex x = new_index(3, DistanceAlgorithm::L2Sqr);
  ScriptedSource levels({kLevel2Word, kLevel0Word, kLevel1Word, kLevel0Word, kLevel0Word,
                         kLevel0Word, kLevel1Word, kLevel0Word, kLevel0Word});
  for (const auto& v : random_vectors(30, 3, 11)) x.add(v, levels);
  return x;
}

// Decoding into the reference type gives direct access to the stored fields; writing them back
// with its writer, which checks nothing, hands the damaged form to the decoder under test.
TEST_P(HNSWEncodingFieldRefusalTest, IsRefused) {
  std::vector<uint8_t> original = encode(small_graph());
  SpanSource src(original.data(), original.size());
  BinaryReader r(src);
  reference::HNSWIndex x = reference::HNSWIndex::deserialize(r);
  // These asserts pin the graph shape the cases rely on: node 0 at level 2, node 2 at level 1 with
  // at least one link there, and node 1 at level 0.
  ASSERT_EQ(x.levels[0], 2u);
  ASSERT_EQ(x.levels[2], 1u);
  ASSERT_EQ(x.levels[1], 0u);
  ASSERT_GE(x.links_len[2][1], 1u);
  GetParam().damage(x);
  VectorSink sink;
  BinaryWriter w(sink);
  x.serialize(w);
  // Buffered bytes reach sink.bytes only after the flush.
  w.flush();
  expect_refused(sink.bytes, GetParam().message_part);
}

// The limits in the messages follow from small_graph: 30 nodes, 32 level-0 slots per node (so node
// 1's first slot sits at 1 * 32) and 16 per upper level, with a node of level 0 unable to appear
// as a level-1 link.
INSTANTIATE_TEST_SUITE_P(
    Cases, HNSWEncodingFieldRefusalTest,
    ::testing::Values(
        FieldCase{"dimensionZero", [](reference::HNSWIndex& x) { x.config.dim = 0; }, "dimension 0"},
        FieldCase{"vectorSetDimensionDiffers",
                  [](reference::HNSWIndex& x) {
                    // The same floats stored one per row keep the value count intact while the
                    // set's dimension becomes 1, so only the dimension check can fail.
                    VecSet s(1);
                    for (float f : x.vec_set.data()) s.push(std::span<const float>(&f, 1));
                    x.vec_set = s;
                  },
                  "differs from index dimension"},
        FieldCase{"mZero", [](reference::HNSWIndex& x) { x.config.M = 0; x.config.M0 = 0; }, "M 0"},
        FieldCase{"mTooLarge",
                  [](reference::HNSWIndex& x) { x.config.M = 10001; x.config.M0 = 20002; }, "above 10000"},
        FieldCase{"m0NotTwiceM", [](reference::HNSWIndex& x) { x.config.M0 = 33; }, "not twice M"},
        FieldCase{"efConstructionZero", [](reference::HNSWIndex& x) { x.config.ef_construction = 0; },
                  "ef_construction 0"},
        FieldCase{"innerBatchSizeZero", [](reference::HNSWIndex& x) { x.config.inner_batch_size = 0; },
                  "inner_batch_size 0"},
        FieldCase{"mlNaN", [](reference::HNSWIndex& x) { x.config.ml = std::nanf(""); }, "level factor"},
        FieldCase{"mlInfinite",
                  [](reference::HNSWIndex& x) { x.config.ml = std::numeric_limits<float>::infinity(); },
                  "level factor"},
        FieldCase{"mlNegative", [](reference::HNSWIndex& x) { x.config.ml = -0.5f; }, "level factor"},
        FieldCase{"mlTooLarge", [](reference::HNSWIndex& x) { x.config.ml = 1.5f; }, "level factor"},
        FieldCase{"extraLevel0Slot", [](reference::HNSWIndex& x) { x.level0_links.push_back(0); },
                  "level-0 slots"},
        FieldCase{"missingLevel0Slots",
                  [](reference::HNSWIndex& x) { x.level0_links.resize(x.level0_links.size() - 32); },
                  "level-0 slots"},
        FieldCase{"extraUpperArray", [](reference::HNSWIndex& x) { x.upper_links.emplace_back(); },
                  "upper slot arrays"},
        FieldCase{"extraCounterArray",
                  [](reference::HNSWIndex& x) { x.links_len.push_back({0}); }, "counter arrays"},
        FieldCase{"extraLevel", [](reference::HNSWIndex& x) { x.levels.push_back(0); }, "levels for"},
        FieldCase{"missingFlag", [](reference::HNSWIndex& x) { x.deleted.pop_back(); }, "deleted flags"},
        FieldCase{"upperSlotsNotMatchingLevel",
                  [](reference::HNSWIndex& x) { x.upper_links[2].push_back(0); }, "upper slots"},
        FieldCase{"levelRaisedWithoutSlots", [](reference::HNSWIndex& x) { x.levels[1] = 1; },
                  "upper slots"},
        // A level whose slots could never exist is caught by the slot count.
        FieldCase{"hugeLevel", [](reference::HNSWIndex& x) { x.levels[1] = uint64_t{1} << 62; },
                  "upper slots"},
        FieldCase{"counterCountNotMatchingLevel",
                  [](reference::HNSWIndex& x) { x.links_len[1].push_back(0); }, "counters"},
        FieldCase{"noCounters", [](reference::HNSWIndex& x) { x.links_len[1].clear(); }, "counters"},
        FieldCase{"level0CounterAboveLimit", [](reference::HNSWIndex& x) { x.links_len[1][0] = 33; },
                  "exceeds limit 32"},
        FieldCase{"upperCounterAboveLimit", [](reference::HNSWIndex& x) { x.links_len[2][1] = 17; },
                  "exceeds limit 16"},
        FieldCase{"linkBeyondNodes",
                  [](reference::HNSWIndex& x) { x.level0_links[1 * 32] = 30; }, "beyond 30 nodes"},
        FieldCase{"upperLinkBeyondNodes",
                  [](reference::HNSWIndex& x) { x.upper_links[2][0] = 0xFFFFFFFFu; }, "beyond 30 nodes"},
        FieldCase{"linkToNodeBelowLevel",
                  [](reference::HNSWIndex& x) { x.upper_links[2][0] = 1; }, "of level 0"},
        FieldCase{"noEntryPoint",
                  [](reference::HNSWIndex& x) { x.max_level.reset(); x.enter_point.reset(); },
                  "no entry point"},
        FieldCase{"maxLevelWithoutEntryPoint", [](reference::HNSWIndex& x) { x.enter_point.reset(); },
                  "both present or both absent"},
        FieldCase{"entryPointWithoutMaxLevel", [](reference::HNSWIndex& x) { x.max_level.reset(); },
                  "both present or both absent"},
        FieldCase{"entryPointBeyondNodes", [](reference::HNSWIndex& x) { x.enter_point = 30; },
                  "beyond 30 nodes"},
        FieldCase{"maxLevelNotHighest", [](reference::HNSWIndex& x) { x.max_level = 3; },
                  "differs from the highest level"},
        FieldCase{"entryPointBelowTop", [](reference::HNSWIndex& x) { x.enter_point = 2; },
                  "not on the highest level"}),
    test::CaseName());

TEST(HNSWEncodingTest, EmptyIndexWithAnEntryPointIsRefused) {
  HNSWIndex x = new_index(3, DistanceAlgorithm::L2Sqr);
  Access::max_level(x) = 0;
  Access::enter_point(x) = 0;
  // With no rows, an entry point of 0 names a node that does not exist.
  EXPECT_THROW(decode(encode(x)), EncodingError);
}

// What the reader accepts as stored: settings that later operations can
// live with, and stale slots beyond the counters.
TEST(HNSWEncodingTest, AcceptsUsableUnusualSettings) {
  HNSWIndex x = small_graph();
  // A stored ef_search of 0 and parallel threshold of 0 are accepted, as are the largest capacity
  // and a zero level factor.
  Access::config(x).ef_search = 0;
  Access::config(x).parallel_threshold = 0;
  Access::config(x).capacity = ~0ULL;
  Access::config(x).ml = 0.0f;
  Access::deleted(x)[5] = true;
  HNSWIndex y = decode(encode(x));
  y.rebuild_norm_cache();
  std::vector<float> q = {0.0f, 0.5f, -0.5f};
  // k of 0 returns nothing, while k of 3 still returns three rows although the stored ef_search is
  // 0.
  EXPECT_EQ(y.knn_with_ef(q, 0, y.config().ef_search).size(), 0u);
  EXPECT_EQ(y.knn_with_ef(q, 3, y.config().ef_search).size(), 3u);
  // Batch insertion with a stored threshold of 0 still works.
  auto more = random_vectors(10, 3, 5);
  ChaChaRng rng = seeded_rng(1);
  // Batch insertion starts from the stored threshold of 0; the ten new rows bring the 30 of
  // small_graph to 40.
  auto ids = y.batch_add(matrix(more), rng);
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_EQ(y.len(), 40u);

  // The same batch on an empty decoded index, where the batch itself must create the entry point
  // before the query at 729 can find a row.
  HNSWIndex empty = new_index(3, DistanceAlgorithm::L2Sqr);
  Access::config(empty).parallel_threshold = 0;
  HNSWIndex e = decode(encode(empty));
  e.rebuild_norm_cache();
  ChaChaRng rng2 = seeded_rng(2);
  EXPECT_EQ(e.batch_add(matrix(more), rng2).size(), 10u);
  EXPECT_EQ(e.knn_with_ef(more[0], 1, 10).size(), 1u);
}

}  // namespace
}  // namespace tarnvale
