// The platform layer: every call to the operating system (files,
// directories, processes, randomness) is made here and nowhere else, beside
// the descriptors and paths those calls take; memory mappings are in
// posix_memory.h and thread start-up in thread.h. Calls are retried on
// EINTR where that is sound.
//
// Functions report failure as an error number (0 for success) rather than by
// throwing: callers above decide whether a failure is a refused request or a
// fatal error, and with which text.
#ifndef TARNVALE_COMMON_POSIX_H_
#define TARNVALE_COMMON_POSIX_H_

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tarnvale {

// The platform's description of an error number that these functions
// return, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Owns one open file descriptor (or none, when negative). close() reports
// the result of closing, for writers that must know the data reached the
// file; the destructor closes silently, for paths that already fail.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }

  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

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

// --- Paths

// `dir` joined with `name`; an empty dir is the working directory.
std::string join_path(const std::string& dir, const std::string& name);

// The path without its last component (and the slashes around it); empty
// when nothing is left: "a/b//" -> "a", "/a" -> "/", "a" -> "".
std::string parent_of(const std::string& path);

// The last component's directory part, as a prefix to put before a sibling's
// name: "x/y/abc.db" -> "x/y/", "abc.db" -> "".
std::string dir_prefix_of(const std::string& path);

// The last component: "x/y/abc.db" -> "abc.db".
std::string base_name_of(const std::string& path);

// The extension of the path's last component, with its dot: ".db" for
// "x/abc.db", "" for "x/abc", ".hidden" and "x/abc.".
std::string extension_of(const std::string& path);

// --- Reading and writing

// Writes all `len` bytes. Returns 0, the error number of the failed write,
// or kNoProgress when a write wrote nothing.
inline constexpr int kNoProgress = -1;
int write_all(int fd, const void* data, size_t len);

// One read of up to `len` bytes, retried on EINTR: the count read (0 at the
// end), or -1 with errno set.
ssize_t read_some(int fd, void* data, size_t len);

// Appends everything up to the end of the file to `out`. Returns 0 or the
// error number of the failed read.
int read_all(int fd, std::string& out);

// Copies all of `from`, from its position to its end, into `to`. Returns 0,
// the error number of the failure, or kNoProgress.
int copy_all(int from, int to);

// Reads exactly `len` bytes, carrying on after short and interrupted reads.
// Returns 0, the error number of the failed read, or kNoProgress when the
// data ends first.
int read_exact(int fd, void* data, size_t len);

// Appends the whole content of the file at `path` (opened for reading) to
// `out`. Returns 0 or the error number of opening or reading.
int read_file(const std::string& path, std::string& out);

// --- Opening

// open(2) with O_CLOEXEC added. Returns 0 and sets `out`, or the error number.
int open_file(const std::string& path, int flags, mode_t mode, ScopedFd& out);

// Clears O_NONBLOCK on `fd`, for a descriptor opened without waiting that
// should then behave as a plain open's would. Returns 0 or the error number.
int clear_nonblocking(int fd);

// Returned by open_regular for an entry that exists and is neither a regular
// file nor a directory (a pipe, a device, a socket).
inline constexpr int kNotRegularFile = -2;

// Opens `path` (flags as for open(2); O_CLOEXEC is added) only when it is, or
// when created becomes, a regular file; a directory gives EISDIR. Never
// blocks on what stands there: a pipe without a writer or a device is
// refused before its content is touched. Returns 0 and sets `out`, or the
// error number (kNotRegularFile included).
int open_regular(const std::string& path, int flags, mode_t mode, ScopedFd& out);

// --- Status

// stat(2) of `path`, following symbolic links. Returns 0 or the error number.
int status_of(const std::string& path, struct stat& st);
// The same without following a final symbolic link (lstat(2)).
int link_status_of(const std::string& path, struct stat& st);
// fstat(2). Returns 0 or the error number.
int status_of(int fd, struct stat& st);
// The bytes between `fd`'s offset and the end of the regular file it reads;
// 0 for anything else (a pipe, a device) or when either cannot be learnt.
uint64_t bytes_left_in_file(int fd);
// Whether anything, a dangling symbolic link included, stands at `path`.
bool entry_exists(const std::string& path);
// Through a symbolic link, the absolute path of the file it points to;
// otherwise (or when that cannot be resolved) `path` itself.
std::string resolve_link(const std::string& path);

// --- Directories and files

// Creates `path` and every missing parent with mode 0777 (less umask); a
// directory that exists by then, also one made meanwhile by someone else, is
// no error. Returns 0 or the error number.
int create_dir_all(const std::string& path);

// mkdir(2) with mode 0777 (less umask). Returns 0 or the error number.
int make_dir(const std::string& path);

// unlink(2). Returns 0 or the error number.
int remove_file(const std::string& path);

// Removes `path` and everything in it; failures are ignored.
void remove_tree(const std::string& path);

// fchmod(2). Returns 0 or the error number.
int set_mode(int fd, mode_t mode);

// Syncs the directory `dir` ("" is the working directory), so that a rename
// into it is durable. A file system that cannot sync a directory (EINVAL,
// EROFS) counts as success. Returns 0 or the error number.
int sync_dir(const std::string& dir);

// Calls fn with the name of every entry of `dir` but "." and "..". Returns 0
// or the error number of opening or reading the directory.
int for_each_entry(const std::string& dir, const std::function<void(const std::string&)>& fn);

// Takes an exclusive flock on `fd`, waiting while another holder has it.
// Returns 0 or the error number.
int lock_exclusive(int fd);

// --- Directories held through a lock file (scratch directories)
//
// For the owner of a directory that marks its use with a held flock, and for
// the cleanup that may remove it only once nobody holds that lock: calls that
// never wait and never follow a symbolic link.

// flock(LOCK_EX | LOCK_NB) on `fd`. Returns 0, EWOULDBLOCK while another
// holder has the lock, or another error number (ENOLCK: locks unsupported).
int try_lock_exclusive(int fd);

// rmdir(2): removes an empty directory without opening anything, so it works
// also when the process has no descriptor left. Returns 0 or the error number.
int remove_dir(const std::string& path);

// Opens the directory `path` for reading; a symbolic link in its place is
// refused (ENOTDIR or ELOOP), as is anything but a directory (ENOTDIR).
// Returns 0 and sets `out`, or the error number.
int open_dir_no_follow(const std::string& path, ScopedFd& out);

// fstatat(2) of `name` in the directory open as `dir_fd`, not following a
// final symbolic link. Returns 0 or the error number.
int link_status_at(int dir_fd, const std::string& name, struct stat& st);

// openat(2) of `name` in the directory open as `dir_fd`, with O_CLOEXEC,
// O_NOFOLLOW and O_NONBLOCK added (a symbolic link is refused, a pipe is not
// waited for). Returns 0 and sets `out`, or the error number.
int open_at_no_follow(int dir_fd, const std::string& name, int flags, mode_t mode,
                      ScopedFd& out);

// --- Processes

pid_t current_pid();
uid_t effective_uid();
// Registers handlers that fork() runs before it forks, then in the parent
// and in the child (pthread_atfork). Returns 0 or the error number.
int at_fork(void (*prepare)(), void (*parent)(), void (*child)());

// A flag of each thread (a pthread key), which a thread has from its start
// without any allocation (a thread_local of a library loaded at run time is
// itself allocated at first use). Never deleted. Without a key (keys
// exhausted) it reads as unset and set() does nothing.
class ThreadMark {
 public:
  ThreadMark() noexcept : usable_(::pthread_key_create(&key_, nullptr) == 0) {}
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;

  bool is_set() const noexcept { return usable_ && ::pthread_getspecific(key_) != nullptr; }
  // A set that fails (no memory for a key beyond the first few) leaves the
  // flag unset.
  void set() const noexcept {
    static int mark;
    if (usable_) (void)::pthread_setspecific(key_, &mark);
  }

 private:
  pthread_key_t key_;
  bool usable_;
};

// Six characters drawn from A-Z, a-z, 0-9.
std::string random_suffix();

// Fills all `len` bytes with the operating system's randomness: getrandom(2),
// or /dev/urandom where that call fails. Returns 0, or the error number of
// opening or reading /dev/urandom (kNoProgress when it ended).
int os_random_bytes(void* data, size_t len);

// The CPUs in this process's affinity mask, or those online when the mask
// cannot be read; 0 when neither can be learnt.
uint64_t affinity_cpu_count();

// Threads of the whole machine running or ready to run at this moment, the
// caller's own included (the kernel's count in /proc/loadavg); nullopt when
// it cannot be read. Allocates nothing.
std::optional<uint64_t> os_runnable_threads() noexcept;

// A new file beside `target` (same directory), named by name_for with a
// fresh random_suffix(), created exclusively with mode 0666 (less umask).
// Removed again unless it was renamed over the target.
class FileBeside {
 public:
  // Returns 0 and sets `out`, or the error number of the creation.
  static int create(const std::string& target, FileBeside& out);

  // The name beside a target whose last component is `base`: "." + the start
  // of `base` + ".tmp" + `suffix`, as long as `base` (shorter when the cut
  // would split a UTF-8 sequence), so that a target whose path or name is as
  // long as the system allows can still be replaced. A `base` too short to
  // keep a byte of it (11 bytes or fewer, with a six-character suffix) gives
  // ".tmp" + `suffix`.
  static std::string name_for(const std::string& base, const std::string& suffix);

  FileBeside() = default;
  FileBeside(FileBeside&&) noexcept;
  FileBeside& operator=(FileBeside&&) noexcept;
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Forces the content to the device. Returns 0 or the error number.
  int sync();
  // Closes the file (see ScopedFd::close). Returns 0 or the error number.
  int close() { return fd_.close(); }
  // Renames the file over the target, then syncs their directory. Returns 0
  // or the error number; `renamed` tells whether the rename itself happened.
  int rename_over_target(bool& renamed);

 private:
  ScopedFd fd_;
  std::string path_;    // empty once renamed (or never created)
  std::string target_;
};

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_POSIX_H_
