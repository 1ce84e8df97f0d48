/*
 * Thin wrappers over POSIX calls that return 0 or an error number rather than throwing, plus
 * path-string helpers, I/O loops that retry short and interrupted calls, and queries for affinity,
 * load and randomness. Descriptors are opened close-on-exec and owned by ScopedFd. FileBeside
 * writes a file safely: create opens a fresh hidden temporary beside the target, and the caller
 * writes through its descriptor. The caller may then call sync and calls rename_over_target, which
 * replaces the target and syncs the directory. Until that rename succeeds, the destructor and move
 * assignment unlink the temporary.
 */
#include "common/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>

#include <filesystem>
#include <random>

namespace tarnvale {

// ---------------------------------------------------------------- error text

namespace {

// Picks the right result of either strerror_r flavour.
[[maybe_unused]] const char* strerror_result(int ret, const char* buf) {
  // The XSI flavour returns 0 on success and leaves the text in buf; any other result yields
  // nullptr, which the caller turns into a fallback text.
  return ret == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* ret, const char*) { return ret; }

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  buf[0] = '\0';
  const char* text = strerror_result(strerror_r(err, buf, sizeof buf), buf);
  // A null or empty text is replaced, giving e.g. "Unknown error 9999 (os error 9999)".
  std::string out = (text && *text) ? text : "Unknown error " + std::to_string(err);
  return out + " (os error " + std::to_string(err) + ")";
}

// ---------------------------------------------------------------- paths

std::string join_path(const std::string& dir, const std::string& name) {
  // An empty dir yields name alone, and "a/" with "b" gives "a/b" with no doubled slash.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Trailing and repeated slashes are skipped: "/a/b/" gives "/a", "a//b" gives "a", "/a" and "/"
// give "/", and "a" or "" give "".
std::string parent_of(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 0) return "";
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  while (slash > 1 && path[slash - 1] == '/') --slash;
  return path.substr(0, slash);
}

// Keeps the slash: "d/f" gives "d/" and "f" gives "", so the result can be prefixed directly to a
// name.
std::string dir_prefix_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string base_name_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The dot is kept: "a.tar.gz" gives ".gz", while ".bashrc" and "a." give "".
std::string extension_of(const std::string& path) {
  std::string last = base_name_of(path);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot);
}

// ---------------------------------------------------------------- I/O

int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that accepts nothing would otherwise loop forever.
    if (n == 0) return kNoProgress;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

ssize_t read_some(int fd, void* data, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, data, len);
    // Only EINTR is retried; on any other failure errno is left for the caller to read.
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Appends to out without clearing it; on an error, out keeps what was read so far.
int read_all(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int copy_all(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = read_some(from, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (int err = write_all(to, buf, static_cast<size_t>(n))) return err;
  }
}

namespace {

// Fills all `len` bytes through `read_some` (a call that reads as read(2)
// does), repeating it after a short or interrupted call. Returns 0, the
// error number of a failed call, or kNoProgress when one delivers nothing.
template <typename ReadSome>
int fill(void* data, size_t len, ReadSome read_some) {
  auto* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < len) {
    ssize_t n = read_some(p + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of input before len bytes arrive gives kNoProgress.
      return n < 0 ? errno : kNoProgress;
    }
  }
  return 0;
}

}  // namespace

int read_exact(int fd, void* data, size_t len) {
  return fill(data, len, [fd](char* p, size_t n) { return ::read(fd, p, n); });
}

int read_file(const std::string& path, std::string& out) {
  ScopedFd fd;
  if (int err = open_file(path, O_RDONLY, 0, fd)) return err;
  return read_all(fd.get(), out);
}

// ---------------------------------------------------------------- opening

namespace {

// Regular files give 0, directories EISDIR, anything else kNotRegularFile.
int kind_error(mode_t mode) {
  if (S_ISREG(mode)) return 0;
  return S_ISDIR(mode) ? EISDIR : kNotRegularFile;
}

}  // namespace

int open_file(const std::string& path, int flags, mode_t mode, ScopedFd& out) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  out = ScopedFd(fd);
  return 0;
}

int clear_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

int open_regular(const std::string& path, int flags, mode_t mode, ScopedFd& out) {
  // A look first, so that a pipe opened for writing without a reader is
  // refused rather than failed with ENXIO; the descriptor's own status
  // below settles what stands there when it changed in between.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // EISDIR is let through here because the descriptor's status below decides it.
    if (int err = kind_error(st.st_mode); err != 0 && err != EISDIR) return err;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO put in place after the stat.
  ScopedFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (int err = kind_error(st.st_mode)) return err;
  // Regular files ignore O_NONBLOCK; it is cleared all the same so that the
  // descriptor behaves as a plain open's would.
  if (int err = clear_nonblocking(fd.get())) return err;
  out = std::move(fd);
  return 0;
}

// ---------------------------------------------------------------- status

int status_of(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

int link_status_of(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

int status_of(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 ? 0 : errno; }

// Gives 0 for a failed query, a non-regular file, or a position past the end; e.g. size 100 at
// offset 30 gives 70.
uint64_t bytes_left_in_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return 0;
  return static_cast<uint64_t>(st.st_size - at);
}

// Uses lstat, so a dangling symlink still counts as existing.
bool entry_exists(const std::string& path) {
  struct stat st;
  return link_status_of(path, st) == 0;
}

// Resolves only when path itself is a symlink; if the chain cannot be resolved, path comes back
// unchanged.
std::string resolve_link(const std::string& path) {
  struct stat st;
  if (link_status_of(path, st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (!ec) return real.string();
  }
  return path;
}

// ---------------------------------------------------------------- directories

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// For "a/b/c" with "a" missing, the ENOENT recurses to create "a", then "a/b", and retries
// "a/b/c".
int create_dir_all(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parent_of(path);
    if (!parent.empty() && parent != path) {
      if (int perr = create_dir_all(parent)) return perr;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  // An EEXIST, or any failure, on a path that is already a directory counts as success, so a
  // concurrent creator does not cause an error; an existing file still returns the error.
  if (is_directory(path)) return 0;
  return err;
}

int make_dir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// Errors are ignored.
void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

int set_mode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// ---------------------------------------------------------------- locked directories

int try_lock_exclusive(int fd) {
  // Fails at once with the error number, typically EWOULDBLOCK, while another descriptor holds the
  // lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int remove_dir(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int open_dir_no_follow(const std::string& path, ScopedFd& out) {
  // Fails when the last component is a symlink or not a directory.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  out = ScopedFd(fd);
  return 0;
}

int link_status_at(int dir_fd, const std::string& name, struct stat& st) {
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int open_at_no_follow(int dir_fd, const std::string& name, int flags, mode_t mode,
                      ScopedFd& out) {
  // The returned descriptor stays non-blocking; unlike open_regular, nothing here clears
  // O_NONBLOCK.
  int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return errno;
  out = ScopedFd(fd);
  return 0;
}

// ---------------------------------------------------------------- processes

pid_t current_pid() { return ::getpid(); }

uid_t effective_uid() { return ::geteuid(); }

int at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  // pthread_atfork returns its error number directly rather than through errno.
  return ::pthread_atfork(prepare, parent, child);
}

int sync_dir(const std::string& dir) {
  ScopedFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return 0;  // nothing to sync through; the rename stands
  // EINVAL and EROFS mean the directory cannot be synced, and are taken as success.
  if (::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

int for_each_entry(const std::string& dir, const std::function<void(const std::string&)>& fn) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return errno;
  struct Closer {
    DIR* d;
    // Closes the stream on every return and when fn throws.
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    // readdir signals both the end and an error with nullptr, so errno is reset before each call
    // to tell them apart: 0 at the end.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) return errno;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    fn(name);
  }
}

std::string random_suffix() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Not among the thread state made at a thread's start (thread_state.h):
  // it lies in the same thread-local block as the registered ones and has
  // no destructor to register, so its first use allocates nothing whose
  // failure could end the process, and seeding it on every new thread
  // would cost each a random_device.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The range 0 to 61 covers the 62 letters and digits of kChars, leaving out its terminating NUL,
  // so six picks give 62^6 possible suffixes.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(6, ' ');
  for (char& c : s) c = kChars[pick(gen)];
  return s;
}

int os_random_bytes(void* data, size_t len) {
  // When getrandom fails, /dev/urandom refills the whole buffer from the start.
  if (fill(data, len, [](char* p, size_t n) { return ::getrandom(p, n, 0); }) == 0) return 0;
  ScopedFd fd;
  if (int err = open_file("/dev/urandom", O_RDONLY, 0, fd)) return err;
  return read_exact(fd.get(), data, len);
}

uint64_t affinity_cpu_count() {
  for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpus);
    if (set == nullptr) return 0;
    size_t size = CPU_ALLOC_SIZE(ncpus);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    // Saved before CPU_FREE, which may change errno.
    int err = errno;
    uint64_t count = rc == 0 ? static_cast<uint64_t>(CPU_COUNT_S(size, set)) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    // Each retry doubles the mask size, up to 1 << 20 CPUs; another error, or running out of
    // sizes, falls back to the online count.
    if (err != EINVAL) break;  // EINVAL: the mask is larger than ours
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint64_t>(online) : 0;
}

std::optional<uint64_t> os_runnable_threads() noexcept {
  ScopedFd fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[128];
  // At most 127 bytes are read, leaving room for the terminating NUL that strchr needs.
  const ssize_t n = read_some(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "0.52 0.58 0.59 3/245 12345": the fourth field's first number.
  const char* p = buf;
  for (int field = 0; field < 3; ++field) {
    p = ::strchr(p, ' ');
    if (p == nullptr) return std::nullopt;
    ++p;
  }
  uint64_t count = 0;
  const char* digits = p;
  // At most 18 digits are taken, so count stays below 10^18; a longer number then fails the '/'
  // test.
  for (; *p >= '0' && *p <= '9' && p - digits < 18; ++p) count = count * 10 + (*p - '0');
  if (p == digits || *p != '/') return std::nullopt;
  return count;
}

// ---------------------------------------------------------------- FileBeside

std::string FileBeside::name_for(const std::string& base, const std::string& suffix) {
  // The result has the same length as base when base is longer than added; e.g. a 20-byte base
  // keeps 9 bytes.
  const size_t added = 1 + 4 + suffix.size();  // ".", ".tmp", the suffix
  size_t keep = base.size() > added ? base.size() - added : 0;
  // Never end inside a UTF-8 sequence: back up to the start of a character.
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  // A base too short to keep any of it gives ".tmp" plus the suffix alone.
  if (keep == 0) return ".tmp" + suffix;
  return "." + base.substr(0, keep) + ".tmp" + suffix;
}

int FileBeside::create(const std::string& target, FileBeside& out) {
  const std::string dir = dir_prefix_of(target);
  const std::string base = base_name_of(target);
  for (;;) {
    std::string path = dir + name_for(base, random_suffix());
    // O_EXCL never reuses an existing file; a name clash gives EEXIST and another suffix is tried,
    // while other errors are returned.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.fd_ = ScopedFd(fd);
      out.path_ = std::move(path);
      out.target_ = target;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
}

// Exchanging the path leaves other with an empty path, so its destructor unlinks nothing.
FileBeside::FileBeside(FileBeside&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, std::string())),
      target_(std::move(other.target_)) {}

FileBeside& FileBeside::operator=(FileBeside&& other) noexcept {
  if (this != &other) {
    // This object's own temporary is unlinked before it takes other's.
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, std::string());
    target_ = std::move(other.target_);
  }
  return *this;
}

FileBeside::~FileBeside() {
  fd_.close();
  // An empty path, after a successful rename or a move, leaves the file alone.
  if (!path_.empty()) ::unlink(path_.c_str());
}

int FileBeside::sync() { return ::fsync(fd_.get()) == 0 ? 0 : errno; }

int FileBeside::rename_over_target(bool& renamed) {
  renamed = false;
  // On failure renamed stays false, and the temporary remains to be removed by the destructor.
  if (::rename(path_.c_str(), target_.c_str()) != 0) return errno;
  renamed = true;
  // Cleared so that the destructor does not unlink the name the temporary had.
  path_.clear();
  // renamed is already true, so a caller can tell a failed directory sync from a failed rename.
  return sync_dir(dir_prefix_of(target_));
}

}  // namespace tarnvale
