#include "database/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/binary_io.h"
#include "common/panic.h"
#include "common/posix.h"
#include "database/db_error.h"

namespace tarnvale {

namespace {

[[noreturn]] void os_panic(const std::string& what, const std::string& path, int err) {
  panic(what + " " + path + ": " + os_error_text(err == kNoProgress ? EIO : err));
}

// TMPDIR when set (relative values, the empty one included, count from the
// working directory), else /tmp.
std::string temp_root() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr ? std::string(env) : std::string("/tmp");
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether s[from, to) holds only A-Z, a-z and 0-9 (in any locale).
bool all_alnum(const std::string& s, size_t from, size_t to) {
  return std::all_of(s.begin() + from, s.begin() + to, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

constexpr char kScratchMark[] = "-tarnvale";  // ends every scratch directory's name
constexpr char kLockName[] = "lock";          // the lock file in a scratch directory
constexpr char kUnlockedMark[] = "unlocked";  // a directory in one that has no lock

// ".tmp" + 6 letters or digits + kScratchMark.
bool is_scratch_dir_name(const std::string& name) {
  static const std::string mark = kScratchMark;
  return name.size() == 10 + mark.size() && name.compare(0, 4, ".tmp") == 0 &&
         all_alnum(name, 4, 10) && name.compare(10, std::string::npos, mark) == 0;
}

bool all_lower_hex(const std::string& s, size_t from, size_t to) {
  return std::all_of(s.begin() + from, s.begin() + to,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A file that a saver writes beside "brief.toml" or a table file ("64
// lowercase hex digits.db") before renaming it over: the name
// FileBeside::name_for gives ("." + the target name's start + ".tmp" + six
// letters or digits, as long as the target's name; ".tmp" + six for
// "brief.toml"), or the longer one of older versions ("." + the whole name +
// ".tmp" + six).
bool is_stale_beside_file(const std::string& name) {
  const size_t n = name.size();
  if (n < 10 || name.compare(n - 10, 4, ".tmp") != 0 || !all_alnum(name, n - 6, n)) return false;
  const std::string start = name.substr(0, n - 10);  // before ".tmp??????"
  if (start.empty() || start == ".brief.toml") return true;
  if (start[0] != '.') return false;
  // "." + 56 hex (this version's cut of a 67-byte name), or "." + 64 hex + ".db".
  if (start.size() == 1 + 56) return all_lower_hex(start, 1, start.size());
  return start.size() == 1 + 64 + 3 && all_lower_hex(start, 1, 65) &&
         start.compare(65, 3, ".db") == 0;
}

// Removes the scratch directory `path` if it is provably abandoned: a
// directory (not a link) of this user that is empty (a live owner's never is,
// but for an instant at its start and end, which it copes with), or that
// holds a regular file kLockName of this user whose lock is taken here
// without waiting. The lock is held through the removal, and the directory
// and lock file must still be the ones found at their names once it is
// taken: a lock file that its owner removed meanwhile, with a new directory
// made under the same name, is no proof.
void remove_if_abandoned(const std::string& path, uid_t me) {
  struct stat dir_st;
  if (link_status_of(path, dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || dir_st.st_uid != me) {
    return;
  }
  // rmdir removes only an empty directory, and needs no descriptor.
  if (remove_dir(path) == 0) return;
  ScopedFd dir;
  struct stat opened;
  if (open_dir_no_follow(path, dir) != 0 || status_of(dir.get(), opened) != 0 ||
      !same_file(opened, dir_st)) {
    return;
  }
  struct stat lock_st;
  if (link_status_at(dir.get(), kLockName, lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
      lock_st.st_uid != me) {
    return;  // no lock file: an owner that could not lock
  }
  ScopedFd lock;
  struct stat held;
  if (open_at_no_follow(dir.get(), kLockName, O_RDWR, 0, lock) != 0 ||
      status_of(lock.get(), held) != 0 || !same_file(held, lock_st) ||
      try_lock_exclusive(lock.get()) != 0) {
    return;  // held: its owner is alive
  }
  struct stat now;
  if (link_status_of(path, now) != 0 || !same_file(now, dir_st)) return;
  if (link_status_at(dir.get(), kLockName, now) != 0 || !same_file(now, held)) return;
  remove_tree(path);
}

// The target's content is not a regular file (a device, a pipe): it cannot
// be renamed over, so it is opened, truncated and written in place. The open
// does not wait for a pipe's reader (a final save may run with the Python
// interpreter's lock held): no reader is a failure (ENXIO).
void copy_in_place(int scratch_fd, const std::string& target) {
  ScopedFd out;
  if (int err = open_file(target, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666, out)) {
    os_panic("cannot open", target, err);
  }
  if (int err = clear_nonblocking(out.get())) os_panic("cannot open", target, err);
  if (int err = copy_all(scratch_fd, out.get())) os_panic("cannot write", target, err);
  if (int err = out.close()) os_panic("cannot write", target, err);
}

// The steps of write_beside, for the caller's message.
enum class BesideStep { kCreate, kMode, kWrite, kSync, kClose, kRename, kSyncDir };

const char* beside_step_text(BesideStep step) {
  switch (step) {
    case BesideStep::kCreate: return "cannot create a file beside";
    case BesideStep::kMode: return "cannot set the permissions of";
    case BesideStep::kSync: return "cannot sync";
    case BesideStep::kRename: return "cannot replace";
    case BesideStep::kSyncDir: return "cannot sync the directory of";
    case BesideStep::kWrite:
    case BesideStep::kClose: break;
  }
  return "cannot write";
}

// The one recipe for replacing a regular (or absent) `target` durably: a new
// file beside it (FileBeside), given `mode` when not null, written by `write`
// (which returns 0 or an error number, and may throw), synced, closed,
// renamed over the target, their directory synced. Returns 0, or the error
// number with `failed` set to the step that failed; until the rename the
// target is untouched and the new file is removed again, also when `write`
// throws. Each caller turns a failure into its own kind of error.
int write_beside(const std::string& target, const mode_t* mode,
                 const std::function<int(int fd)>& write, BesideStep& failed) {
  FileBeside out;
  failed = BesideStep::kCreate;
  if (int err = FileBeside::create(target, out)) return err;
  failed = BesideStep::kMode;
  if (mode != nullptr) {
    if (int err = set_mode(out.fd(), *mode)) return err;
  }
  failed = BesideStep::kWrite;
  if (int err = write(out.fd())) return err;
  failed = BesideStep::kSync;
  if (int err = out.sync()) return err;
  failed = BesideStep::kClose;
  if (int err = out.close()) return err;
  bool renamed = false;
  int err = out.rename_over_target(renamed);
  failed = renamed ? BesideStep::kSyncDir : BesideStep::kRename;
  return err;
}

}  // namespace

ScratchDir::ScratchDir() {
  const std::string root = temp_root();
  for (uint64_t attempt = 0; attempt < (uint64_t{1} << 31); ++attempt) {
    std::string path = join_path(root, ".tmp" + random_suffix() + kScratchMark);
    int err = make_dir(path);
    if (err == EEXIST) continue;
    if (err != 0) os_panic("cannot create a scratch directory", path, err);
    // Until the lock below is taken, a cleanup may find the directory empty
    // or its lock file free and remove it: each such case draws a new name.
    const std::string lock_path = join_path(path, kLockName);
    ScopedFd lock;
    err = open_file(lock_path, O_RDWR | O_CREAT | O_EXCL, 0600, lock);
    if (err == 0) {
      err = try_lock_exclusive(lock.get());
      if (err == EWOULDBLOCK) continue;  // a cleanup holds it: the directory goes
      if (err == 0) {
        // A cleanup that held the lock before this one has removed the
        // directory by now: the lock file must still be at its name.
        struct stat mine, there;
        if (status_of(lock.get(), mine) != 0 || link_status_of(lock_path, there) != 0 ||
            !same_file(mine, there)) {
          continue;
        }
        lock_ = std::move(lock);
      }
      // Otherwise this file system has no locks: no cleanup can take the
      // lock either, so the directory stays until its owner removes it.
      path_ = std::move(path);
      lock_file_ = true;
      return;
    }
    // No descriptor to spare: the directory goes on without a lock, never
    // removed by anyone else. An empty directory in it keeps it from
    // looking like one that its owner has just emptied.
    if (err != ENOENT) err = make_dir(join_path(path, kUnlockedMark));
    // Still empty, the directory was taken by a cleanup: draw another name.
    if (err == ENOENT) continue;
    // Neither a lock nor the mark (the device is full, say): an empty,
    // unlocked directory looks abandoned to every other process, which
    // could remove it mid-save. It is not used.
    if (err != 0) {
      remove_dir(path);
      os_panic("cannot create a scratch directory", path, err);
    }
    path_ = std::move(path);
    lock_file_ = false;
    return;
  }
  panic("cannot create a scratch directory in " + root + ": every name drawn exists");
}

ScratchDir::~ScratchDir() {
  for (const auto& f : files_) remove_file(f);
  if (!lock_file_) remove_dir(join_path(path_, kUnlockedMark));
  // The lock file goes while still locked. From here on the directory is
  // empty, which a cleanup may remove as well (ENOENT below).
  if (lock_file_) remove_file(join_path(path_, kLockName));
  int err = remove_dir(path_);
  if (err != 0 && err != ENOENT) remove_tree(path_);
}

std::string ScratchDir::file(const std::string& name) {
  files_.push_back(join_path(path_, name));
  return files_.back();
}

void replace_with_copy(const std::string& scratch, const std::string& target_path) {
  ScopedFd in;
  if (int err = open_file(scratch, O_RDONLY, 0, in)) os_panic("cannot open", scratch, err);
  struct stat scratch_st;
  if (int err = status_of(in.get(), scratch_st)) os_panic("cannot open", scratch, err);

  // Through a symbolic link, at the file it points to: the link is kept.
  const std::string target = resolve_link(target_path);
  struct stat tst;
  if (status_of(target, tst) == 0 && !S_ISREG(tst.st_mode)) {
    copy_in_place(in.get(), target);
    return;
  }
  BesideStep failed = BesideStep::kCreate;
  const mode_t mode = scratch_st.st_mode & 07777;
  int err = write_beside(target, &mode, [&](int fd) { return copy_all(in.get(), fd); }, failed);
  if (err != 0) os_panic(beside_step_text(failed), target, err);
}

void write_replacing(const std::string& target_path, const std::function<void(int fd)>& write,
                     const std::function<void()>& write_in_place) {
  const std::string target = resolve_link(target_path);
  struct stat tst;
  const bool exists = status_of(target, tst) == 0;
  if (exists && !S_ISREG(tst.st_mode)) {
    write_in_place();
    return;
  }
  BesideStep failed = BesideStep::kCreate;
  const mode_t mode = tst.st_mode & 07777;
  int err = write_beside(target, exists ? &mode : nullptr, [&](int fd) {
    write(fd);
    return 0;
  }, failed);
  if (err == 0) return;
  // A directory that this process may not write in, holding a file that it
  // may write: the file is written in place, as it always was.
  if (failed == BesideStep::kCreate && (err == EACCES || err == EPERM || err == EROFS)) {
    write_in_place();
    return;
  }
  throw DbError(os_error_text(err));
}

void remove_stale_temporaries(const std::string& dir) {
  // Names are gathered first: a directory changed while it is read may skip
  // entries.
  std::vector<std::string> names;
  for_each_entry(dir, [&](const std::string& name) {
    if (is_stale_beside_file(name)) names.push_back(name);
  });
  for (const auto& name : names) {
    const std::string path = join_path(dir, name);
    struct stat st;
    if (link_status_of(path, st) == 0 && S_ISREG(st.st_mode)) remove_file(path);
  }

  // Only names of this system's scratch directories are looked into, so a
  // TMPDIR full of other entries costs one reading of it.
  names.clear();
  const std::string root = temp_root();
  for_each_entry(root, [&](const std::string& name) {
    if (is_scratch_dir_name(name)) names.push_back(name);
  });
  const uid_t me = effective_uid();
  for (const auto& name : names) remove_if_abandoned(join_path(root, name), me);
}

}  // namespace tarnvale
