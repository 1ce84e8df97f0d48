// Fatal errors: broken internal invariants are not reported as errors.
//
// A fatal error writes its fixed message to standard error the moment it
// happens (a saving thread has no caller to tell), then unwinds as a `Panic`.
// The Python layer turns a `Panic` into its PanicException; nothing else may
// catch one and carry on as if the operation had succeeded.
#ifndef TARNVALE_COMMON_PANIC_H_
#define TARNVALE_COMMON_PANIC_H_

#include <exception>
#include <string>
#include <string_view>

namespace tarnvale {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Writes `message` and a line feed to standard error, then throws Panic.
[[noreturn]] void panic(std::string message);

// Writes `text` to standard error unbuffered, retrying short writes and
// giving up silently on a failed one (there is nowhere to report it).
void write_stderr(std::string_view text);

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_PANIC_H_
