#include "common/thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

class TaskPoolTest : public ::testing::TestWithParam<uint64_t> {};

// Over many runs of every size, each task runs exactly once, and never
// more threads work than the pool allows.
TEST_P(TaskPoolTest, RunsEveryTaskOnce) {
  const uint64_t max_threads = GetParam();
  TaskPool pool(max_threads);
  for (size_t round = 0; round < 300; ++round) {
    const size_t count = (round * 37) % 200;
    std::vector<std::atomic<int>> runs(count);
    std::atomic<int> working{0};
    std::atomic<int> most{0};
    const std::function<void(size_t)> task = [&](size_t i) {
      const int now = working.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      runs[i].fetch_add(1);
      working.fetch_sub(1);
    };
    ASSERT_EQ(pool.run(count, task), nullptr);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << round << " " << i;
    ASSERT_LE(most.load(), static_cast<int>(max_threads));
  }
  EXPECT_LE(pool.started_threads(), max_threads - 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, TaskPoolTest, ::testing::Values(1, 3, 8),
                         [](const auto& info) { return "max" + std::to_string(info.param); });

// Runs follow each other closely, each with a task that dies when it
// returns: a thread that wakes late must never call a finished run's task
// (under AddressSanitizer such a call is a use after free).
TEST(TaskPoolTest, NeverCallsTheTaskOfAFinishedRun) {
  TaskPool pool(8);
  std::atomic<size_t> calls{0};
  size_t want = 0;
  for (size_t round = 0; round < 20000; ++round) {
    const size_t count = 2 + round % 9;
    auto task = std::make_unique<std::function<void(size_t)>>(
        [&calls, round](size_t i) { (void)round; (void)i; calls.fetch_add(1); });
    ASSERT_EQ(pool.run(count, *task), nullptr);
    want += count;
  }
  EXPECT_EQ(calls.load(), want);
}

// Failing tasks do not stop the others, and the failure reported is that of
// the lowest-numbered one whatever the scheduling; the next run starts clean.
TEST(TaskPoolTest, ReportsTheLowestFailedTask) {
  TaskPool pool(4);
  std::atomic<int> ran{0};
  const std::function<void(size_t)> task = [&](size_t i) {
    ran.fetch_add(1);
    if (i % 10 == 7) throw std::runtime_error(std::to_string(i));
  };
  for (int round = 0; round < 50; ++round) {
    ran = 0;
    std::exception_ptr e = pool.run(40, task);
    ASSERT_NE(e, nullptr);
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()), "7");
    }
    EXPECT_EQ(ran.load(), 40);
  }
  EXPECT_EQ(pool.run(5, [](size_t) {}), nullptr);
}

// A task that releases itself lets its run end while it goes on, and the
// runs after it still run each of their tasks once.
TEST(TaskPoolTest, ReleasedTaskOutlivesItsRun) {
  TaskPool pool(4);
  const pthread_t caller = pthread_self();
  int outlived = 0;
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> chosen{false};
    std::atomic<bool> go_on{false};
    std::atomic<bool> ended{false};
    const std::function<void(size_t)> task = [&](size_t) {
      if (pthread_equal(pthread_self(), caller)) {
        // Slow, so that the pool's threads take the other tasks.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return;
      }
      bool expected = false;
      if (!chosen.compare_exchange_strong(expected, true)) return;
      pool.release_task();
      while (!go_on.load()) std::this_thread::yield();
      ended = true;
    };
    ASSERT_EQ(pool.run(4, task), nullptr);
    EXPECT_FALSE(ended.load());
    std::atomic<int> calls{0};
    for (int r = 0; r < 5; ++r) {
      ASSERT_EQ(pool.run(6, [&](size_t) { calls.fetch_add(1); }), nullptr);
    }
    EXPECT_EQ(calls.load(), 30);
    if (chosen.load()) {
      ++outlived;
      go_on = true;
      while (!ended.load()) std::this_thread::yield();
    }
  }
  EXPECT_GT(outlived, 0);
}

}  // namespace
}  // namespace tarnvale
