#include "database/thread_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common/binary_io.h"
#include "common/panic.h"
#include "common/thread.h"
#include "database/db_error.h"
#include "database/file_util.h"

namespace tarnvale {

namespace {

// Six characters drawn from A-Z, a-z, 0-9.
std::string random_suffix() {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(6, ' ');
  for (char& c : s) c = kChars[pick(gen)];
  return s;
}

// The extension of the path's last component, with its dot: ".db" for
// "x/abc.db", "" for "x/abc", ".hidden" and "x/abc.".
std::string extension_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return "";
  return last.substr(dot);
}

[[noreturn]] void os_panic(const std::string& what, const std::string& path, int err) {
  panic(what + " " + path + ": " + os_error_text(err));
}

// Closes a descriptor on scope exit.
// Removes the scratch directory and everything in it on scope exit; a
// failure to remove it is ignored.
class ScratchDir {
 public:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// TMPDIR when set (relative values, the empty one included, count from the
// working directory), else /tmp.
std::string temp_root() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr ? std::string(env) : std::string("/tmp");
}

std::string make_scratch_dir() {
  const std::string root = temp_root();
  for (uint64_t attempt = 0; attempt < (uint64_t{1} << 31); ++attempt) {
    std::string path = join_path(root, ".tmp" + random_suffix());
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) os_panic("cannot create a scratch directory", path, errno);
  }
  panic("cannot create a scratch directory in " + root + ": every name drawn exists");
}

// Copies all of `from` into `to`; returns 0 or the errno of the failure.
int copy_fd(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(to, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (w == 0) return EIO;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

// Where a save to `target` must land: through a symbolic link, at the file
// it points to, so that a link is kept rather than replaced.
std::string resolve_target(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto real = std::filesystem::canonical(target, ec);
    if (!ec) return real.string();
  }
  return target;
}

// The target's content is not a regular file (a device, a pipe): it cannot
// be renamed over, so it is opened, truncated and written in place.
void copy_in_place(int scratch_fd, const std::string& target) {
  ScopedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) os_panic("cannot open", target, errno);
  if (int err = copy_fd(scratch_fd, out.get())) os_panic("cannot write", target, err);
  if (int err = out.close()) os_panic("cannot write", target, err);
}

// Puts the scratch file's content in place of the target, atomically: a new
// file beside the target, with the scratch file's permission bits, synced,
// renamed over the target, then the directory synced. On failure the target
// keeps its previous content and the new file is removed.
void replace_target(const std::string& scratch, const struct stat& scratch_st,
                    const std::string& target_path) {
  ScopedFd in(::open(scratch.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) os_panic("cannot open", scratch, errno);

  const std::string target = resolve_target(target_path);
  struct stat tst;
  if (::stat(target.c_str(), &tst) == 0 && !S_ISREG(tst.st_mode)) {
    copy_in_place(in.get(), target);
    return;
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp;
  int fd = -1;
  for (;;) {
    temp = (slash == std::string::npos ? "" : dir) + "." + base + ".tmp" + random_suffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    if (errno != EEXIST) os_panic("cannot create a file beside", target, errno);
  }
  ScopedFd out(fd);
  auto fail = [&](const char* what, int err) {
    out.close();
    ::unlink(temp.c_str());
    os_panic(what, target, err);
  };
  if (::fchmod(out.get(), scratch_st.st_mode & 07777) != 0) fail("cannot set the permissions of", errno);
  if (int err = copy_fd(in.get(), out.get())) fail("cannot write", err);
  if (::fsync(out.get()) != 0) fail("cannot sync", errno);
  if (int err = out.close()) fail("cannot write", err);
  if (::rename(temp.c_str(), target.c_str()) != 0) fail("cannot replace", errno);

  // Make the rename itself durable. Some file systems cannot sync a
  // directory (EINVAL); the content is in place then all the same.
  ScopedFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() >= 0 && ::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS) {
    os_panic("cannot sync the directory of", target, errno);
  }
}

}  // namespace

void ThreadSave::atomic_save_to(const std::string& target) {
  ScratchDir scratch_dir(make_scratch_dir());
  const std::string scratch = join_path(scratch_dir.path(), "tmp" + extension_of(target));

  save_to(scratch);  // the only step that holds the object's lock

  struct stat st;
  if (::stat(scratch.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  replace_target(scratch, st, target);
}

void SharedBrief::save_to(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex);
  try {
    brief.save(path);
  } catch (const DbError& e) {
    panic(e.message());
  }
}

void SharedTable::save_to(const std::string& path) {
  std::shared_lock<std::shared_mutex> guard(lock);
  try {
    table.save(path);
  } catch (const DbError& e) {
    panic(e.message());
  }
}

ThreadSavingManager ThreadSavingManager::create(std::shared_ptr<ThreadSave> target,
                                                std::string path,
                                                std::chrono::nanoseconds period) {
  auto modified = std::make_shared<Mark>();
  auto stop = std::make_shared<Stop>();
  bool started = start_detached_thread([target, path, period, modified, stop] {
    run(target, path, period, modified, stop);
  });
  if (!started) panic("failed to start a saving thread");
  return ThreadSavingManager(std::move(target), std::move(path), std::move(modified),
                             std::move(stop));
}

void ThreadSavingManager::run(std::shared_ptr<ThreadSave> target, std::string path,
                              std::chrono::nanoseconds period, std::shared_ptr<Mark> modified,
                              std::shared_ptr<Stop> stop) {
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(stop->mutex);
        const auto deadline = std::chrono::steady_clock::now() + period;
        while (!stop->stop && std::chrono::steady_clock::now() < deadline) {
          stop->cv.wait_until(lk, deadline);
        }
        if (stop->stop) return;
      }
      save_if_marked(*target, path, *modified);
    }
  } catch (const Panic&) {
    // The message is on standard error already; nobody else can learn of
    // it. The mark stays set, so a later sync_save tries again.
  } catch (const std::exception& e) {
    try {
      panic(e.what());
    } catch (const Panic&) {
    }
  }
}

ThreadSavingManager::~ThreadSavingManager() {
  if (!modified_) return;  // moved from
  try {
    sync_save(true);
  } catch (const Panic&) {
    // Already written to standard error; the stop request was still made.
  }
}

void ThreadSavingManager::save_if_marked(ThreadSave& target, const std::string& path,
                                         Mark& mark) {
  std::lock_guard<std::mutex> saving(mark.saving);
  {
    std::lock_guard<std::mutex> guard(mark.mutex);
    if (!mark.modified) return;
    mark.modified = false;
  }
  try {
    target.atomic_save_to(path);
  } catch (...) {
    // The object is still unsaved: keep it marked for the next save.
    std::lock_guard<std::mutex> guard(mark.mutex);
    mark.modified = true;
    throw;
  }
}

void ThreadSavingManager::mark_modified() {
  std::lock_guard<std::mutex> guard(modified_->mutex);
  modified_->modified = true;
}

void ThreadSavingManager::sync_save(bool stop) {
  // Runs when this function ends, also when the save below fails: a stop
  // request is never skipped.
  struct StopRequest {
    Stop* s;
    ~StopRequest() {
      if (s == nullptr) return;
      std::lock_guard<std::mutex> lk(s->mutex);
      s->stop = true;
      s->cv.notify_one();
    }
  } request{stop ? stop_.get() : nullptr};
  save_if_marked(*target_, path_, *modified_);
}

}  // namespace tarnvale
