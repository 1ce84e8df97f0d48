#include "database/vec_db_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/panic.h"
#include "common/posix.h"
#include "database/db_error.h"
#include "database/metadata_index.h"
#include "database/sha256.h"
#include "database/vec_table_manager.h"
#include "index_algorithm/batch_test_hook.h"
#include "index_algorithm/worker_count.h"
#include "support/eventually.h"
#include "test_util.h"

namespace tarnvale {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr float kInf = std::numeric_limits<float>::infinity();
const std::string kNoFile = "No such file or directory (os error 2)";

// Periods long enough that only final saves write during a test.
VecDBManager::SavePeriods quiet() { return {std::chrono::hours(1), std::chrono::hours(1)}; }

std::unique_ptr<VecDBManager> open_db(const std::string& dir,
                                      VecDBManager::SavePeriods periods = quiet()) {
  return VecDBManager::create_with_periods(dir, periods);
}

using test::eventually;
using test::expect_db_error;

std::vector<float> row_vec(uint64_t i, uint64_t dim) {
  std::vector<float> v(dim);
  for (uint64_t j = 0; j < dim; ++j) v[j] = static_cast<float>(i * 7 + j) * 0.5f - 2.0f;
  return v;
}

MetadataMap meta_id(uint64_t i) { return {{"id", std::to_string(i)}}; }

using test::read_all;
using test::write_all;

// Identity of a file's content as last written: inode and modification time
// change with every save (saves replace the file).
struct FileStamp {
  ino_t ino;
  int64_t mtime_ns;
  std::string bytes;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          read_all(path)};
}

// Records, in order, which entries of a directory were written: a file
// renamed into place or closed after writing.
class DirWatch {
 public:
  explicit DirWatch(const std::string& dir, uint32_t also = 0)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | also), 0);
  }
  ~DirWatch() { ::close(fd_); }

  // Names of the events so far, restricted to `names`.
  std::vector<std::string> take(const std::set<std::string>& names) {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && names.count(ev->name)) out.push_back(ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

 private:
  int fd_;
};

class VecDBManagerTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"vecdb"};

  std::string table_file(const std::string& key) const {
    return VecTableManager::file_path_of(dir_, key);
  }
  std::string file_name(const std::string& key) const { return sha256_hex(key) + ".db"; }

  // A table `key` of dimension `dim` with `rows` rows, saved and closed.
  void make_saved_table(const std::string& key, uint64_t dim, uint64_t rows) {
    auto db = open_db(dir_);
    db->create_table_if_not_exists(key, dim, DistanceAlgorithm::L2Sqr);
    for (uint64_t i = 0; i < rows; ++i) db->add(key, row_vec(i, dim), meta_id(i));
  }

  std::string dir_ = tmp_.path();
};

TEST(Sha256Test, KnownDigestsAndFilePath) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string h = sha256_hex("abc");
  EXPECT_EQ(VecTableManager::file_path_of("d", "abc"), "d/" + h + ".db");
  EXPECT_EQ(VecTableManager::file_path_of("d/", "abc"), "d/" + h + ".db");
  EXPECT_EQ(VecTableManager::file_path_of("", "abc"), h + ".db");
}

// --- Opening and closing ----------------------------------------------------

TEST_F(VecDBManagerTest, OpenCreatesDirectoryWithParentsAndWritesBriefSoon) {
  std::string deep = dir_ + "/a/b/c";
  auto db = open_db(deep, {milliseconds(10), std::chrono::hours(1)});
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(fs::exists(deep + "/db.lock"));
  EXPECT_TRUE(db->get_all_keys().empty());
  EXPECT_TRUE(db->get_cached_tables().empty());
  EXPECT_FALSE(db->get_table_info("x").has_value());
  // Written by the saver after its first period, since the open marked it.
  ASSERT_TRUE(eventually([&] { return fs::exists(deep + "/brief.toml"); }));
  EXPECT_EQ(read_all(deep + "/brief.toml"), "[tables]\n");
}

TEST_F(VecDBManagerTest, EmptyDirIsTheWorkingDirectory) {
  {
    struct Cwd {
      fs::path old = fs::current_path();
      explicit Cwd(const fs::path& to) { fs::current_path(to); }
      ~Cwd() { fs::current_path(old); }
    } cwd(dir_);
    auto db = open_db("");
    EXPECT_TRUE(db->create_table_if_not_exists("t", 2, DistanceAlgorithm::Cosine));
    db->add("t", {1, 2}, {});
  }
  EXPECT_TRUE(fs::exists(dir_ + "/db.lock"));
  EXPECT_TRUE(fs::exists(dir_ + "/brief.toml"));
  EXPECT_TRUE(fs::exists(dir_ + "/" + file_name("t")));
}

TEST_F(VecDBManagerTest, SecondOpenInThisProcessFailsAtOnce) {
  auto db = open_db(dir_);
  // Another spelling of the same directory is the same lock file.
  for (const std::string& other : {dir_, dir_ + "/", dir_ + "/."}) {
    expect_db_error([&] { open_db(other); }, "The database is already open in this process");
  }
  db.reset();
  EXPECT_NO_THROW(open_db(dir_));
}

TEST_F(VecDBManagerTest, UnparsableBriefFailsAndIsLeftAlone) {
  write_all(dir_ + "/brief.toml", "[tables.t]\ndim = 3\n");
  try {
    open_db(dir_);
    ADD_FAILURE() << "opened";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.message()).find("len"), std::string::npos) << e.message();
  }
  EXPECT_EQ(read_all(dir_ + "/brief.toml"), "[tables.t]\ndim = 3\n");
  // The failed open released the lock.
  write_all(dir_ + "/brief.toml", "[tables]\n");
  EXPECT_NO_THROW(open_db(dir_));
}

TEST_F(VecDBManagerTest, NamesWithSlashesAndDotsGetPlainFilesInDir) {
  const std::vector<std::string> names = {"a/b", "../x", "..", "", "/etc/passwd"};
  {
    auto db = open_db(dir_);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(db->create_table_if_not_exists(names[i], 2, DistanceAlgorithm::L2Sqr));
      db->add(names[i], {float(i), 1}, meta_id(i));
    }
  }
  std::set<std::string> want = {"brief.toml", "db.lock"};
  for (const auto& n : names) want.insert(file_name(n));
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    got.insert(e.path().filename().string());
  }
  EXPECT_EQ(got, want);
  auto db = open_db(dir_);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(db->get_row_by_id(names[i], 0).first, (std::vector<float>{float(i), 1}));
  }
}

TEST_F(VecDBManagerTest, ClosingWritesBriefThenChangedTablesInNameOrderThenUnlocks) {
  make_saved_table("read-only", 2, 3);
  auto db = open_db(dir_);
  for (const char* key : {"b", "a", "c"}) {
    db->create_table_if_not_exists(key, 2, DistanceAlgorithm::Cosine);
    db->add(key, {1, 2}, {});
  }
  db->search("read-only", std::vector<float>{1, 1}, 2, std::nullopt, std::nullopt);
  DirWatch watch(dir_);
  db.reset();
  std::vector<std::string> events = watch.take({"brief.toml", file_name("a"), file_name("b"),
                                                file_name("c"), file_name("read-only"),
                                                "db.lock"});
  // db.lock is closed (IN_CLOSE_WRITE, since it is open for writing) last.
  EXPECT_EQ(events, (std::vector<std::string>{"brief.toml", file_name("a"), file_name("b"),
                                              file_name("c"), "db.lock"}));
  EXPECT_TRUE(fs::exists(dir_ + "/db.lock"));
}

// --- Loading, eviction, untouched files --------------------------------------

TEST_F(VecDBManagerTest, OnlyReadTablesKeepTheirFileUntouched) {
  make_saved_table("t", 3, 20);
  make_saved_table("u", 3, 5);
  FileStamp before = stamp(table_file("t"));
  {
    // Short periods: an unmarked table must not be written by its saver either.
    auto db = open_db(dir_, {milliseconds(5), milliseconds(5)});
    std::vector<float> q = row_vec(3, 3);
    q[0] += 0.1f;  // off the rows' line: no two rows at the same distance
    EXPECT_EQ(db->search("t", q, 5, std::nullopt, std::nullopt).size(), 5u);
    EXPECT_EQ(db->get_row_by_id("t", 19).second, meta_id(19));
    EXPECT_EQ(db->join_search({"t", "u"}, q, 4, 20, std::nullopt).size(), 4u);
    db->add("u", row_vec(5, 3), meta_id(5));  // another table's change
    // Once u's saver has written that change, t's saver, started earlier
    // (t was loaded first) with the same period, has had as many chances to
    // write t.
    ASSERT_TRUE(eventually([&] { return MetadataIndex::load(table_file("u")).len() == 6; }));
    db->remove_cached_table("t");
    db->search("t", q, 1, std::nullopt, std::nullopt);  // loaded again
    EXPECT_FALSE(db->create_table_if_not_exists("t", 3, DistanceAlgorithm::L2Sqr));
  }
  EXPECT_EQ(stamp(table_file("t")), before);
}

TEST_F(VecDBManagerTest, EvictionWritesAChangedTableOnceBeforeReturning) {
  auto db = open_db(dir_);
  db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
  db->add("t", {1, 2}, meta_id(0));
  const std::set<std::string> t_file = {file_name("t")};
  DirWatch watch(dir_);
  EXPECT_TRUE(db->remove_cached_table("t"));
  EXPECT_EQ(watch.take(t_file).size(), 1u);
  EXPECT_TRUE(db->get_cached_tables().empty());
  EXPECT_EQ(MetadataIndex::load(table_file("t")).len(), 1u);

  // Reloaded, unchanged: evicting again writes nothing; so does closing.
  EXPECT_EQ(db->get_row_by_id("t", 0).second, meta_id(0));
  EXPECT_EQ(db->get_cached_tables(), std::vector<std::string>{"t"});
  EXPECT_TRUE(db->remove_cached_table("t"));
  EXPECT_FALSE(db->remove_cached_table("t"));
  EXPECT_FALSE(db->remove_cached_table("not a table"));
  db->search("t", std::vector<float>{0, 0}, 1, std::nullopt, std::nullopt);
  db.reset();
  EXPECT_TRUE(watch.take(t_file).empty());
}

TEST_F(VecDBManagerTest, EvictionWaitsForAReferenceHeldElsewhere) {
  // A table released last by a search in another thread is saved there;
  // the eviction returns only after that final save.
  auto db = open_db(dir_);
  db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
  for (int i = 0; i < 200; ++i) db->add("t", row_vec(i, 2), meta_id(i));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) db->search("t", std::vector<float>{0, 0}, 3, std::nullopt, std::nullopt);
  });
  for (int i = 0; i < 20; ++i) {
    db->add("t", row_vec(200 + i, 2), meta_id(200 + i));
    db->remove_cached_table("t");
    EXPECT_EQ(MetadataIndex::load(table_file("t")).len(), 201u + i);
  }
  stop = true;
  reader.join();
}

TEST_F(VecDBManagerTest, ListedTableWithoutFileFailsEveryUse) {
  write_all(dir_ + "/brief.toml", "[tables.ghost]\ndim = 3\nlen = 4\ndist = \"Cosine\"\n");
  auto db = open_db(dir_);
  std::vector<float> q = {1, 2, 3};
  for (int round = 0; round < 2; ++round) {
    expect_db_error([&] { db->search("ghost", q, 1, std::nullopt, std::nullopt); }, kNoFile);
    expect_db_error([&] { db->get_row_by_id("ghost", 0); }, kNoFile);
    expect_db_error([&] { db->add("ghost", q, {}); }, kNoFile);
    expect_db_error([&] { db->join_search({"ghost"}, q, 1, std::nullopt, std::nullopt); },
                    kNoFile);
    expect_db_error([&] { db->create_table_if_not_exists("ghost", 3, DistanceAlgorithm::Cosine); },
                    kNoFile);
  }
  EXPECT_EQ(db->get_all_keys(), std::vector<std::string>{"ghost"});
  EXPECT_TRUE(db->get_cached_tables().empty());
  EXPECT_EQ(db->get_table_info("ghost"), (VecTableBrief{3, 4, DistanceAlgorithm::Cosine}));

  expect_db_error([&] { db->delete_table("ghost"); }, kNoFile);
  EXPECT_TRUE(db->get_all_keys().empty());
  EXPECT_FALSE(db->delete_table("ghost"));
}

TEST_F(VecDBManagerTest, FileThatDisagreesWithTheBriefIsRefused) {
  make_saved_table("t", 3, 2);  // L2Sqr, dim 3
  struct Case {
    const char* brief;
    const char* message;
  } cases[] = {
      {"[tables.t]\ndim = 4\nlen = 2\ndist = \"L2Sqr\"\n",
       "Table t does not match its file: the brief has dim 4 and dist L2Sqr, the file has dim 3 "
       "and dist L2Sqr"},
      {"[tables.t]\ndim = 3\nlen = 2\ndist = \"Cosine\"\n",
       "Table t does not match its file: the brief has dim 3 and dist Cosine, the file has dim 3 "
       "and dist L2Sqr"},
  };
  for (const Case& c : cases) {
    write_all(dir_ + "/brief.toml", c.brief);
    auto db = open_db(dir_);
    expect_db_error([&] { db->get_row_by_id("t", 0); }, c.message);
    EXPECT_TRUE(db->get_cached_tables().empty());
  }
}

TEST_F(VecDBManagerTest, FailedFinalSaveIsFatalAndTheManagerStaysUsable) {
  // A directory in place of the table file makes every save of it fail.
  auto db = open_db(dir_);
  db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
  db->create_table_if_not_exists("u", 2, DistanceAlgorithm::L2Sqr);
  fs::create_directory(table_file("t"));
  db->add("t", {3, 4}, meta_id(7));
  testing::internal::CaptureStderr();
  EXPECT_THROW(db->remove_cached_table("t"), Panic);
  testing::internal::GetCapturedStderr();
  // The failed final save kept the table, rows and mark: once the obstacle
  // is gone, the next eviction writes it.
  EXPECT_EQ(db->get_cached_tables(), (std::vector<std::string>{"t", "u"}));
  fs::remove(table_file("t"));
  EXPECT_TRUE(db->remove_cached_table("t"));
  EXPECT_EQ(db->get_cached_tables(), std::vector<std::string>{"u"});
  EXPECT_EQ(MetadataIndex::load(table_file("t")).get_row_by_id(0).second, meta_id(7));
  db->add("u", {1, 2}, meta_id(0));
  EXPECT_EQ(db->get_row_by_id("u", 0).second, meta_id(0));

  // Closing runs every step although a final save fails, then reports it.
  db->create_table_if_not_exists("s", 2, DistanceAlgorithm::L2Sqr);  // evicted before u
  fs::create_directory(table_file("s"));
  EXPECT_THROW(db->close(), Panic);
  EXPECT_EQ(MetadataIndex::load(table_file("u")).len(), 1u);  // saved after the failure
  EXPECT_NO_THROW(open_db(dir_));                               // the lock was released
  db.reset();
}

// --- Administration ----------------------------------------------------------

TEST_F(VecDBManagerTest, CreateListDescribe) {
  auto db = open_db(dir_);
  EXPECT_TRUE(db->create_table_if_not_exists("docs", 3, DistanceAlgorithm::L2Sqr));
  EXPECT_EQ(db->get_all_keys(), std::vector<std::string>{"docs"});
  EXPECT_EQ(db->get_cached_tables(), std::vector<std::string>{"docs"});
  EXPECT_EQ(db->get_table_info("docs"), (VecTableBrief{3, 0, DistanceAlgorithm::L2Sqr}));
  // An existing table keeps its own dim and dist.
  EXPECT_FALSE(db->create_table_if_not_exists("docs", 5, DistanceAlgorithm::Cosine));
  EXPECT_EQ(db->get_table_info("docs"), (VecTableBrief{3, 0, DistanceAlgorithm::L2Sqr}));
  EXPECT_TRUE(db->create_table_if_not_exists("Zeta", 1, DistanceAlgorithm::Cosine));
  EXPECT_EQ(db->get_all_keys(), (std::vector<std::string>{"Zeta", "docs"}));

  expect_db_error([&] { db->create_table_if_not_exists("zero", 0, DistanceAlgorithm::Cosine); },
                  "Dimension must be greater than 0");
  EXPECT_EQ(db->get_all_keys(), (std::vector<std::string>{"Zeta", "docs"}));
  EXPECT_FALSE(db->get_table_info("zero").has_value());
  // Only a new table is refused a dimension of 0: an existing one keeps its own.
  EXPECT_FALSE(db->create_table_if_not_exists("docs", 0, DistanceAlgorithm::Cosine));
  EXPECT_EQ(db->get_table_info("docs"), (VecTableBrief{3, 0, DistanceAlgorithm::L2Sqr}));

  // A new table's file appears when it leaves the cache (creation marked it).
  EXPECT_FALSE(fs::exists(table_file("Zeta")));
  db->remove_cached_table("Zeta");
  EXPECT_EQ(MetadataIndex::load(table_file("Zeta")).len(), 0u);
  EXPECT_EQ(db->get_cached_tables(), std::vector<std::string>{"docs"});
  db.reset();
  EXPECT_EQ(read_all(dir_ + "/brief.toml"),
            "[tables.Zeta]\ndim = 1\nlen = 0\ndist = \"Cosine\"\n\n"
            "[tables.docs]\ndim = 3\nlen = 0\ndist = \"L2Sqr\"\n");
}

TEST_F(VecDBManagerTest, DimensionAboveTheBriefsLimitIsRefusedAndLaterTablesAreSaved) {
  constexpr uint64_t kMax = kMaxBriefInteger;
  {
    auto db = open_db(dir_);
    for (uint64_t dim : {kMax + 1, UINT64_MAX}) {
      try {
        db->create_table_if_not_exists("huge", dim, DistanceAlgorithm::Cosine);
        ADD_FAILURE() << "dimension " << dim << " accepted";
      } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(e.message(), "Dimension must be at most 9223372036854775807");
      }
    }
    EXPECT_TRUE(db->get_all_keys().empty());
    EXPECT_TRUE(db->create_table_if_not_exists("largest", kMax, DistanceAlgorithm::Cosine));
    EXPECT_TRUE(db->create_table_if_not_exists("later", 2, DistanceAlgorithm::L2Sqr));
  }
  auto db = open_db(dir_);
  EXPECT_EQ(db->get_all_keys(), (std::vector<std::string>{"largest", "later"}));
  EXPECT_EQ(db->get_table_info("largest"), (VecTableBrief{kMax, 0, DistanceAlgorithm::Cosine}));
  EXPECT_EQ(MetadataIndex::load(table_file("later")).dim(), 2u);
}

TEST_F(VecDBManagerTest, DeleteTable) {
  auto db = open_db(dir_);
  EXPECT_FALSE(db->delete_table("none"));
  db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
  db->add("t", {1, 2}, {});  // unsaved change: written, then removed
  DirWatch watch(dir_);
  EXPECT_TRUE(db->delete_table("t"));
  EXPECT_EQ(watch.take({file_name("t")}).size(), 1u);
  EXPECT_FALSE(fs::exists(table_file("t")));
  EXPECT_TRUE(db->get_all_keys().empty());
  EXPECT_TRUE(db->get_cached_tables().empty());
  expect_db_error([&] { db->search("t", std::vector<float>{1, 2}, 1, std::nullopt, std::nullopt); },
                  "Table t not found");
  // The name can be used afresh.
  EXPECT_TRUE(db->create_table_if_not_exists("t", 4, DistanceAlgorithm::Cosine));
  EXPECT_EQ(db->get_table_info("t"), (VecTableBrief{4, 0, DistanceAlgorithm::Cosine}));
  EXPECT_TRUE(db->delete_table("t"));  // never saved: the file is not there
  db.reset();
  EXPECT_EQ(read_all(dir_ + "/brief.toml"), "[tables]\n");
}

// A kill between the two steps of a deletion must not leave the table listed
// without its file: brief.toml is replaced before the file goes.
TEST_F(VecDBManagerTest, DeletionWritesTheBriefBeforeRemovingTheFile) {
  make_saved_table("t", 2, 3);
  make_saved_table("u", 2, 1);
  auto db = open_db(dir_);
  DirWatch watch(dir_, IN_DELETE);
  EXPECT_TRUE(db->delete_table("t"));
  EXPECT_EQ(watch.take({"brief.toml", file_name("t")}),
            (std::vector<std::string>{"brief.toml", file_name("t")}));
  EXPECT_EQ(read_all(dir_ + "/brief.toml"), "[tables.u]\ndim = 2\nlen = 1\ndist = \"L2Sqr\"\n");
  // A table that never had a file costs no write of the brief.
  db->create_table_if_not_exists("v", 2, DistanceAlgorithm::L2Sqr);
  db->remove_cached_table("v");
  fs::remove(table_file("v"));
  expect_db_error([&] { db->delete_table("v"); }, kNoFile);
  EXPECT_TRUE(watch.take({"brief.toml"}).empty());
}

// After a kill the brief's len can disagree with the rows the file holds;
// loading takes the file's count and marks the brief.
TEST_F(VecDBManagerTest, LoadingCorrectsTheBriefsLen) {
  make_saved_table("t", 2, 3);
  for (uint64_t stale : {0u, 1u, 7u}) {
    SCOPED_TRACE(stale);
    write_all(dir_ + "/brief.toml", "[tables.t]\ndim = 2\nlen = " + std::to_string(stale) +
                                        "\ndist = \"L2Sqr\"\n");
    auto db = open_db(dir_);
    EXPECT_EQ(db->get_table_info("t")->len, stale);  // not loaded yet
    db->get_row_by_id("t", 2);
    EXPECT_EQ(db->get_table_info("t")->len, 3u);
    db->add("t", {5, 6}, meta_id(3));
    EXPECT_EQ(db->get_table_info("t")->len, 4u);
    db.reset();
    EXPECT_EQ(read_all(dir_ + "/brief.toml"), "[tables.t]\ndim = 2\nlen = 4\ndist = \"L2Sqr\"\n");
    auto again = open_db(dir_);
    EXPECT_EQ(again->get_row_by_id("t", 3).second, meta_id(3));
    again->delete_table("t");
    again.reset();
    make_saved_table("t", 2, 3);
  }
}

// What killed savers leave behind goes at the next open: files beside the
// targets in the database directory (this version's names and older ones),
// and scratch directories whose lock nobody holds. Anything else stays,
// older versions' scratch directories included (nothing proves them
// abandoned).
TEST_F(VecDBManagerTest, OpeningRemovesStaleTemporaries) {
  test::TempDir scratch("scratch_");
  const std::string scratch_root = scratch.path();
  const char* old = std::getenv("TMPDIR");
  const std::string old_tmpdir = old ? old : "";
  ::setenv("TMPDIR", scratch_root.c_str(), 1);

  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string me = std::to_string(::getpid());
  const std::string hex = file_name("t").substr(0, 64);
  const std::set<std::string> stale_files = {
      "." + hex + ".db.tmpAb3xZ9", ".brief.toml.tmp000000",
      FileBeside::name_for(hex + ".db", "Ab3xZ9"), FileBeside::name_for("brief.toml", "0a0B0c")};
  const std::set<std::string> kept_files = {
      "." + hex + ".db.tmpAb3xZ", "." + hex.substr(1) + "A.db.tmpAb3xZ9", ".brief.toml.tmp00000!",
      ".other.tmpAb3xZ9", "notes.txt", "." + hex.substr(0, 55) + ".tmpAb3xZ9",
      "." + hex.substr(0, 55) + "G.tmpAb3xZ9", ".tmpAb3xZ", ".tmpAb3xZ-9", "." + hex + ".tmpAb3xZ9"};
  for (const auto& n : stale_files) write_all(dir_ + "/" + n, "x");
  for (const auto& n : kept_files) write_all(dir_ + "/" + n, "x");
  // A directory named like a stale file is no file written beside a target.
  fs::create_directory(dir_ + "/.tmpdirect");
  const std::set<std::string> stale_dirs = {".tmpAbCdEf-tarnvale"};
  const std::set<std::string> kept_dirs = {".tmpAbCdEf-" + std::to_string(gone), ".tmpAbCdEf-" + me,
                                           ".tmpAbCdEf-1", ".tmpAbCdEf", ".tmpAbCdE-tarnvale"};
  for (const auto& n : stale_dirs) {
    fs::create_directories(scratch_root + "/" + n + "/sub");
    write_all(scratch_root + "/" + n + "/lock", "");
  }
  for (const auto& n : kept_dirs) {
    fs::create_directory(scratch_root + "/" + n);
    write_all(scratch_root + "/" + n + "/lock", "");
  }

  auto db = open_db(dir_);
  std::set<std::string> in_dir, in_scratch;
  for (const auto& e : fs::directory_iterator(dir_)) in_dir.insert(e.path().filename());
  for (const auto& e : fs::directory_iterator(scratch_root)) in_scratch.insert(e.path().filename());
  std::set<std::string> want_dir = kept_files;
  want_dir.insert("db.lock");
  want_dir.insert(".tmpdirect");
  EXPECT_EQ(in_dir, want_dir);
  EXPECT_EQ(in_scratch, kept_dirs);
  db.reset();
  if (old) ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// A forked child must not use the parent's database nor keep its lock: every
// call is refused, and the child holds no descriptor of db.lock.
TEST_F(VecDBManagerTest, ForkedChildCannotUseTheDatabaseNorHoldItsLock) {
  auto db = open_db(dir_);
  db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
  db->add("t", {1, 2}, meta_id(0));
  pid_t child = ::fork();
  if (child == 0) {
    int status = 0;
    const std::string want = "This VecDB was opened by another process: a forked child cannot use it";
    const std::vector<std::function<void()>> calls = {
        [&] { db->get_all_keys(); },
        [&] { db->add("t", {1, 2}, {}); },
        [&] { db->delete_table("t"); },
        [&] { db->remove_cached_table("t"); },
        [&] { db->join_search({"t"}, std::vector<float>{1, 2}, 1, std::nullopt, std::nullopt); }};
    for (const auto& call : calls) {
      try {
        call();
        status |= 1;
      } catch (const DbError& e) {
        if (e.message() != want) status |= 2;
      }
    }
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).filename() == "db.lock") status |= 4;
    }
    db.reset();  // neither saves nor unlocks
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(table_file("t")));  // the child saved nothing
  ScopedFd lock(::open((dir_ + "/db.lock").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);  // the parent still holds it
  EXPECT_EQ(db->get_row_by_id("t", 0).second, meta_id(0));
}

// Anything but a regular file where the database expects one is refused at
// once, without waiting for a writer.
TEST_F(VecDBManagerTest, PipesAndDevicesAreRefused) {
  make_saved_table("t", 2, 1);
  struct Case {
    std::string entry;
    bool at_open;
  } cases[] = {{"brief.toml", true}, {"db.lock", true}, {file_name("t"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string path = dir_ + "/" + c.entry;
    const std::string saved = read_all(path);
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    const std::string message = path + " is not a regular file";
    if (c.at_open) {
      expect_db_error([&] { open_db(dir_); }, message);
    } else {
      auto db = open_db(dir_);
      expect_db_error([&] { db->get_row_by_id("t", 0); }, message);
      expect_db_error([&] { MetadataIndex::load(path); }, message);
    }
    fs::remove(path);
    write_all(path, saved);
  }
  fs::remove(table_file("t"));
  fs::create_symlink("/dev/zero", table_file("t"));
  auto db = open_db(dir_);
  expect_db_error([&] { db->get_row_by_id("t", 0); }, table_file("t") + " is not a regular file");
}

// --- Row operations -----------------------------------------------------------

std::atomic<int> g_batch_tasks_left{0};

void fail_when_no_tasks_left(BatchStep, size_t) {
  if (g_batch_tasks_left.fetch_sub(1) == 0) throw std::bad_alloc();
}

// A batch that fails part-way (memory exhausted in a parallel chunk) keeps
// its complete chunks only; the brief's len, raised before the insertion,
// must come back down to the rows actually there, in memory and on disk.
TEST_F(VecDBManagerTest, FailedBatchLeavesTheBriefLenAtTheRowsAdded) {
  if (default_worker_count() < 3) GTEST_SKIP() << "batches go one row at a time here";
  auto db = open_db(dir_);
  db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
  // Rows first..last-1 of dimension 2, each named by its id.
  auto rows = [](uint64_t first, uint64_t last) {
    std::pair<std::vector<std::vector<float>>, std::vector<MetadataMap>> out;
    for (uint64_t i = first; i < last; ++i) {
      out.first.push_back(row_vec(i, 2));
      out.second.push_back(meta_id(i));
    }
    return out;
  };
  auto [old_vecs, old_metas] = rows(0, 1000);
  db->batch_add("t", RowMatrix::copy_of(old_vecs), old_metas);
  auto [vecs, metas] = rows(1000, 1100);
  g_batch_tasks_left = 40;  // a few chunks pass, then one fails
  set_batch_test_hook(fail_when_no_tasks_left);
  EXPECT_THROW(db->batch_add("t", RowMatrix::copy_of(vecs), metas), std::bad_alloc);
  set_batch_test_hook(nullptr);

  const uint64_t len = db->get_table_info("t")->len;
  EXPECT_GE(len, 1000u);
  EXPECT_LT(len, 1100u);
  EXPECT_EQ(db->get_row_by_id("t", len - 1).second, meta_id(len - 1));
  expect_db_error([&] { db->get_row_by_id("t", len); }, "Index out of range");
  db->close();
  db = open_db(dir_);
  EXPECT_EQ(db->get_table_info("t")->len, len);
  EXPECT_EQ(db->get_row_by_id("t", len - 1).second, meta_id(len - 1));
}

TEST_F(VecDBManagerTest, RowOperationErrorsChangeNothing) {
  auto db = open_db(dir_);
  db->create_table_if_not_exists("t", 3, DistanceAlgorithm::L2Sqr);
  db->add("t", {1, 2, 3}, meta_id(0));
  using Vecs = std::vector<std::vector<float>>;
  using Metas = std::vector<MetadataMap>;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"add, short vector",
       [&] {
         db->add("t", {1, 2}, {});
       },
       "Dimension mismatch for table t (3 != 2)"},
      {"add, unknown table, any length", [&] { db->add("u", {1}, {}); }, "Table u not found"},
      {"batch_add, third vector wrong",
       [&] {
         db->batch_add("t", RowMatrix::copy_of(Vecs{{1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10}, {1}}),
                       Metas(4));
       },
       "Dimension mismatch for table t (3 != 4)"},
      {"batch_add, unknown table",
       [&] { db->batch_add("u", RowMatrix::copy_of(Vecs{{1}}), Metas(1)); }, "Table u not found"},
      {"batch_add, lengths differ (known table)",
       [&] {
         db->batch_add("t", RowMatrix::copy_of(Vecs{{1, 2, 3}}), Metas(2));
       },
       "Length mismatch for vec_list and metadata_list"},
      {"batch_add, lengths differ (unknown table)",
       [&] { db->batch_add("u", RowMatrix::copy_of(Vecs{{1}}), {}); },
       "Length mismatch for vec_list and metadata_list"},
      {"get_row_by_id, row count", [&] { db->get_row_by_id("t", 1); }, "Index out of range"},
      {"get_row_by_id, unknown table", [&] { db->get_row_by_id("u", 0); }, "Table u not found"},
      {"search, unknown table",
       [&] { db->search("u", std::vector<float>{1}, 1, std::nullopt, std::nullopt); },
       "Table u not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_db_error(c.call, c.message);
    EXPECT_EQ(db->get_table_info("t")->len, 1u);
    EXPECT_EQ(db->get_all_keys(), std::vector<std::string>{"t"});
  }
  expect_db_error([&] { db->get_row_by_id("t", 1); }, "Index out of range");
}

TEST_F(VecDBManagerTest, RowsGetConsecutiveIdsAndLenFollowsThem) {
  {
    auto db = open_db(dir_);
    db->create_table_if_not_exists("t", 3, DistanceAlgorithm::Cosine);
    db->add("t", row_vec(0, 3), meta_id(0));
    std::vector<std::vector<float>> vecs;
    std::vector<MetadataMap> metas;
    for (uint64_t i = 1; i < 6; ++i) {
      vecs.push_back(row_vec(i, 3));
      metas.push_back(meta_id(i));
    }
    db->batch_add("t", RowMatrix::copy_of(vecs), metas);
    db->add("t", row_vec(6, 3), meta_id(6));
    EXPECT_EQ(db->get_table_info("t")->len, 7u);
    for (uint64_t i = 0; i < 7; ++i) {
      auto [vec, meta] = db->get_row_by_id("t", i);
      EXPECT_EQ(vec, row_vec(i, 3));
      EXPECT_EQ(meta, meta_id(i));
    }
    expect_db_error([&] { db->get_row_by_id("t", 7); }, "Index out of range");
    // An uncached table is loaded by its first use and stays cached, also
    // when that use fails.
    db->remove_cached_table("t");
    expect_db_error([&] { db->get_row_by_id("t", 99); }, "Index out of range");
    EXPECT_EQ(db->get_cached_tables(), std::vector<std::string>{"t"});
  }
  auto db = open_db(dir_);
  EXPECT_EQ(db->get_table_info("t")->len, 7u);
  EXPECT_EQ(db->get_row_by_id("t", 6).first, row_vec(6, 3));
}

TEST_F(VecDBManagerTest, EmptyBatchLoadsTheTableAndMarksBoth) {
  make_saved_table("t", 2, 3);
  FileStamp table_before = stamp(table_file("t"));
  auto db = open_db(dir_);
  db.reset();  // only the open's mark: the brief is rewritten, the table not
  EXPECT_EQ(stamp(table_file("t")), table_before);
  db = open_db(dir_);
  DirWatch watch(dir_);
  db->batch_add("t", {}, {});
  EXPECT_EQ(db->get_cached_tables(), std::vector<std::string>{"t"});
  EXPECT_EQ(db->get_table_info("t")->len, 3u);
  db.reset();
  EXPECT_EQ(watch.take({"brief.toml", file_name("t")}),
            (std::vector<std::string>{"brief.toml", file_name("t")}));
  EXPECT_EQ(MetadataIndex::load(table_file("t")).len(), 3u);
}

TEST_F(VecDBManagerTest, RaisedLenIsMarkedBeforeTheInsertion) {
  // A batch below the parallel threshold is inserted one row at a time on
  // the calling thread, which takes far longer than the brief's period of
  // 1 ms: the brief's saver must write the raised len while it runs.
  const std::string brief = dir_ + "/brief.toml";
  auto db = open_db(dir_, {milliseconds(1), std::chrono::hours(1)});
  db->create_table_if_not_exists("t", 128, DistanceAlgorithm::L2Sqr);
  auto brief_has = [&](const std::string& text) {
    return read_all(brief).find(text) != std::string::npos;
  };
  // Only a brief written after the batch began can hold "len = 999".
  ASSERT_TRUE(eventually([&] { return brief_has("len = 0"); }));

  std::vector<std::vector<float>> rows;
  std::vector<MetadataMap> metas;
  for (uint64_t i = 0; i < 999; ++i) {
    rows.push_back(row_vec(i, 128));
    metas.push_back(meta_id(i));
  }
  std::atomic<bool> in_call{true};
  std::atomic<bool> seen_in_call{false};
  std::thread watcher([&] {
    while (in_call && !seen_in_call) {
      if (brief_has("len = 999") && in_call) seen_in_call = true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  db->batch_add("t", RowMatrix::copy_of(rows), std::move(metas));
  in_call = false;
  watcher.join();
  EXPECT_TRUE(seen_in_call);
}

TEST_F(VecDBManagerTest, SearchEdgeCases) {
  auto db = open_db(dir_);
  db->create_table_if_not_exists("empty", 2, DistanceAlgorithm::L2Sqr);
  db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
  for (uint64_t i = 0; i < 10; ++i) db->add("t", {float(i), 0}, meta_id(i));
  std::vector<float> q = {0.1f, 0};
  EXPECT_TRUE(db->search("empty", q, 5, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(db->search("t", q, 0, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(db->search("t", q, 5, std::nullopt, 0.001f).empty());
  auto hits = db->search("t", q, 3, std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(hits[i].first, meta_id(i));
  const float x = 0.1f;
  EXPECT_EQ(hits[0].second, x * x);  // |q|^2 + 0 - 0
  // Another length is searched as it is.
  EXPECT_NO_THROW(db->search("t", std::vector<float>{1, 0, 5}, 3, std::nullopt, std::nullopt));
}

// --- Joint search --------------------------------------------------------------

class JoinSearchTest : public VecDBManagerTest {
 protected:
  void SetUp() override {
    VecDBManagerTest::SetUp();
    db_ = open_db(dir_);
    // "A" and "b": rows on a line at x = i + offset; "c" has dimension 3.
    for (auto [key, offset] : {std::pair{"A", 0.25f}, std::pair{"b", 0.0f}}) {
      db_->create_table_if_not_exists(key, 2, DistanceAlgorithm::L2Sqr);
      for (uint64_t i = 0; i < 8; ++i) db_->add(key, {float(i) + offset, 0}, meta_id(i));
    }
    db_->create_table_if_not_exists("c", 3, DistanceAlgorithm::L2Sqr);
    db_->add("c", {0, 0, 0}, meta_id(0));
    for (const std::string& key : db_->get_all_keys()) db_->remove_cached_table(key);
  }
  void TearDown() override {
    db_.reset();
    VecDBManagerTest::TearDown();
  }
  std::unique_ptr<VecDBManager> db_;
};

TEST_F(JoinSearchTest, OrderOfChecksAndLoadedTables) {
  std::vector<float> q = {0, 0};
  struct Case {
    std::set<std::string> keys;
    std::string message;
    std::vector<std::string> cached_after;
  } cases[] = {
      // "A" < "b" < "c" < "zz": checks run in byte order and stop at the first failure.
      {{"c", "a-missing"}, "Table a-missing not found", {}},
      {{"c", "zz"}, "Dimension mismatch for table c (3 != 2)", {"c"}},
      {{"zz", "b", "A"}, "Table zz not found", {"A", "b"}},
      {{"b", "c"}, "Dimension mismatch for table c (3 != 2)", {"b", "c"}},
  };
  for (const Case& c : cases) {
    expect_db_error([&] { db_->join_search(c.keys, q, 5, std::nullopt, std::nullopt); }, c.message);
    EXPECT_EQ(db_->get_cached_tables(), c.cached_after);
    for (const std::string& key : db_->get_all_keys()) db_->remove_cached_table(key);
  }
  // The single-table search of "c" with that query does not fail.
  EXPECT_NO_THROW(db_->search("c", q, 5, std::nullopt, std::nullopt));

  EXPECT_TRUE(db_->join_search({}, q, 5, std::nullopt, std::nullopt).empty());
  EXPECT_EQ(db_->get_cached_tables(), std::vector<std::string>{"c"});
  db_->remove_cached_table("c");
  EXPECT_TRUE(db_->join_search({"A", "b"}, q, 0, std::nullopt, std::nullopt).empty());
  EXPECT_EQ(db_->get_cached_tables(), (std::vector<std::string>{"A", "b"}));
}

TEST_F(JoinSearchTest, MergesAscendingTaggedAndCut) {
  std::vector<float> q = {0, 0};
  auto hits = db_->join_search({"A", "b"}, q, 5, std::nullopt, std::nullopt);
  // b: 0, 1, 4, 9, ...; A: 0.0625, 1.5625, 5.0625, ...
  ASSERT_EQ(hits.size(), 5u);
  const std::pair<const char*, uint64_t> want[] = {{"b", 0}, {"A", 0}, {"b", 1}, {"A", 1}, {"b", 2}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(hits[i].table, want[i].first) << i;
    EXPECT_EQ(hits[i].metadata, meta_id(want[i].second)) << i;
    if (i > 0) {
      EXPECT_LE(hits[i - 1].distance, hits[i].distance);
    }
  }
  auto bounded = db_->join_search({"A", "b"}, q, 100, std::nullopt, 2.0f);
  EXPECT_EQ(bounded.size(), 4u);
  for (const auto& h : bounded) EXPECT_LE(h.distance, 2.0f);

  // One name: the single-table search, tagged.
  for (std::optional<uint64_t> ef : {std::optional<uint64_t>(), std::optional<uint64_t>(1)}) {
    auto single = db_->search("A", q, 4, ef, std::nullopt);
    auto joint = db_->join_search({"A"}, q, 4, ef, std::nullopt);
    ASSERT_EQ(joint.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) {
      EXPECT_EQ(joint[i].table, "A");
      EXPECT_EQ(joint[i].metadata, single[i].first);
      EXPECT_EQ(joint[i].distance, single[i].second);
    }
  }
}

// --- Several processes and threads ---------------------------------------------------

// Whether process `pid` is blocked waiting for a flock on `path`: the kernel
// lists each blocked request as a "->" line of /proc/locks, with the
// waiter's pid and the file's device and inode.
bool waits_for_flock(pid_t pid, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, where;
    long owner = 0;
    if (fields >> number >> arrow >> kind >> mode >> access >> owner >> where &&
        arrow == "->" && kind == "FLOCK" && owner == pid && where == file) {
      return true;
    }
  }
  return false;
}

TEST_F(VecDBManagerTest, SecondProcessWaitsForTheFirstToClose) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // First holder: signals once it holds the lock, and once the parent is
    // blocked on the lock, keeps changing. It fails if it never sees the
    // parent wait.
    ::close(ready[0]);
    int status = 1;
    try {
      auto db = open_db(dir_);
      db->create_table_if_not_exists("t", 2, DistanceAlgorithm::L2Sqr);
      db->add("t", {0, 0}, meta_id(0));
      if (::write(ready[1], "x", 1) == 1 &&
          eventually([&] { return waits_for_flock(::getppid(), dir_ + "/db.lock"); })) {
        for (uint64_t i = 1; i < 10; ++i) db->add("t", {float(i), 0}, meta_id(i));
        db->create_table_if_not_exists("late", 1, DistanceAlgorithm::Cosine);
        status = 0;
      }
    } catch (...) {
    }
    ::_exit(status);  // after the manager's destructor closed the database
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto db = open_db(dir_);  // waits for the child's close
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(db->get_all_keys(), (std::vector<std::string>{"late", "t"}));
  EXPECT_EQ(db->get_table_info("t")->len, 10u);
  EXPECT_EQ(db->get_row_by_id("t", 9).second, meta_id(9));
  EXPECT_EQ(db->get_table_info("late"), (VecTableBrief{1, 0, DistanceAlgorithm::Cosine}));
}

TEST_F(VecDBManagerTest, StressSearchesBesideWritesAndSavers) {
  constexpr uint64_t kDim = 4;
  constexpr uint64_t kRounds = 600;
  const std::vector<std::string> keys = {"p", "q", "r"};
  auto db = open_db(dir_, {milliseconds(2), milliseconds(3)});
  for (const auto& key : keys) db->create_table_if_not_exists(key, kDim, DistanceAlgorithm::Cosine);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::vector<float> q = row_vec(t, kDim);
      while (!done) {
        try {
          if (t % 2 == 0) {
            auto hits = db->join_search({"p", "q", "r"}, q, 5, std::nullopt, std::nullopt);
            for (size_t i = 1; i < hits.size(); ++i) {
              if (hits[i - 1].distance > hits[i].distance) ++failures;
            }
          } else {
            db->search(keys[t % 3], q, 3, 16, std::nullopt);
            db->get_row_by_id(keys[t % 3], 0);
            if (t == 3) db->remove_cached_table(keys[(t + 1) % 3]);
          }
        } catch (const DbError& e) {
          // Row 0 may not exist yet.
          if (e.message() != "Index out of range") {
          ++failures;
        }
        }
      }
    });
  }
  uint64_t next = 0;
  for (uint64_t round = 0; round < kRounds; ++round) {
    const std::string& key = keys[round % 3];
    if (round % 4 == 0) {
      std::vector<std::vector<float>> vecs;
      std::vector<MetadataMap> metas;
      for (int j = 0; j < 5; ++j, ++next) {
        vecs.push_back(row_vec(next, kDim));
        metas.push_back(meta_id(next));
      }
      db->batch_add(key, RowMatrix::copy_of(vecs), metas);
    } else {
      db->add(key, row_vec(next, kDim), meta_id(next));
      ++next;
    }
    if (round % 10 == 0) db->get_all_keys();
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0u);
  db.reset();

  // Every file loads and holds every row, in order of the ids given.
  auto reopened = open_db(dir_);
  uint64_t total = 0;
  for (const auto& key : keys) {
    MetadataIndex content = MetadataIndex::load(table_file(key));
    EXPECT_EQ(content.len(), reopened->get_table_info(key)->len);
    total += content.len();
    for (uint64_t id = 0; id < content.len(); ++id) {
      uint64_t original = std::stoull(content.metadata[id].at("id"));
      EXPECT_EQ(content.inner.vec_set()[id].size(), kDim);
      EXPECT_EQ(reopened->get_row_by_id(key, id).first, row_vec(original, kDim));
    }
  }
  EXPECT_EQ(total, next);
}

}  // namespace
}  // namespace tarnvale
