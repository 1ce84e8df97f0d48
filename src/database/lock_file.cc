#include "database/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "common/binary_io.h"
#include "common/posix.h"
#include "database/db_error.h"

namespace tarnvale {

namespace {

// The lock files held by live LockFiles of this process: identity ->
// descriptor.
struct OpenRegistry {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> held;  // guarded by mutex
};

OpenRegistry& open_registry() {
  static OpenRegistry registry;
  return registry;
}

// Fork handlers. The registry's mutex is held across fork(), so the child
// finds the registry whole; in the child, every lock descriptor is closed and
// the registry emptied: the child holds no database.
void before_fork() { open_registry().mutex.lock(); }
void after_fork_in_parent() { open_registry().mutex.unlock(); }
void after_fork_in_child() {
  OpenRegistry& reg = open_registry();
  for (auto& [id, fd] : reg.held) ScopedFd{fd}.close();
  reg.held.clear();
  reg.mutex.unlock();
}

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    at_fork(before_fork, after_fork_in_parent, after_fork_in_child);
  });
}

}  // namespace

std::unique_ptr<LockFile> LockFile::acquire(const std::string& path) {
  install_fork_handlers();
  ScopedFd fd;
  if (int err = open_regular(path, O_WRONLY | O_CREAT, 0666, fd)) {
    throw DbError(file_error_text(err, path));
  }
  struct stat st;
  if (int err = status_of(fd.get(), st)) throw DbError(os_error_text(err));
  std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  {
    OpenRegistry& reg = open_registry();
    std::lock_guard<std::mutex> guard(reg.mutex);
    if (reg.held.count(id) != 0) throw DbError("The database is already open in this process");
    reg.held.emplace(id, fd.get());
  }
  // From here the destructor closes the handle and drops the entry.
  auto lock = std::make_unique<LockFile>(Key{}, fd.release(), id);
  if (int err = lock_exclusive(lock->fd_)) throw DbError(os_error_text(err));
  return lock;
}

LockFile::LockFile(Key, int fd, std::pair<dev_t, ino_t> id)
    : fd_(fd), id_(id), owner_(current_pid()) {}

bool LockFile::held_by_this_process() const { return owner_ == current_pid(); }

LockFile::~LockFile() {
  // In a forked child the fork handler has closed the descriptor already,
  // and its number may belong to another file by now.
  if (!held_by_this_process()) return;
  OpenRegistry& reg = open_registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  // Closing ends the lock; the entry goes under the same hold, so a fork
  // never sees a closed descriptor in the registry.
  ScopedFd{fd_}.close();
  reg.held.erase(id_);
}

}  // namespace tarnvale
