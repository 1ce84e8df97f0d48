// The error of every fallible operation of the table database.
#ifndef TARNVALE_DATABASE_DB_ERROR_H_
#define TARNVALE_DATABASE_DB_ERROR_H_

#include <cerrno>
#include <exception>
#include <string>

#include "common/posix.h"

namespace tarnvale {

// Carries one human-readable message; only that message is ever shown.
// Thrown by fallible database operations; distinct from Panic, which marks a
// broken invariant rather than a refused request.
class DbError : public std::exception {
 public:
  explicit DbError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A DbError that refuses an argument's value itself (not the state of a
// table or a file), such as a dimension of 0; the Python layer raises
// ValueError for it.
class InvalidArgumentError : public DbError {
 public:
  using DbError::DbError;
};

// The text of a failed file operation on `path`: the operating system's
// description, or "<path> is not a regular file" for open_regular's refusal.
inline std::string file_error_text(int err, const std::string& path) {
  if (err == kNotRegularFile) return path + " is not a regular file";
  return os_error_text(err == kNoProgress ? EIO : err);
}

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_DB_ERROR_H_
