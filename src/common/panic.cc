#include "common/panic.h"

#include <unistd.h>

namespace tarnvale {

void write_stderr(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void panic(std::string message) {
  // One write call, so lines from concurrent threads do not interleave.
  write_stderr(message + "\n");
  throw Panic(std::move(message));
}

}  // namespace tarnvale
