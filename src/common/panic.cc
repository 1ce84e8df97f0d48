#include "common/panic.h"

#include <unistd.h>

#include "common/posix.h"

namespace tarnvale {

void write_stderr(std::string_view text) {
  write_all(STDERR_FILENO, text.data(), text.size());  // nowhere to report a failure
}

void panic(std::string message) {
  // One write call, so lines from concurrent threads do not interleave.
  write_stderr(message + "\n");
  throw Panic(std::move(message));
}

}  // namespace tarnvale
