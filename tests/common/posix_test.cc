#include "common/posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/temp_files.h"

namespace tarnvale {
namespace {

namespace fs = std::filesystem;

TEST(OsErrorTextTest, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device (os error 28)");
}

TEST(PathTest, SplittingAndJoining) {
  struct Case {
    std::string path, parent, prefix, base, ext;
  } cases[] = {
      {"x/y/abc.db", "x/y", "x/y/", "abc.db", ".db"},
      {"abc.db", "", "", "abc.db", ".db"},
      {"/abc", "/", "/", "abc", ""},
      {"a//b//", "a", "a//b//", "", ""},
      {"x/.hidden", "x", "x/", ".hidden", ""},
      {"x/abc.", "x", "x/", "abc.", ""},
      {"x.tar.gz", "", "", "x.tar.gz", ".gz"},
      {"/", "/", "/", "", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent_of(c.path), c.parent);
    EXPECT_EQ(dir_prefix_of(c.path), c.prefix);
    EXPECT_EQ(base_name_of(c.path), c.base);
    EXPECT_EQ(extension_of(c.path), c.ext);
  }
  EXPECT_EQ(join_path("", "f"), "f");
  EXPECT_EQ(join_path("d", "f"), "d/f");
  EXPECT_EQ(join_path("d/", "f"), "d/f");
}

// Only a regular file opens; a pipe (with no writer, which would block a
// plain open for writing) or a device is refused at once, a directory with
// EISDIR as a read of it would give.
TEST(OpenRegularTest, RefusesWhatIsNotARegularFile) {
  test::TempDir tmp;
  const std::string fifo = tmp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  struct Case {
    std::string path;
    int flags;
    int err;
  } cases[] = {
      {fifo, O_RDONLY, kNotRegularFile},
      {fifo, O_WRONLY | O_CREAT, kNotRegularFile},
      {"/dev/zero", O_RDONLY, kNotRegularFile},
      {"/dev/null", O_WRONLY, kNotRegularFile},
      {tmp.path(), O_RDONLY, EISDIR},
      {tmp.file("absent"), O_RDONLY, ENOENT},
      {tmp.file("new"), O_WRONLY | O_CREAT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedFd fd;
    EXPECT_EQ(open_regular(c.path, c.flags, 0666, fd), c.err);
    EXPECT_EQ(fd.get() >= 0, c.err == 0);
    if (fd.get() >= 0) {
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    }
  }
}

TEST(FileIoTest, WriteAllReadAllAndCopy) {
  test::TempDir tmp;
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  {
    ScopedFd out(::open(tmp.file("a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    ASSERT_EQ(write_all(out.get(), big.data(), big.size()), 0);
    EXPECT_EQ(out.close(), 0);
  }
  ScopedFd in(::open(tmp.file("a").c_str(), O_RDONLY | O_CLOEXEC));
  ScopedFd copy(::open(tmp.file("b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_EQ(copy_all(in.get(), copy.get()), 0);
  copy.close();
  ScopedFd back(::open(tmp.file("b").c_str(), O_RDONLY | O_CLOEXEC));
  std::string read;
  ASSERT_EQ(read_all(back.get(), read), 0);
  EXPECT_EQ(read, big);
  // A descriptor open for reading only refuses the write with its errno.
  EXPECT_EQ(write_all(back.get(), "x", 1), EBADF);
}

// The machine's count of runnable threads counts this process's own: two
// spinning threads and the caller make at least three.
TEST(RunnableThreadsTest, CountsThisProcesssRunningThreads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 2; ++i) {
    spinners.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
  }
  EXPECT_TRUE(test::eventually([] {
    const std::optional<uint64_t> n = os_runnable_threads();
    return n.has_value() && *n >= 3;
  }));
  stop = true;
  for (std::thread& t : spinners) t.join();
}

// Whether thread `tid` of this process sleeps (in a blocking call).
bool thread_sleeps(pid_t tid) {
  std::string stat = test::read_all("/proc/self/task/" + std::to_string(tid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

// The exact read carries on after a read that returns part of the bytes and
// after one that a signal interrupts (a handler installed without
// SA_RESTART, as a host program may have one); the data ending first is
// kNoProgress, not success. Here the reader gets 3 of 8 bytes, sleeps in
// its next read, is interrupted, and must read on to the rest.
TEST(ReadExactTest, CarriesOnAfterShortAndInterruptedReads) {
  static std::atomic<int> signals;
  signals = 0;
  struct sigaction on_signal = {}, saved = {};
  on_signal.sa_handler = [](int) { signals.fetch_add(1); };
  sigemptyset(&on_signal.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &on_signal, &saved), 0);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ScopedFd in(ends[0]), out(ends[1]);
  ASSERT_EQ(write_all(out.get(), "abc", 3), 0);
  char buf[8] = {};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  int result = -100;
  std::thread reader([&] {
    tid = ::gettid();
    result = read_exact(in.get(), buf, sizeof buf);
    done = true;
  });
  // Waits (without a time limit of its own: ctest's applies) until the
  // reader sleeps in a read, or has returned.
  auto await_sleeping_reader = [&] {
    while (!done && (tid == 0 || !thread_sleeps(tid))) std::this_thread::yield();
  };
  await_sleeping_reader();
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  while (!done && signals == 0) std::this_thread::yield();
  await_sleeping_reader();
  EXPECT_FALSE(done) << "returned " << result << " after an interrupted read";
  ASSERT_EQ(write_all(out.get(), "defgh", 5), 0);
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::string(buf, sizeof buf), "abcdefgh");
  EXPECT_EQ(signals, 1);
  ASSERT_EQ(::sigaction(SIGUSR1, &saved, nullptr), 0);

  ASSERT_EQ(write_all(out.get(), "xy", 2), 0);
  out.close();
  EXPECT_EQ(read_exact(in.get(), buf, 4), kNoProgress);
  EXPECT_EQ(read_exact(out.get(), buf, 1), EBADF);
}

// The file beside a target replaces it only when renamed; otherwise it goes.
TEST(FileBesideTest, ReplacesOrVanishes) {
  test::TempDir tmp;
  const std::string target = tmp.file("t.db");
  test::write_all(target, "old");
  {
    FileBeside f;
    ASSERT_EQ(FileBeside::create(target, f), 0);
    EXPECT_EQ(fs::path(f.path()).filename().string().rfind(".tmp", 0), 0u);
    EXPECT_EQ(fs::path(f.path()).filename().string().size(), 10u);
    EXPECT_EQ(write_all(f.fd(), "abandoned", 9), 0);
  }
  EXPECT_EQ(test::read_all(target), "old");
  FileBeside f;
  ASSERT_EQ(FileBeside::create(target, f), 0);
  ASSERT_EQ(write_all(f.fd(), "new", 3), 0);
  ASSERT_EQ(f.sync(), 0);
  ASSERT_EQ(f.close(), 0);
  bool renamed = false;
  ASSERT_EQ(f.rename_over_target(renamed), 0);
  EXPECT_TRUE(renamed);
  EXPECT_EQ(test::read_all(target), "new");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The name beside a target is no longer than the target's own name (when
// that has room for ".tmp" and the suffix), so that a target whose path or
// name is as long as the system allows can be replaced.
TEST(FileBesideTest, NameIsNoLongerThanTheTargets) {
  const std::string hex(64, 'c');
  const std::string e_acute = "\xc3\xa9";  // two bytes in UTF-8
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {hex + ".db", "." + hex.substr(0, 56) + ".tmpAbC123"},
      {"brief.toml", ".tmpAbC123"},
      {"t.db", ".tmpAbC123"},
      {"abcdefghijk", ".tmpAbC123"},
      {"abcdefghijkl", ".a.tmpAbC123"},
      {std::string(255, 'x'), "." + std::string(244, 'x') + ".tmpAbC123"},
      // The cut would split the first "é": it backs up to before it.
      {"a" + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute, ".a.tmpAbC123"},
      {"ab" + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute + e_acute,
       ".ab" + e_acute + ".tmpAbC123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(FileBeside::name_for(c.base, "AbC123"), c.want);
  }
}

// The calls behind scratch directories: a lock held through one open file
// is refused to another without waiting, links are not followed, and rmdir
// removes only an empty directory.
TEST(LockedDirectoryTest, LockNoFollowAndRemoveDir) {
  test::TempDir tmp;
  const std::string dir = tmp.file("d");
  ASSERT_EQ(make_dir(dir), 0);
  test::write_all(dir + "/lock", "");
  ASSERT_EQ(::symlink((dir + "/lock").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), tmp.file("dlink").c_str()), 0);

  ScopedFd d, first, second, none;
  EXPECT_NE(open_dir_no_follow(tmp.file("dlink"), none), 0);
  EXPECT_EQ(open_dir_no_follow(dir + "/lock", none), ENOTDIR);
  ASSERT_EQ(open_dir_no_follow(dir, d), 0);
  EXPECT_EQ(open_at_no_follow(d.get(), "link", O_RDWR, 0, none), ELOOP);
  struct stat st;
  ASSERT_EQ(link_status_at(d.get(), "link", st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(open_at_no_follow(d.get(), "lock", O_RDWR, 0, first), 0);
  ASSERT_EQ(open_at_no_follow(d.get(), "lock", O_RDWR, 0, second), 0);
  EXPECT_EQ(try_lock_exclusive(first.get()), 0);
  EXPECT_EQ(try_lock_exclusive(second.get()), EWOULDBLOCK);
  first.close();
  EXPECT_EQ(try_lock_exclusive(second.get()), 0);

  EXPECT_EQ(remove_dir(dir), ENOTEMPTY);
  ASSERT_EQ(remove_file(dir + "/lock"), 0);
  ASSERT_EQ(remove_file(dir + "/link"), 0);
  EXPECT_EQ(remove_dir(dir), 0);
  EXPECT_EQ(remove_dir(dir), ENOENT);
}

}  // namespace
}  // namespace tarnvale
