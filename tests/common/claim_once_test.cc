#include "common/claim_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/eventually.h"

namespace tarnvale {
namespace {

// Lets the waiters get past their spinning and asleep before the change, so
// that a lost wake-up shows as a hang rather than being hidden by a spin.
void let_them_sleep(const std::atomic<int>& arrived, int waiters) {
  while (arrived.load() < waiters) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct WakeCase {
  const char* name;
  int waiters;
  uint32_t first_wake;  // sleepers woken by the first change
};

class WakeWordTest : public ::testing::TestWithParam<WakeCase> {};

// Every sleeper returns with a value that satisfies it, whether the change
// that released it woke everyone or only some: those not woken by a partial
// wake-up are woken by the next change.
TEST_P(WakeWordTest, EverySleeperWakesForItsValue) {
  const WakeCase& c = GetParam();
  WakeWord word(0);
  std::atomic<int> arrived{0};
  std::vector<uint32_t> seen(c.waiters, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < c.waiters; ++t) {
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      seen[t] = word.wait_until([](uint32_t v) { return v != 0; });
    });
  }
  let_them_sleep(arrived, c.waiters);
  word.store(1, c.first_wake);
  word.store(2);
  for (std::thread& t : threads) t.join();
  for (uint32_t v : seen) EXPECT_TRUE(v == 1 || v == 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeWordTest,
                         ::testing::Values(WakeCase{"all", 4, WakeWord::kEveryone},
                                           WakeCase{"one_then_all", 4, 1},
                                           WakeCase{"none_then_all", 3, 0}),
                         test::CaseName());

TEST(WakeWordTest, TheCountingChangeWakesAtItsMark) {
  WakeWord done(0);
  constexpr uint32_t kCount = 6;
  std::atomic<int> arrived{0};
  uint32_t seen = 0;
  std::thread waiter([&] {
    arrived.fetch_add(1);
    seen = done.wait_until([](uint32_t v) { return v == kCount; });
  });
  let_them_sleep(arrived, 1);
  for (uint32_t i = 0; i < kCount; ++i) done.add_one(kCount);
  waiter.join();
  EXPECT_EQ(seen, kCount);
}

// A waiter told that the work it waits for is under way spins longer, but
// not for ever: it goes to sleep (busy() is no longer asked) and still wakes
// for the change. (On a busy machine it may sleep without asking at all.)
TEST(WakeWordTest, AWaiterKeptSpinningStillSleepsAndWakes) {
  WakeWord word(0);
  std::atomic<bool> waiting{false};
  std::atomic<uint64_t> asked{0};
  uint32_t seen = 0;
  std::thread waiter([&] {
    waiting.store(true);
    seen = word.wait_until([](uint32_t v) { return v == 1; },
                           [&] {
                             asked.fetch_add(1);
                             return true;
                           });
  });
  EXPECT_TRUE(test::eventually([&] {
    const uint64_t before = asked.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return waiting.load() && asked.load() == before;
  }));
  word.store(1);
  waiter.join();
  EXPECT_EQ(seen, 1u);
}

// A bump wakes every sleeper, and leaves no sleeper mark behind it: a later
// bump with nobody asleep is seen by a spinner all the same.
TEST(WakeWordTest, ABumpWakesEverySleeper) {
  WakeWord word(0);
  constexpr int kWaiters = 3;
  std::atomic<int> arrived{0};
  std::vector<uint32_t> seen(kWaiters, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWaiters; ++t) {
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      seen[t] = word.wait_until([](uint32_t v) { return v != 0; });
    });
  }
  let_them_sleep(arrived, kWaiters);
  word.bump();
  for (std::thread& t : threads) t.join();
  for (uint32_t v : seen) EXPECT_EQ(v, 1u);
  word.bump();
  EXPECT_EQ(word.load(), 2u);
}

// spin_until gives up, never sleeping, when no change comes, and returns
// the value once one has come.
TEST(WakeWordTest, SpinUntilGivesUpInsteadOfSleeping) {
  WakeWord word(0);
  const auto changed = [](uint32_t v) { return v != 0; };
  EXPECT_FALSE(word.spin_until(changed, [] { return false; }).has_value());
  word.store(7);
  EXPECT_EQ(word.spin_until(changed, [] { return true; }), std::optional<uint32_t>(7));
}

// The owner's wait ends only once every user has left, also a user that
// leaves after the owner has gone to sleep.
TEST(UserCountTest, TheOwnerWaitsForEveryUser) {
  UserCount users;
  users.enter();
  users.enter();
  std::atomic<bool> returned{false};
  std::thread owner([&] {
    users.wait_unused();
    returned.store(true);
  });
  users.leave();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the spin
  EXPECT_FALSE(returned.load());
  users.leave();
  owner.join();
  EXPECT_TRUE(returned.load());
}

// Many threads race for one piece of work: exactly one claims it, and every
// other one returns from its wait only once the result is written, seeing
// it whole.
TEST(ClaimOnceTest, OneClaimerAndEveryWaiterSeesItsResult) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 200; ++round) {
    ClaimOnce work(ClaimOnce::kUnready);
    uint64_t input = 0, result = 0;
    std::atomic<int> claims{0};
    std::vector<uint64_t> seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        if (work.wait_past(ClaimOnce::kUnready) != ClaimOnce::kOpen || !work.claim()) {
          ASSERT_EQ(work.wait_past(ClaimOnce::kClaimed), ClaimOnce::kDone);
          seen[t] = result;
          return;
        }
        claims.fetch_add(1);
        result = input * 3;
        work.finish(true);
        seen[t] = result;
      });
    }
    input = 1000 + round;
    work.open();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(claims.load(), 1);
    for (uint64_t v : seen) EXPECT_EQ(v, uint64_t{3} * (1000 + round));
  }
}

struct EndCase {
  const char* name;
  bool withdraw;  // else claimed and failed
  ClaimOnce::State seen;
};

class ClaimOnceEndTest : public ::testing::TestWithParam<EndCase> {};

// Work that is never done, or fails, still ends every wait for it, with the
// state that says so.
TEST_P(ClaimOnceEndTest, EveryWaiterLearnsTheEnd) {
  const EndCase& c = GetParam();
  ClaimOnce work(c.withdraw ? ClaimOnce::kUnready : ClaimOnce::kOpen);
  if (!c.withdraw) {
    ASSERT_TRUE(work.claim());
  }
  const ClaimOnce::State from = c.withdraw ? ClaimOnce::kUnready : ClaimOnce::kClaimed;
  std::atomic<int> arrived{0};
  std::vector<ClaimOnce::State> seen(3, ClaimOnce::kUnready);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      arrived.fetch_add(1);
      seen[t] = work.wait_past(from);
    });
  }
  let_them_sleep(arrived, static_cast<int>(seen.size()));
  if (c.withdraw) {
    work.withdraw();
  } else {
    work.finish(false);
  }
  for (std::thread& t : threads) t.join();
  for (ClaimOnce::State s : seen) EXPECT_EQ(s, c.seen);
  EXPECT_FALSE(work.claim());
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimOnceEndTest,
                         ::testing::Values(EndCase{"withdrawn", true, ClaimOnce::kWithdrawn},
                                           EndCase{"failed", false, ClaimOnce::kFailed}),
                         test::CaseName());

}  // namespace
}  // namespace tarnvale
