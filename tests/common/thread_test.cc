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

// The calling thread claims no task from caller_below on while the pool
// has other threads running, so that a task that releases itself never
// holds up the caller; every task still runs once, and a pool without other
// threads runs them all on the caller.
TEST(TaskPoolTest, CallerTakesOnlyTasksBelowItsLimit) {
  struct Case {
    uint64_t max_threads;
    size_t count;
    size_t caller_below;
  };
  const pthread_t caller = pthread_self();
  for (const Case& c : {Case{1, 20, 3}, Case{4, 40, 5}, Case{8, 8, 0}, Case{3, 30, 30},
                        Case{4, 12, SIZE_MAX}}) {
    TaskPool pool(c.max_threads);
    // Threads begin taking tasks shortly after their first run starts them.
    (void)pool.run(2, [](size_t) {});
    while (pool.running_threads() < pool.started_threads()) std::this_thread::yield();
    const bool others = pool.running_threads() > 0;
    for (int round = 0; round < 50; ++round) {
      std::vector<std::atomic<int>> runs(c.count);
      std::vector<std::atomic<bool>> on_caller(c.count);
      ASSERT_EQ(pool.run(c.count,
                         [&](size_t i) {
                           on_caller[i] = pthread_equal(pthread_self(), caller) != 0;
                           runs[i].fetch_add(1);
                         },
                         c.caller_below),
                nullptr);
      for (size_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << c.max_threads << " " << i;
        if (others && i >= c.caller_below) ASSERT_FALSE(on_caller[i].load()) << i;
        if (!others) ASSERT_TRUE(on_caller[i].load()) << i;
      }
    }
  }
}

// caller_idle runs once a run, on the calling thread, after every task it
// claimed and before run() returns.
TEST(TaskPoolTest, CallerIdleRunsOnceOnTheCallerAfterItsTasks) {
  const pthread_t caller = pthread_self();
  for (const uint64_t max_threads : {1, 4}) {
    TaskPool pool(max_threads);
    for (int round = 0; round < 100; ++round) {
      std::atomic<int> caller_tasks_done{0};
      int idle_calls = 0;
      int caller_tasks_seen = -1;
      bool idle_on_caller = false;
      ASSERT_EQ(pool.run(
                    12,
                    [&](size_t) {
                      if (pthread_equal(pthread_self(), caller) != 0) caller_tasks_done.fetch_add(1);
                    },
                    3,
                    [&] {
                      ++idle_calls;
                      idle_on_caller = pthread_equal(pthread_self(), caller) != 0;
                      caller_tasks_seen = caller_tasks_done.load();
                    }),
                nullptr);
      ASSERT_EQ(idle_calls, 1);
      ASSERT_TRUE(idle_on_caller);
      ASSERT_EQ(caller_tasks_seen, caller_tasks_done.load());
    }
  }
}

// A task past the caller's limit that releases itself and goes on does not
// hold up its run: run() returns while it still runs.
TEST(TaskPoolTest, ReleasedTaskPastTheLimitLetsTheRunReturn) {
  const pthread_t caller = pthread_self();
  TaskPool pool(2);
  (void)pool.run(2, [](size_t) {});
  while (pool.running_threads() < pool.started_threads()) std::this_thread::yield();
  ASSERT_EQ(pool.running_threads(), 1u);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go_on{false};
    std::atomic<bool> ended{false};
    // Named, so that it outlives the run as the released task goes on.
    std::atomic<bool> on_caller{false};
    const std::function<void(size_t)> task = [&](size_t i) {
      if (i == 0) return;
      if (pthread_equal(pthread_self(), caller) != 0) {
        on_caller = true;  // it would have held up run() here
        return;
      }
      pool.release_task();
      while (!go_on.load()) std::this_thread::yield();
      ended = true;
    };
    ASSERT_EQ(pool.run(2, task, 1), nullptr);
    ASSERT_FALSE(on_caller.load());
    EXPECT_FALSE(ended.load());
    go_on = true;
    while (!ended.load()) std::this_thread::yield();
  }
}

}  // namespace
}  // namespace tarnvale
