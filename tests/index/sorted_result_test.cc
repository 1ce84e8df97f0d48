// The search's sorted result against ResultSet, whose rules it stands in
// for: the same pairs, in the same order, for every capacity, whatever the
// order of the offers and however many distances tie.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "index_algorithm/candidate_heap.h"
#include "index_algorithm/candidate_pair.h"
#include "index_algorithm/sorted_result.h"

namespace tarnvale {
namespace {

TEST(SortedResultTest, HoldsWhatResultSetHolds) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 gen(11);
  SortedResult sorted;  // reused, as a thread's searches reuse it
  for (uint64_t k : {0, 1, 2, 3, 7, 16, 33, 64, 200}) {
    for (int round = 0; round < 20; ++round) {
      // Few distinct values (ties everywhere) or many; a NaN now and then,
      // and -0.0 beside +0.0.
      const uint32_t values = round % 2 == 0 ? 12 : 100000;
      ResultSet want(k);
      sorted.reset(k);
      for (uint32_t id = 0; id < 400; ++id) {
        const uint32_t r = gen() % values;
        float d = r == 0 ? kNaN : r == 1 ? -0.0f : float(r) * 0.25f;
        want.add(id, d);
        sorted.add(id, order_key(d), d);
      }
      std::vector<std::pair<uint64_t, uint32_t>> got, expected;
      for (const SortedResult::Entry& e : sorted.entries()) {
        got.emplace_back(e.id, std::bit_cast<uint32_t>(e.distance));
      }
      for (const CandidatePair& p : want.pairs()) {
        expected.emplace_back(p.index, std::bit_cast<uint32_t>(p.distance));
      }
      ASSERT_EQ(got, expected) << "k " << k << " round " << round;
      ASSERT_EQ(sorted.full(), want.size() >= k);
    }
  }
}

}  // namespace
}  // namespace tarnvale
