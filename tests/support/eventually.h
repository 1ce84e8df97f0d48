// Waiting in a test for what another thread or process does.
#ifndef TARNVALE_TESTS_SUPPORT_EVENTUALLY_H_
#define TARNVALE_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace tarnvale::test {

// Polls `cond` every 10 ms until it holds; false if it still does not hold
// after about 10 s. The bound only keeps a broken build from hanging: it is
// not a speed requirement, and a test asserts the result rather than
// sleeping for a guessed time.
template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace tarnvale::test

#endif  // TARNVALE_TESTS_SUPPORT_EVENTUALLY_H_
