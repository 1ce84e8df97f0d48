// Replacing a file's content whole: whatever fails, or wherever the process
// is killed, the target holds its previous content or the whole new one.
#ifndef TARNVALE_DATABASE_FILE_REPLACE_H_
#define TARNVALE_DATABASE_FILE_REPLACE_H_

#include <functional>
#include <string>
#include <vector>

#include "common/posix.h"

namespace tarnvale {

// A fresh scratch directory under TMPDIR (else /tmp), named ".tmp", six
// random letters or digits and "-tarnvale". From its creation to its removal
// its owner holds an exclusive flock on the file "lock" in it, so a directory
// of that name whose lock anyone else can take is provably abandoned (its
// owner is gone, in whatever PID namespace or host it ran), and so is an
// empty one: remove_stale_temporaries removes only those. Before its lock is
// taken a directory is empty or its lock file free; when a cleanup takes it
// in that instant, the owner sees so and draws a new name. When the lock
// cannot be made (no descriptor left, or a file system without locks, where
// no cleanup can lock either) the directory works without one, never empty,
// and no cleanup but its owner's ever removes it.
//
// Removed on scope exit: the files handed out by file(), the lock file, then
// the directory itself with rmdir, which needs no descriptor; only when
// something else is left in it is it removed recursively. Failures to remove
// are ignored. Creation failures are fatal errors.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of a file named `name` in the directory, removed with it.
  std::string file(const std::string& name);

 private:
  std::string path_;
  std::vector<std::string> files_;
  // The lock file is in it (locked, unless locks fail here); else no lock
  // file could be made, and a marking directory is in it.
  bool lock_file_ = false;
  ScopedFd lock_;  // closed last: the lock lasts until the directory is gone
};

// Puts the content of the regular file `scratch` in place of `target_path`
// (through a symbolic link, at the file it points to). A regular target, or
// an absent one, gets a new file beside it with the scratch file's
// permission bits: written, synced, renamed over it, the directory synced.
// A target that is not a regular file (a device, a pipe) cannot be renamed
// over: it is opened, truncated and written in place. Fatal error on
// failure, the target then unchanged and the new file removed.
void replace_with_copy(const std::string& scratch, const std::string& target_path);

// Writes a file at `target_path` through `write`, which is given an open
// descriptor (and may throw). A regular target, or an absent one, is
// replaced by a new file beside it (with an existing target's permission
// bits), synced and renamed over it only when every write succeeded, so a
// failure leaves the old file whole. When no file can be created beside it
// (EACCES, EPERM, EROFS) or the target is not a regular file, `write_in_place`
// writes the target itself, as before. DbError with the operating system's
// text on failure.
void write_replacing(const std::string& target_path, const std::function<void(int fd)>& write,
                     const std::function<void()>& write_in_place);

// Removes what killed savers left behind: in the database directory `dir`
// (whose lock the caller holds, so no other saver is writing there), every
// regular file named as FileBeside names one beside "brief.toml" or a table
// file, in this version's form or the older ".<name>.tmp??????"; under
// TMPDIR, every scratch directory that is empty or whose lock can be taken
// without waiting (see ScratchDir). Scratch directories of older versions ("-" and a process
// id in place of "-tarnvale", no lock) are kept: nothing tells whether their
// owner still runs. Links are never followed; only this user's directories
// are removed. Failures are ignored.
void remove_stale_temporaries(const std::string& dir);

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_FILE_REPLACE_H_
