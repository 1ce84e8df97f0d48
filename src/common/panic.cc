#include "common/panic.h"

#include <unistd.h>

namespace tarnvale {

void panic(std::string message) {
  // One write call, so lines from concurrent threads do not interleave.
  std::string line = message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  throw Panic(std::move(message));
}

}  // namespace tarnvale
