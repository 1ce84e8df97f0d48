// The search's candidate heap against a model built on the standard heap
// functions: the pairs come out in (distance, insertion) order with the later
// pairs of a distance dropped, and every entry sits where the standard heap
// puts it, whatever the mix of pushes, pops, set-aside pairs and restores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <vector>

#include "index_algorithm/candidate_heap.h"

namespace tarnvale {
namespace {

// The heap as the standard functions keep it: words of key and insertion
// number, ids by insertion number.
struct Model {
  std::vector<uint64_t> heap, deferred;
  std::vector<uint32_t> ids;

  uint64_t word(uint32_t id, uint32_t key) {
    ids.push_back(id);
    return (uint64_t{key} << 32) | (ids.size() - 1);
  }
  void push(uint64_t w) {
    heap.push_back(w);
    std::push_heap(heap.begin(), heap.end(), std::greater<uint64_t>{});
  }
  uint64_t pop_one() {
    std::pop_heap(heap.begin(), heap.end(), std::greater<uint64_t>{});
    const uint64_t w = heap.back();
    heap.pop_back();
    return w;
  }
};

struct HeapCase {
  const char* name;
  uint32_t keys;         // distinct distances drawn: few means ties everywhere
  uint32_t pop_percent;  // the share of steps that pop; a tenth set a pair aside
  size_t steps;
};

void PrintTo(const HeapCase& c, std::ostream* os) { *os << c.name; }

class CandidateHeapTest : public ::testing::TestWithParam<HeapCase> {};

TEST_P(CandidateHeapTest, PopsAndLaysOutAsTheStandardHeap) {
  const HeapCase& c = GetParam();
  std::mt19937 gen(7);
  CandidateHeap heap;  // reused, as a thread's searches reuse it
  for (int round = 0; round < 30; ++round) {
    heap.clear();
    Model model;
    uint32_t next_id = 0;
    for (size_t step = 0; step < c.steps; ++step) {
      const uint32_t op = gen() % 100;
      if (op < c.pop_percent) {
        CandidateHeap::Entry e;
        const bool got = heap.pop(&e);
        ASSERT_EQ(got, !model.heap.empty()) << c.name << " step " << step;
        if (got) {
          const uint64_t w = model.pop_one();
          while (!model.heap.empty() && model.heap.front() >> 32 == w >> 32) model.pop_one();
          ASSERT_EQ(e.key, w >> 32) << c.name << " step " << step;
          ASSERT_EQ(e.id, model.ids[static_cast<uint32_t>(w)]) << c.name << " step " << step;
        }
      } else if (op < c.pop_percent + 10) {
        const uint32_t key = gen() % c.keys;
        heap.defer(next_id, key);
        model.deferred.push_back(model.word(next_id++, key));
      } else if (op < c.pop_percent + 13) {
        heap.restore();
        for (uint64_t w : model.deferred) model.push(w);
        model.deferred.clear();
      } else {
        const uint32_t key = gen() % c.keys;
        heap.push(next_id, key);
        model.push(model.word(next_id++, key));
      }
      ASSERT_EQ(heap.has_deferred(), !model.deferred.empty());
      for (size_t i = 0; i <= model.heap.size(); ++i) {
        CandidateHeap::Entry e;
        ASSERT_EQ(heap.at(i, &e), i < model.heap.size()) << c.name << " step " << step;
        if (i == model.heap.size()) break;
        ASSERT_EQ(e.key, model.heap[i] >> 32) << c.name << " step " << step << " at " << i;
        ASSERT_EQ(e.id, model.ids[static_cast<uint32_t>(model.heap[i])])
            << c.name << " step " << step << " at " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, CandidateHeapTest,
    ::testing::Values(HeapCase{"ties_everywhere", 5, 30, 300},
                      HeapCase{"distinct_keys_growing", 1000000, 25, 600},
                      HeapCase{"distinct_keys_level", 1000000, 44, 600},
                      HeapCase{"a_few_entries", 50, 45, 12}),
    [](const ::testing::TestParamInfo<HeapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnvale
