#include "index_algorithm/pending_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/case_name.h"

namespace tarnvale {
namespace {

using Lists = std::vector<std::pair<uint64_t, uint64_t>>;

// Numbers the lists in the given order and opens them.
void open_lists(PendingLists& pending, const Lists& lists, PendingLists::Writer writer,
                void* context) {
  pending.start(lists.size());
  for (const auto& [node, level] : lists) pending.list_of(node, level);
  pending.open(writer, context);
}

// A writer that counts its calls per list, takes its time, and fails for
// the lists marked to fail.
struct Writes {
  PendingLists* pending = nullptr;
  std::vector<std::atomic<int>> calls = std::vector<std::atomic<int>>(8);
  std::vector<bool> fail = std::vector<bool>(8, false);
  std::atomic<int> words_written{0};

  static void write(void* self, size_t g) {
    auto* w = static_cast<Writes*>(self);
    w->calls[g].fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (w->fail[g]) {
      w->pending->failed(g);
      throw std::bad_alloc();
    }
    w->words_written.fetch_add(1);
    w->pending->done(g);
  }
};

// Many readers of one list: it is written once, by whoever reached it
// first, and every reader returns only after it is written.
TEST(PendingListsTest, AListIsWrittenOnceAndReadOnlyAfterwards) {
  PendingLists pending;
  Writes w;
  w.pending = &pending;
  open_lists(pending, Lists{{3, 0}, {7, 0}, {7, 1}}, &Writes::write, &w);
  std::vector<std::thread> readers;
  std::atomic<int> saw_unwritten{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      pending.gate().wait(7, 1);
      if (!pending.is_done(2)) saw_unwritten.fetch_add(1);
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(w.calls[2].load(), 1);
  EXPECT_EQ(w.calls[0].load() + w.calls[1].load(), 0);
  EXPECT_EQ(saw_unwritten.load(), 0);
  // A claimed list is not claimed again; a list never reached still is.
  EXPECT_FALSE(pending.claim(2));
  EXPECT_TRUE(pending.claim(0));
  pending.done(0);
  pending.close();
}

struct ReadCase {
  const char* name;
  uint64_t node;
  uint64_t level;
  bool pending;  // one of the opened lists
};

class PendingListsReadTest : public ::testing::TestWithParam<ReadCase> {};

// Only the opened (node, level) pairs wait: the same node on another level,
// and every list once closed, are read at once, without the writer.
TEST_P(PendingListsReadTest, OnlyOpenedListsWait) {
  const ReadCase c = GetParam();
  PendingLists pending;
  Writes w;
  w.pending = &pending;
  open_lists(pending, Lists{{0, 0}, {5, 2}, {1u << 31, 0}}, &Writes::write, &w);
  EXPECT_EQ(pending.gate().ready(c.node, c.level), !c.pending);
  pending.gate().wait(c.node, c.level);
  EXPECT_TRUE(pending.gate().ready(c.node, c.level));
  EXPECT_EQ(w.words_written.load(), c.pending ? 1 : 0);
  pending.close();
  open_lists(pending, Lists{}, &Writes::write, &w);
  EXPECT_TRUE(pending.gate().ready(0, 0));
  EXPECT_TRUE(pending.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingListsReadTest,
                         ::testing::Values(ReadCase{"openedLevel0", 0, 0, true},
                                           ReadCase{"openedUpper", 5, 2, true},
                                           ReadCase{"largeId", 1u << 31, 0, true},
                                           ReadCase{"sameNodeOtherLevel", 5, 1, false},
                                           ReadCase{"otherNode", 6, 0, false}),
                         test::CaseName());

// warm() ends the lists as close() does and leaves the object as good as
// new: numbering starts again from 0, and only the new lists wait.
TEST(PendingListsTest, WarmEndsTheListsAsCloseDoes) {
  PendingLists pending;
  Writes w;
  w.pending = &pending;
  open_lists(pending, Lists{{0, 0}, {5, 2}, {9, 0}, {1u << 31, 0}}, &Writes::write, &w);
  pending.warm();
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(pending.gate().ready(5, 2));
  pending.warm();  // twice, as on a set nobody used since
  pending.start(2);
  EXPECT_EQ(pending.list_of(9, 0), 0u);
  EXPECT_EQ(pending.list_of(4, 1), 1u);
  EXPECT_EQ(pending.list_of(9, 0), 0u);
  pending.open(&Writes::write, &w);
  EXPECT_FALSE(pending.gate().ready(9, 0));
  EXPECT_FALSE(pending.gate().ready(4, 1));
  EXPECT_TRUE(pending.gate().ready(5, 2));
  EXPECT_TRUE(pending.gate().ready(0, 0));
  pending.gate().wait(4, 1);
  EXPECT_TRUE(pending.is_done(1));
  EXPECT_FALSE(pending.is_done(0));
  pending.close();
}

// A writer that fails: the reader that wrote gets its error, the readers
// that waited for it get AbandonedSearch, and none of them reads the list.
TEST(PendingListsTest, AFailedWriteAbandonsItsReaders) {
  PendingLists pending;
  Writes w;
  w.pending = &pending;
  w.fail[1] = true;
  open_lists(pending, Lists{{2, 0}, {4, 0}}, &Writes::write, &w);
  std::atomic<int> bad_alloc{0}, abandoned{0}, returned{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      try {
        pending.gate().wait(4, 0);
        returned.fetch_add(1);
      } catch (const std::bad_alloc&) {
        bad_alloc.fetch_add(1);
      } catch (const AbandonedSearch&) {
        abandoned.fetch_add(1);
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(w.calls[1].load(), 1);
  EXPECT_EQ(bad_alloc.load(), 1);
  EXPECT_EQ(abandoned.load(), 3);
  EXPECT_EQ(returned.load(), 0);
  EXPECT_FALSE(pending.is_done(1));
  pending.close();
}

}  // namespace
}  // namespace tarnvale
