#include "common/thread_state.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/thread.h"

namespace tarnvale {
namespace {

// While no thread can make its state (its trial allocation fails), every thread the system starts is turned away before it runs its
// function, and the callers cope as with a thread that could not start.
class NoThreadStateTest : public ::testing::Test {
 protected:
  void SetUp() override { fail_thread_state_trial_for_testing(true); }
  void TearDown() override { fail_thread_state_trial_for_testing(false); }
};

TEST_F(NoThreadStateTest, NewThreadsNeverRunTheirFunction) {
  std::atomic<int> ran{0};
  std::optional<JoinableThread> t = JoinableThread::start([&] { ran.fetch_add(1); });
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->join());
  EXPECT_FALSE(t->join());  // asked again: the same answer
  EXPECT_FALSE(start_detached_thread([&] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 0);

  fail_thread_state_trial_for_testing(false);
  std::optional<JoinableThread> later = JoinableThread::start([&] { ran.fetch_add(1); });
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->join());
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(NoThreadStateTest, PoolRunsEveryTaskOnTheCaller) {
  TaskPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::atomic<int>> runs(100);
  std::atomic<int> elsewhere{0};
  const std::function<void(size_t)> task = [&](size_t i) {
    runs[i].fetch_add(1);
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(pool.run(runs.size(), task), nullptr);
  }
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 3) << i;
  EXPECT_EQ(elsewhere.load(), 0);
}

// A thread that made its state keeps it: later failures of the trial do not
// concern it.
TEST_F(NoThreadStateTest, AThreadPreparedBeforeStaysPrepared) {
  fail_thread_state_trial_for_testing(false);
  std::atomic<int> answers{0};
  std::optional<JoinableThread> t = JoinableThread::start([&] {
    fail_thread_state_trial_for_testing(true);
    if (prepare_thread_state()) answers.fetch_add(1);
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->join());
  EXPECT_EQ(answers.load(), 1);
}

}  // namespace
}  // namespace tarnvale
