// The lock of a database directory: "db.lock", held with an exclusive flock
// for a manager's whole life, and the registry of the locks this process
// holds.
#ifndef TARNVALE_DATABASE_LOCK_FILE_H_
#define TARNVALE_DATABASE_LOCK_FILE_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

namespace tarnvale {

// The open, flock-ed handle of one "db.lock", registered in the process-wide
// registry by device and inode. Closing the handle ends the lock; the
// registry entry goes after.
//
// A flock belongs to the open file description, which a forked child shares:
// the child's copy of the descriptor would keep the lock alive after the
// parent released it. So a fork handler closes, in the child, every
// descriptor of the registry (the parent keeps its lock), and a LockFile
// left over from before the fork releases nothing in the child.
class LockFile {
 public:
  // Opens `path` (created 0666, never truncated; anything but a regular file
  // is refused without blocking) and takes an exclusive flock on it,
  // waiting while another process holds it. DbError with the failure's text,
  // or "The database is already open in this process" when a live LockFile
  // of this process holds that file (a second flock would wait for itself).
  static std::unique_ptr<LockFile> acquire(const std::string& path);

  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Whether this process is the one that took the lock (false in a forked
  // child, where the lock is not held).
  bool held_by_this_process() const;

 private:
  struct Key {};  // only acquire() makes one

 public:
  LockFile(Key, int fd, std::pair<dev_t, ino_t> id);

 private:
  int fd_;  // closed by the destructor, or by the fork handler in a child
  std::pair<dev_t, ino_t> id_;
  pid_t owner_;
};

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_LOCK_FILE_H_
