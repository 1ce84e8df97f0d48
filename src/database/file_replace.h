// Replacing a file's content whole: whatever fails, or wherever the process
// is killed, the target holds its previous content or the whole new one.
#ifndef TARNVALE_DATABASE_FILE_REPLACE_H_
#define TARNVALE_DATABASE_FILE_REPLACE_H_

#include <functional>
#include <string>

namespace tarnvale {

// A fresh scratch directory under TMPDIR (else /tmp), named ".tmp", six
// random letters or digits, "-" and the process id, so that one left by a
// killed process can be told from one in use. Removed with everything in it
// on scope exit (a failure to remove it is ignored). Creation failures are
// fatal errors.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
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
// TMPDIR, every scratch directory of a process that no longer exists.
// Failures are ignored.
void remove_stale_temporaries(const std::string& dir);

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_FILE_REPLACE_H_
