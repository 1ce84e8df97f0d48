// The visited marks of graph searches: a node reads as visited only within
// the search that marked it, and a remembered distance only within the
// search that claimed it, however many searches the thread ran before (the
// marks are reused from search to search and their epochs wrap).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index_algorithm/visited_set.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

struct WrapCase {
  const char* name;
  size_t nodes;
  size_t searches;
  // Ids the first search marks: all of them (then each later search looks
  // at one id left untouched since), or none (then every search marks and
  // checks every id).
  bool mark_all_first;
};

class VisitedSetWrapTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(VisitedSetWrapTest, MarksNeverOutliveTheirSearch) {
  const WrapCase& c = GetParam();
  {
    VisitedSet first(c.nodes, 16);
    ASSERT_TRUE(first.remembers());
    if (c.mark_all_first) {
      // Even ids visited, odd ids claimed with a remembered distance.
      for (size_t id = 0; id < c.nodes; ++id) {
        if (id % 2 == 0) {
          ASSERT_EQ(first.visit(id), VisitedSet::kFresh);
        } else {
          ASSERT_TRUE(first.claim(id));
          first.remember(id, 0.5f);
        }
      }
    }
  }
  for (size_t s = 1; s < c.searches; ++s) {
    VisitedSet v(c.nodes, 16);
    if (c.mark_all_first) {
      // Untouched since the first search (or claimed by the one before).
      const uint32_t id = static_cast<uint32_t>(s % c.nodes);
      ASSERT_EQ(v.visit(id), VisitedSet::kFresh) << "search " << s;
      ASSERT_EQ(v.visit(id), VisitedSet::kSeen) << "search " << s;
      ASSERT_FALSE(v.claim(id));
      const uint32_t next = static_cast<uint32_t>((s + 1) % c.nodes);
      if (next != id) {
        ASSERT_TRUE(v.claim(next)) << "search " << s;
        v.remember(next, float(s));
        ASSERT_FALSE(v.claim(next));
        ASSERT_EQ(v.visit(next), VisitedSet::kFreshKnown) << "search " << s;
        ASSERT_EQ(v.distance(next), float(s));
      }
    } else {
      for (uint32_t id = 0; id < c.nodes; ++id) {
        if (id % 3 == 0) {
          ASSERT_TRUE(v.claim(id)) << "search " << s << " id " << id;
          v.remember(id, float(id));
          ASSERT_EQ(v.visit(id), VisitedSet::kFreshKnown) << "search " << s << " id " << id;
          ASSERT_EQ(v.distance(id), float(id));
        } else {
          ASSERT_EQ(v.visit(id), VisitedSet::kFresh) << "search " << s << " id " << id;
        }
        ASSERT_EQ(v.visit(id), VisitedSet::kSeen);
      }
    }
  }
}

// More searches than a 16-bit epoch has values, a few times over.
INSTANTIATE_TEST_SUITE_P(
    Cases, VisitedSetWrapTest,
    ::testing::Values(WrapCase{"marks_left_for_a_whole_wrap", 3 * 65536 + 7, 3 * 65536 + 7, true},
                      WrapCase{"every_node_every_search", 11, 3 * 65536 + 5, false},
                      WrapCase{"one_node", 1, 3 * 65536, false}),
    test::CaseName());

// The list forms give what the one-id forms give, id by id: repeated ids
// are fresh only once, a claimed id is fresh but known, and claim_all passes
// over ids out of range and stops at its limit.
TEST(VisitedSetListTest, ListFormsAgreeWithOneIdForms) {
  const size_t nodes = 50;
  const std::vector<uint32_t> claims = {7, 7, 60, 3, 49, 3, 1000, 8, 9};
  const std::vector<uint32_t> visits = {3, 3, 0, 7, 49, 12, 12, 8, 0, 9, 10};
  for (size_t limit : {0, 2, 4, 100}) {
    std::vector<uint32_t> want_claimed, want_fresh, want_need;
    {
      VisitedSet v(nodes, 16);
      for (uint32_t id : claims) {
        if (want_claimed.size() >= limit) break;
        if (id < nodes && v.claim(id)) want_claimed.push_back(id);
      }
      for (uint32_t id : visits) {
        const VisitedSet::Visit r = v.visit(id);
        if (r != VisitedSet::kSeen) want_fresh.push_back(id);
        if (r == VisitedSet::kFresh) want_need.push_back(id);
      }
    }
    VisitedSet v(nodes, 16);
    std::vector<uint32_t> claimed(claims.size()), fresh(visits.size()), need(visits.size());
    size_t claimed_count = 0, fresh_count = 0, need_count = 0;
    v.claim_all(claims.data(), claims.size(), nodes, claimed.data(), &claimed_count, limit);
    claimed.resize(claimed_count);
    EXPECT_EQ(claimed, want_claimed) << "limit " << limit;
    v.visit_all(visits.data(), visits.size(), fresh.data(), &fresh_count, need.data(), &need_count);
    fresh.resize(fresh_count);
    need.resize(need_count);
    EXPECT_EQ(fresh, want_fresh) << "limit " << limit;
    EXPECT_EQ(need, want_need) << "limit " << limit;
  }
}

}  // namespace
}  // namespace tarnvale
