// The visited marks of graph searches: a node reads as visited only within
// the search that marked it, and a remembered distance only within the
// search that claimed it, however many searches the thread ran before (the
// marks are reused from search to search and their epochs wrap).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "index_algorithm/visited_set.h"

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
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnvale
