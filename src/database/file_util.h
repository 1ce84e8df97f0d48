// Small file helpers shared by the database's readers and writers.
#ifndef TARNVALE_DATABASE_FILE_UTIL_H_
#define TARNVALE_DATABASE_FILE_UTIL_H_

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace tarnvale {

// `dir` joined with `name`; an empty dir is the working directory.
inline std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Owns one open file descriptor (or none, when negative). close() reports
// the result of closing, for writers that must know the data reached the
// file; the destructor closes silently, for paths that already fail.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }

  // Closes now (nothing when already closed). Returns 0, or the error number
  // of a failed close. The descriptor is gone either way, EINTR included, so
  // an interrupted close is no failure (retrying could close someone else's
  // file).
  int close() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
  }

 private:
  int fd_;
};

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_FILE_UTIL_H_
