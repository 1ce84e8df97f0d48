#include "common/thread_state.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Also the tasks the caller would leave to the other threads (caller_below):
// with none running, nobody else would ever claim them.
TEST_F(NoThreadStateTest, PoolRunsEveryTaskOnTheCaller) {
  TaskPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::atomic<int>> runs(100);
  std::atomic<int> elsewhere{0};
  const std::function<void(size_t)> task = [&](size_t i) {
    runs[i].fetch_add(1);
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
  };
  for (const size_t caller_below : {SIZE_MAX, size_t{5}, size_t{0}}) {
    ASSERT_EQ(pool.run(runs.size(), task, caller_below), nullptr);
  }
  EXPECT_GT(pool.started_threads(), 0u);
  EXPECT_EQ(pool.running_threads(), 0u);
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

// A fork while another thread makes its state must not leave the child's
// copy of the preparation lock held: the child's own new threads would wait
// on it for ever. Threads start without pause beside the forks, so many a
// fork lands inside a preparation; a child that hangs is ended by its alarm.
TEST(ThreadStateForkTest, AChildForkedDuringAPreparationStartsThreads) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Their allocators are not made safe for a child of a multi-threaded
  // fork, as the C library's is.
  GTEST_SKIP() << "the sanitizers' allocators may hang in a child of a multi-threaded fork";
#endif
  std::atomic<bool> stop{false};
  std::thread starter([&] {
    while (!stop.load()) {
      std::optional<JoinableThread> t = JoinableThread::start([] {});
      if (t) t->join();
    }
  });
  int hung = 0;
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(5);
      std::optional<JoinableThread> t = JoinableThread::start([] {});
      _exit(t && t->join() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++hung;
      break;
    }
  }
  stop.store(true);
  starter.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
}  // namespace tarnvale
