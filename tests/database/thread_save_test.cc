#include "database/thread_save.h"

#include "database/vec_db_manager.h"
#include "database/vec_table_manager.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/panic.h"
#include "database/db_error.h"
#include "database/file_replace.h"
#include "support/eventually.h"
#include "test_util.h"

namespace tarnvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using test::read_all;
using test::write_all;

// A test object: a text behind a mutex, saved by writing the text. It counts
// its saves, records the paths it was asked to write, can be made to fail,
// and can be held in the middle of a save by closing its gate.
struct TextObject : ThreadSave {
  void save_to(const std::string& path) override {
    ++entered;
    std::lock_guard<std::mutex> guard(mutex);
    {
      std::unique_lock<std::mutex> g(gate_mutex);
      paths.push_back(path);
      in_save = true;
      gate_cv.notify_all();
      gate_cv.wait(g, [&] { return !gate_closed; });
      in_save = false;
    }
    if (fail) panic("test object refuses to be saved");
    try {
      write_all(path, text);
    } catch (const DbError& e) {
      panic(e.message());
    }
    ++saves;
  }

  void close_gate() {
    std::lock_guard<std::mutex> g(gate_mutex);
    gate_closed = true;
  }
  void open_gate() {
    std::lock_guard<std::mutex> g(gate_mutex);
    gate_closed = false;
    gate_cv.notify_all();
  }
  bool saving() {
    std::lock_guard<std::mutex> g(gate_mutex);
    return in_save;
  }
  size_t attempts() {
    std::lock_guard<std::mutex> g(gate_mutex);
    return paths.size();
  }
  std::string last_path() {
    std::lock_guard<std::mutex> g(gate_mutex);
    return paths.empty() ? "" : paths.back();
  }

  std::mutex mutex;
  std::string text = "content";  // guarded by mutex
  std::atomic<int> saves{0};
  std::atomic<int> entered{0};  // save_to calls, counted before the lock
  std::atomic<bool> fail{false};

  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_closed = false;  // guarded by gate_mutex
  bool in_save = false;      // guarded by gate_mutex
  std::vector<std::string> paths;  // guarded by gate_mutex
};

// Each test gets a fresh directory, with TMPDIR pointing into it so that
// leftover scratch directories can be seen.
class SaverTest : public testing::Test {
 protected:
  void SetUp() override {
    scratch_root_ = dir_ + "/scratch";
    fs::create_directory(scratch_root_);
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (had_tmpdir_) old_tmpdir_ = old;
    ::setenv("TMPDIR", scratch_root_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  bool scratch_empty() const { return fs::is_empty(scratch_root_); }

  test::TempDir tmp_{"thread_save_test_"};
  std::string dir_ = tmp_.path();
  std::string scratch_root_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(SaverTest, NeverMarkedNeverWrites) {
  auto obj = std::make_shared<TextObject>();
  {
    auto saver = ThreadSavingManager::create(obj, file("t.db"), 50ms);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(saver.run_cycle_for_test());
    EXPECT_EQ(obj->attempts(), 0u);
  }
  EXPECT_EQ(obj->attempts(), 0u);
  EXPECT_FALSE(fs::exists(file("t.db")));
}

TEST_F(SaverTest, SeveralMarksInOnePeriodGiveOneWrite) {
  auto obj = std::make_shared<TextObject>();
  auto saver = ThreadSavingManager::create(obj, file("t.db"), std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) saver.mark_modified();
  EXPECT_EQ(obj->saves, 0);  // a mark does not write
  ASSERT_TRUE(saver.run_cycle_for_test());
  EXPECT_EQ(obj->saves, 1);
  ASSERT_TRUE(saver.run_cycle_for_test());
  EXPECT_EQ(obj->saves, 1);
  EXPECT_EQ(read_all(file("t.db")), "content");
  saver.sync_save(true);
  EXPECT_EQ(obj->saves, 1);  // clean: nothing more to write
}

TEST_F(SaverTest, MarkDuringSaveIsWrittenByTheNextCycle) {
  auto obj = std::make_shared<TextObject>();
  auto saver = ThreadSavingManager::create(obj, file("t.db"), std::chrono::hours(1));
  obj->close_gate();
  saver.mark_modified();
  std::thread cycle([&] { saver.run_cycle_for_test(); });
  ASSERT_TRUE(eventually([&] { return obj->saving(); }));

  // Marking does not wait for the save in progress.
  std::atomic<bool> marked{false};
  std::thread writer([&] {
    saver.mark_modified();
    marked = true;
  });
  EXPECT_TRUE(eventually([&] { return marked.load(); }));
  obj->open_gate();
  writer.join();
  cycle.join();
  EXPECT_EQ(read_all(file("t.db")), "content");
  {
    std::lock_guard<std::mutex> g(obj->mutex);
    obj->text = "second";
  }
  ASSERT_TRUE(saver.run_cycle_for_test());
  EXPECT_EQ(read_all(file("t.db")), "second");
  ASSERT_TRUE(saver.run_cycle_for_test());
  EXPECT_EQ(obj->saves, 2);
}

// A save waiting for the object's lock must not make a mark wait: the
// holder of that lock may itself be waiting for the marking thread (as a
// database operation holding the brief's mutex waits for a table that the
// marking thread still uses).
TEST_F(SaverTest, MarkNeverWaitsForASaveBlockedOnTheObjectLock) {
  auto obj = std::make_shared<TextObject>();
  auto saver = ThreadSavingManager::create(obj, file("t.db"), 20ms);
  saver.mark_modified();
  std::atomic<bool> marked{false};
  std::unique_lock<std::mutex> held(obj->mutex);
  ASSERT_TRUE(eventually([&] { return obj->entered > 0; }));  // the thread waits in save_to
  std::thread writer([&] {
    saver.mark_modified();
    marked = true;
  });
  bool returned = eventually([&] { return marked.load(); });
  obj->text = "changed";
  held.unlock();  // lets a broken build finish instead of hanging
  writer.join();
  EXPECT_TRUE(returned);
  saver.sync_save(true);
  EXPECT_EQ(read_all(file("t.db")), "changed");
}

TEST_F(SaverTest, SyncSaveWithStopEndsTheThreadAtOnce) {
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    auto obj = std::make_shared<TextObject>();
    std::weak_ptr<TextObject> watch = obj;
    {
      auto saver = ThreadSavingManager::create(obj, file("t.db"), std::chrono::hours(1));
      if (marked) saver.mark_modified();
      saver.sync_save(true);
      EXPECT_EQ(obj->saves, marked ? 1 : 0);
      EXPECT_EQ(fs::exists(file("t.db")), marked);
    }  // the release writes nothing more
    EXPECT_EQ(obj->saves, marked ? 1 : 0);
    obj.reset();
    // The thread dropped its reference, so it ended long before its period.
    EXPECT_TRUE(eventually([&] { return watch.expired(); }));
    fs::remove(file("t.db"));
  }
}

TEST_F(SaverTest, ReleaseSavesAMarkedObject) {
  auto obj = std::make_shared<TextObject>();
  {
    auto saver = ThreadSavingManager::create(obj, file("t.db"), std::chrono::hours(1));
    saver.mark_modified();
  }
  EXPECT_EQ(obj->saves, 1);
  EXPECT_EQ(read_all(file("t.db")), "content");
}

struct ScratchCase {
  std::string target;
  std::string scratch_name;
};

TEST_F(SaverTest, ScratchFileNamesAndCleanup) {
  fs::create_directory(file("a.d"));
  const std::vector<ScratchCase> cases = {
      {"t.db", "tmp.db"},   {"brief.toml", "tmp.toml"}, {"noext", "tmp"},
      {".hidden", "tmp"},   {"a.d/plain", "tmp"},        {"x.", "tmp"},
      {"x.tar.gz", "tmp.gz"}};
  // ".tmp", six ASCII letters or digits and "-tarnvale".
  const std::string owner = "-tarnvale";
  auto is_scratch_dir_name = [&](const std::string& name) {
    return name.size() == 10 + owner.size() && name.compare(0, 4, ".tmp") == 0 &&
           std::all_of(name.begin() + 4, name.begin() + 10,
                       [](unsigned char ch) { return std::isalnum(ch) != 0; }) &&
           name.compare(10, std::string::npos, owner) == 0;
  };
  auto obj = std::make_shared<TextObject>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    obj->atomic_save_to(file(c.target));
    fs::path scratch = obj->last_path();
    EXPECT_EQ(scratch.filename(), c.scratch_name);
    EXPECT_TRUE(is_scratch_dir_name(scratch.parent_path().filename().string()));
    EXPECT_EQ(scratch.parent_path().parent_path(), fs::path(scratch_root_));
    EXPECT_EQ(read_all(file(c.target)), "content");
    EXPECT_TRUE(scratch_empty());
  }
}

TEST_F(SaverTest, FailedSavesLeaveTargetAndNoScratch) {
  auto obj = std::make_shared<TextObject>();
  write_all(file("t.db"), "old");
  // The object's own save fails.
  obj->fail = true;
  testing::internal::CaptureStderr();
  EXPECT_THROW(obj->atomic_save_to(file("t.db")), Panic);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("test object refuses"), std::string::npos);
  EXPECT_EQ(read_all(file("t.db")), "old");
  EXPECT_TRUE(scratch_empty());
  // The target cannot be replaced.
  obj->fail = false;
  testing::internal::CaptureStderr();
  EXPECT_THROW(obj->atomic_save_to(file("gone/t.db")), Panic);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(file("gone/t.db")), std::string::npos);
  EXPECT_TRUE(scratch_empty());
  // A pipe without a reader in place of the target: refused, not waited for.
  ASSERT_EQ(::mkfifo(file("pipe.db").c_str(), 0666), 0);
  testing::internal::CaptureStderr();
  EXPECT_THROW(obj->atomic_save_to(file("pipe.db")), Panic);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open " + file("pipe.db")),
            std::string::npos);
  EXPECT_TRUE(scratch_empty());
  // No usable temporary directory.
  ::setenv("TMPDIR", file("no-such-dir").c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_THROW(obj->atomic_save_to(file("t.db")), Panic);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_all(file("t.db")), "old");
}

TEST_F(SaverTest, FailedSyncSaveKeepsTheMarkAndStillStops) {
  auto obj = std::make_shared<TextObject>();
  std::weak_ptr<TextObject> watch = obj;
  {
    auto saver = ThreadSavingManager::create(obj, file("t.db"), std::chrono::hours(1));
    saver.mark_modified();
    obj->fail = true;
    testing::internal::CaptureStderr();
    EXPECT_THROW(saver.sync_save(true), Panic);
    testing::internal::GetCapturedStderr();
    obj->fail = false;
    saver.sync_save(true);  // the mark stayed set: this one writes
    EXPECT_EQ(obj->saves, 1);
  }
  obj.reset();
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
}

TEST_F(SaverTest, RelativeTmpdirCountsFromTheWorkingDirectory) {
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  fs::create_directory("rel");
  auto obj = std::make_shared<TextObject>();
  for (std::string tmpdir : {"rel", "rel/", ""}) {
    SCOPED_TRACE(tmpdir);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    obj->atomic_save_to("t.db");
    std::string scratch = obj->last_path();
    std::string prefix = tmpdir.empty() ? ".tmp" : "rel/.tmp";
    EXPECT_EQ(scratch.rfind(prefix, 0), 0u) << scratch;
    EXPECT_EQ(read_all(file("t.db")), "content");
  }
  EXPECT_TRUE(fs::is_empty(file("rel")));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  }
  fs::current_path(old_cwd);
}

TEST_F(SaverTest, TargetGetsTheBitsOfAFreshFile) {
  mode_t old_mask = ::umask(027);
  auto obj = std::make_shared<TextObject>();
  const std::string target = file("t.db");
  obj->atomic_save_to(target);  // created
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (mode_t bits : {0400u, 0777u, 04755u}) {
    ASSERT_EQ(::chmod(target.c_str(), bits), 0);
    obj->atomic_save_to(target);
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // Through a symbolic link, the file it points to is written; the link stays.
  fs::create_symlink(target, file("link.db"));
  {
    std::lock_guard<std::mutex> g(obj->mutex);
    obj->text = "via link";
  }
  obj->atomic_save_to(file("link.db"));
  EXPECT_TRUE(fs::is_symlink(file("link.db")));
  EXPECT_EQ(read_all(target), "via link");
  ::umask(old_mask);
}

TEST_F(SaverTest, RemovedTargetDirectoryEndsTheThreadWithAMessage) {
  fs::create_directory(file("db"));
  const std::string target = file("db/t.db");
  auto obj = std::make_shared<TextObject>();
  auto saver = ThreadSavingManager::create(obj, target, 50ms);
  fs::remove_all(file("db"));
  testing::internal::CaptureStderr();
  saver.mark_modified();
  ASSERT_TRUE(eventually([&] { return obj->attempts() == 1; }));
  // The thread has ended: it runs no further cycle (the mark is still set).
  EXPECT_FALSE(saver.run_cycle_for_test());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(obj->attempts(), 1u);
  EXPECT_NE(err.find(target), std::string::npos) << err;
  EXPECT_TRUE(scratch_empty());
  // The mark survived the failure: a synchronous save writes it.
  fs::create_directory(file("db"));
  saver.sync_save(true);
  EXPECT_EQ(read_all(target), "content");
}

TEST_F(SaverTest, BriefIsSavedWithItsExactText) {
  VecDBBrief b;
  b.tables["a"] = {3, 7, DistanceAlgorithm::L2Sqr};
  auto shared = std::make_shared<SharedBrief>(b);
  {
    auto saver = ThreadSavingManager::create(shared, file("brief.toml"), 50ms);
    saver.mark_modified();
    ASSERT_TRUE(eventually([&] { return fs::exists(file("brief.toml")); }));
    EXPECT_EQ(read_all(file("brief.toml")), b.to_toml());
    // A change made under the mutex, marked after releasing it.
    {
      std::lock_guard<std::mutex> g(shared->mutex);
      shared->brief.tables["a"].len = 8;
    }
    saver.mark_modified();
    saver.sync_save(true);
  }
  EXPECT_EQ(VecDBBrief::read_file(file("brief.toml")).tables.at("a").len, 8u);

  // A value that TOML cannot hold does not stop the save: it is written as
  // the largest one it can.
  {
    std::lock_guard<std::mutex> g(shared->mutex);
    shared->brief.tables["a"].dim = UINT64_MAX;
  }
  shared->atomic_save_to(file("brief.toml"));
  EXPECT_EQ(VecDBBrief::read_file(file("brief.toml")).tables.at("a"),
            (VecTableBrief{kMaxBriefInteger, 8, DistanceAlgorithm::L2Sqr}));
  EXPECT_TRUE(scratch_empty());
}

TEST_F(SaverTest, TableIsSavedAndLoadsBack) {
  auto shared = std::make_shared<SharedTable>(MetadataIndex::create(3, DistanceAlgorithm::Cosine));
  {
    std::unique_lock<std::shared_mutex> g(shared->mutex);
    shared->table.add({1, 2, 3}, {{"k", "v"}});
    shared->table.add({3, 2, 1}, {});
  }
  shared->atomic_save_to(file("t.db"));
  MetadataIndex back = MetadataIndex::load(file("t.db"));
  EXPECT_EQ(back.len(), 2u);
  EXPECT_EQ(back.metadata, shared->table.metadata);
  EXPECT_TRUE(scratch_empty());
}

// ---------------------------------------------------------------- kill test

// A large object whose every byte depends on its version, so that a torn or
// mixed file is recognised.
std::string versioned_content(uint64_t version) {
  std::string head = "version " + std::to_string(version) + "\n";
  std::string out = head;
  out.append(4 << 20, static_cast<char>('a' + version % 26));
  out += "end " + std::to_string(version) + "\n";
  return out;
}

bool is_complete_version(const std::string& text) {
  size_t nl = text.find('\n');
  if (text.rfind("version ", 0) != 0 || nl == std::string::npos) return false;
  uint64_t v = std::stoull(text.substr(8, nl - 8));
  return text == versioned_content(v);
}

struct VersionedObject : ThreadSave {
  void save_to(const std::string& path) override {
    try {
      write_all(path, versioned_content(version));
    } catch (const DbError& e) {
      panic(e.message());
    }
  }
  uint64_t version = 0;
};

TEST_F(SaverTest, KilledWriterLeavesACompleteOldOrNewFile) {
  const std::string target = file("big.db");
  VersionedObject first;
  first.atomic_save_to(target);
  std::mt19937 rng(std::random_device{}());
  int changed = 0;
  std::string previous = read_all(target);
  for (int round = 1; round <= 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: save new versions back to back until killed.
      VersionedObject obj;
      for (uint64_t k = 0;; ++k) {
        obj.version = static_cast<uint64_t>(round) * 1000000 + k;
        try {
          obj.atomic_save_to(target);
        } catch (...) {
          ::_exit(3);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 180));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    std::string now = read_all(target);
    ASSERT_TRUE(is_complete_version(now)) << "round " << round << ": torn file of "
                                          << now.size() << " bytes";
    if (now != previous) ++changed;
    previous = now;
  }
  EXPECT_GT(changed, 0);
}

// --- Scratch directories: only abandoned ones are removed

// Runs `fn` in a child process: its exit status (0 when fn returned).
template <typename F>
int status_in_child(F fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// A scratch directory, with a half-written scratch file in it, held by this
// process, by a child, or by the first process of a new PID namespace (whose
// process ids mean nothing here), until released or killed.
class HeldScratchDir {
 public:
  enum Where { kThisProcess, kChild, kOtherPidNamespace };

  explicit HeldScratchDir(Where where) {
    if (where == kThisProcess) {
      own_.emplace();
      write_all(own_->file("tmp.db"), "partial");
      path_ = own_->path();
      return;
    }
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (where == kOtherPidNamespace) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(0);  // no path sent: not started
        pid_t inner = ::fork();
        if (inner != 0) {
          int status = 0;
          if (inner > 0) ::waitpid(inner, &status, 0);
          ::_exit(0);
        }
      }
      {
        ScratchDir dir;
        write_all(dir.file("tmp.db"), "partial");
        const std::string line = dir.path() + "\n";
        if (::write(up[1], line.data(), line.size()) < 0) ::_exit(1);
        char c;
        while (::read(down[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_fd_ = down[1];
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') path_ += c;
    ::close(up[0]);
  }
  ~HeldScratchDir() { release(); }

  bool started() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // The owner ends normally (removing its directory), or by SIGKILL.
  void release() { end(false); }
  void kill() { end(true); }

 private:
  void end(bool kill) {
    own_.reset();
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    ::close(release_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::optional<ScratchDir> own_;
  pid_t pid_ = -1;
  int release_fd_ = -1;
  std::string path_;
};

// A live scratch directory survives another process's open whoever holds it;
// once its owner is killed, the next open removes it. While a save runs, its
// directory's lock is held.
TEST_F(SaverTest, OpeningKeepsLiveScratchDirectoriesAndRemovesAbandonedOnes) {
  const std::string db = file("db");
  fs::create_directory(db);
  auto another_process_opens = [&] {
    EXPECT_EQ(status_in_child([&] { remove_stale_temporaries(db); }), 0);
  };
  struct Case {
    const char* owner;
    HeldScratchDir::Where where;
  };
  const Case cases[] = {{"this process", HeldScratchDir::kThisProcess},
                        {"a child", HeldScratchDir::kChild},
                        {"a process in another PID namespace", HeldScratchDir::kOtherPidNamespace}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner);
    HeldScratchDir held(c.where);
    if (!held.started()) {
      ASSERT_EQ(c.where, HeldScratchDir::kOtherPidNamespace);
      std::cerr << "no PID namespace here (needs root): case skipped\n";
      continue;
    }
    another_process_opens();
    EXPECT_EQ(read_all(held.path() + "/tmp.db"), "partial");
    if (c.where == HeldScratchDir::kChild) {
      held.kill();
      EXPECT_TRUE(fs::exists(held.path()));
      another_process_opens();
      EXPECT_FALSE(fs::exists(held.path()));
    }
    held.release();
    EXPECT_TRUE(scratch_empty());
  }
  // During a save the lock file is there and held.
  ThreadSave::atomic_write(file("t.db"), [&](const std::string& scratch) {
    const std::string lock = fs::path(scratch).parent_path() / "lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
    another_process_opens();
    write_all(scratch, "saved");
  });
  EXPECT_EQ(read_all(file("t.db")), "saved");
  EXPECT_TRUE(scratch_empty());
}

// Under TMPDIR, only a directory of this system's naming, of this user, not
// reached through a link, either empty or holding a regular lock file that
// nobody holds is removed; everything else stays, whatever its name.
TEST_F(SaverTest, OpeningNeverRemovesWhatIsNotItsOwn) {
  const std::string db = file("db");
  fs::create_directory(db);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  enum Kind {
    kAbandoned,
    kEmpty,
    kOtherUser,
    kOtherUserEmpty,
    kLink,
    kPlainFile,
    kNoLock,
    kLockIsLink,
    kLockIsDir
  };
  struct Case {
    std::string name;
    Kind kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".tmpAAAAAA-tarnvale", kAbandoned, true},
      {".tmpOOOOOO-tarnvale", kEmpty, true},
      {".tmpBBBBBB-tarnvale", kOtherUser, false},
      {".tmpPPPPPP-tarnvale", kOtherUserEmpty, false},
      {".tmpCCCCCC-tarnvale", kLink, false},
      {".tmpDDDDDD-tarnvale", kPlainFile, false},
      {".tmpEEEEEE-tarnvale", kNoLock, false},
      {".tmpFFFFFF-tarnvale", kLockIsLink, false},
      {".tmpGGGGGG-tarnvale", kLockIsDir, false},
      // An older version's scratch directory, its process gone from here.
      {".tmpHHHHHH-" + std::to_string(gone), kNoLock, false},
      {".tmpIIIIII-" + std::to_string(gone), kAbandoned, false},
      {".tmpQQQQQQ-" + std::to_string(gone), kEmpty, false},
      // Not this system's names.
      {".tmpJJJJJ-tarnvale", kAbandoned, false},
      {".tmpKKKKKK-tarnval", kAbandoned, false},
      {".tmpLL!LLL-tarnvale", kAbandoned, false},
      {"tmpMMMMMM-tarnvale", kAbandoned, false},
      {".tmpNNNNNN", kAbandoned, false},
  };
  const std::string elsewhere = file("elsewhere");
  fs::create_directory(elsewhere);
  auto make_abandoned = [](const std::string& path) {
    fs::create_directory(path);
    write_all(path + "/lock", "");
    write_all(path + "/tmp.db", "partial");
  };
  for (const auto& c : cases) {
    const std::string path = scratch_root_ + "/" + c.name;
    const std::string target = elsewhere + "/" + c.name;
    switch (c.kind) {
      case kAbandoned: make_abandoned(path); break;
      case kEmpty: fs::create_directory(path); break;
      case kOtherUser:
      case kOtherUserEmpty:
        if (c.kind == kOtherUser) make_abandoned(path);
        else fs::create_directory(path);
        ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 4242, ::getegid()) == 0, ::geteuid() == 0);
        break;
      case kLink:
        make_abandoned(target);
        fs::create_directory_symlink(target, path);
        break;
      case kPlainFile: write_all(path, "mine"); break;
      case kNoLock:
        fs::create_directory(path);
        write_all(path + "/tmp.db", "partial");
        break;
      case kLockIsLink:
        fs::create_directory(path);
        write_all(target, "");
        fs::create_symlink(target, path + "/lock");
        break;
      case kLockIsDir:
        fs::create_directories(path + "/lock");
        break;
    }
  }
  remove_stale_temporaries(db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_root_ + "/" + c.name;
    if ((c.kind == kOtherUser || c.kind == kOtherUserEmpty) && ::geteuid() != 0) {
      // Without root the chown failed: the directory is this user's own, and went.
      EXPECT_FALSE(fs::exists(path));
      continue;
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed);
    if (c.kind == kLink) {
      EXPECT_EQ(read_all(elsewhere + "/" + c.name + "/tmp.db"), "partial");
    }
    if (c.kind == kLockIsLink) {
      EXPECT_TRUE(fs::exists(elsewhere + "/" + c.name));
    }
  }
}

}  // namespace
}  // namespace tarnvale
