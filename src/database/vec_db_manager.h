// One open database directory: "brief.toml", one "<sha256-hex>.db" file per
// table, and "db.lock", which the manager holds locked for its whole life.
#ifndef TARNVALE_DATABASE_VEC_DB_MANAGER_H_
#define TARNVALE_DATABASE_VEC_DB_MANAGER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "database/brief.h"
#include "database/metadata_index.h"
#include "database/thread_save.h"
#include "database/vec_table_manager.h"

namespace tarnvale {

class LockFile;

// The database brief and its mutex.
// Invariant: `brief` is read or changed only while `mutex` is held. Writers
// mark the brief's saver once their change is complete.
struct SharedBrief : ThreadSave {
  explicit SharedBrief(VecDBBrief b) : brief(std::move(b)) {}
  void save_to(const std::string& path) override;  // VecDBBrief::save under `mutex`

  std::mutex mutex;
  VecDBBrief brief;
};

// One hit of a joint search: the table's name, a copy of the row's metadata
// and the distance.
struct JoinSearchHit {
  std::string table;
  MetadataMap metadata;
  float distance;
};

// Fallible operations throw DbError; broken invariants and failed saves are
// fatal errors (Panic). After either, every lock has been released and the
// manager stays usable.
//
// Lock order: the brief saver's save mutex (delete_table only), the brief's
// mutex, then the cache's mutex, released in the reverse order; no code
// takes them the other way round. A table's
// reader-writer lock is taken by the row operations and the joint search only
// after both are released. Only the final save of an evicted table takes a
// table's lock (the read lock, through its saver) with manager mutexes held.
// Marks are set once the change is complete; marking never waits for a
// save, so it adds no edge to this order.
//
// Invariants:
//  - every name in the cache is a name in the brief;
//  - a name has at most one cache entry, and a cached table is shared by
//    every use until it is evicted;
//  - while the manager is open it holds the exclusive lock on "db.lock".
//
// All methods may be called from several threads at once.
//
// A forked child inherits the manager but none of its threads, and the
// files stay the parent's: there every method throws DbError (before taking
// any lock, which a parent thread may have held at the fork), and closing or
// destroying the manager neither saves nor releases anything.
class VecDBManager {
 public:
  struct SavePeriods {
    std::chrono::nanoseconds brief = std::chrono::seconds(5);
    std::chrono::nanoseconds table = std::chrono::seconds(30);
  };

  // Creates `dir` with its missing parents (mode 0777 less umask) when its
  // status cannot be read; opens "db.lock" (created 0666, never truncated)
  // and takes an exclusive flock on it, waiting while another process holds
  // it; only then reads "brief.toml" (absent: empty brief) and starts the
  // brief's saver, marked at once. DbError with the failed operation's text,
  // or when this process already holds the directory's lock through another
  // live manager (never waits for itself).
  static std::unique_ptr<VecDBManager> create(std::string dir);
  // The same with other saving periods; for tests only.
  static std::unique_ptr<VecDBManager> create_with_periods(std::string dir, SavePeriods periods);

  // Only create() makes the key; use create().
  struct Key {
   private:
    Key() = default;
    friend class VecDBManager;
  };
  VecDBManager(Key, std::string dir, SavePeriods periods);

  VecDBManager(const VecDBManager&) = delete;
  VecDBManager& operator=(const VecDBManager&) = delete;

  // Closes the database (see close()); a fatal error there has already
  // written its message to standard error and is dropped.
  ~VecDBManager();

  // Closing: saves the brief if marked and stops its saver; evicts every
  // cached table in ascending name order, waiting for each final save;
  // releases the lock last. Every step runs even when a final save fails;
  // the first such fatal error (Panic) is then thrown. Later calls do
  // nothing. No other method may be called once it has begun.
  void close();

  // --- Table administration: both manager mutexes held for the whole run.

  // true when created, false when the table exists (which is then loaded
  // into the cache; its dim and dist are kept). For a new table,
  // InvalidArgumentError "Dimension must be greater than 0" for dim 0 and
  // "Dimension must be at most 9223372036854775807" above the brief's limit,
  // nothing created; a load failure of an existing table (a listed table
  // whose file is missing included: it stays listed).
  bool create_table_if_not_exists(const std::string& key, uint64_t dim, DistanceAlgorithm dist);
  // A copy of the brief's entry; absent when the brief has no such table.
  // Does not load the table.
  std::optional<VecTableBrief> get_table_info(const std::string& key);
  // false when the brief has no such table. Otherwise removes it from the
  // brief, evicts it (waiting for its final save), writes brief.toml at once
  // when the file exists (so that no kill can leave the table listed without
  // its file) and removes its file; DbError when the removal fails, the
  // rest done.
  bool delete_table(const std::string& key);
  // Names in the brief, ascending byte order.
  std::vector<std::string> get_all_keys();
  // Names in the cache, ascending byte order.
  std::vector<std::string> get_cached_tables();
  // Evicts the table when cached (waiting for its final save); otherwise
  // does nothing. Returns whether an entry was evicted. A failed final save
  // is thrown (Panic) with the table still cached and marked.
  bool remove_cached_table(const std::string& key);

  // --- Row operations: the manager mutexes only to check, find or load the
  // table and raise the brief's len; the table's lock after they are released.

  // DbError "Table {} not found", "Dimension mismatch for table {} ({} != {})"
  // (brief dim, vector length), a load failure, "Row count limit reached for
  // table {} ({} + {} > 9223372036854775807)" (brief len, rows added) when
  // len would pass the brief's limit. len is raised only once every check
  // has passed.
  void add(const std::string& key, std::vector<float> vec, MetadataMap metadata);
  // DbError "Length mismatch for vec_list and metadata_list" first of all,
  // then as add, for the first vector of the wrong length.
  // The rows are copied into the table; `vec_list` may view a caller's memory.
  void batch_add(const std::string& key, RowMatrix vec_list,
                 std::vector<MetadataMap> metadata_list);
  // DbError "Table {} not found", a load failure, "Index out of range".
  std::pair<std::vector<float>, MetadataMap> get_row_by_id(const std::string& key, uint64_t id);
  // Hits ascending by distance. The query's length is not checked.
  // DbError "Table {} not found", a load failure.
  std::vector<SearchHit> search(const std::string& key, std::span<const float> query, uint64_t k,
                                std::optional<uint64_t> ef, std::optional<float> upper_bound);
  // The same hits, their metadata copied into one list (fewer allocations).
  CopiedHits search_copied(const std::string& key, std::span<const float> query, uint64_t k,
                           std::optional<uint64_t> ef, std::optional<float> upper_bound);

  // Finds (loading if need be) and checks every named table in ascending
  // name order, stopping at the first failure ("Table {} not found", a load
  // failure, "Dimension mismatch for table {} ({} != {})"); tables loaded so
  // far stay cached. Then searches all of them at once, one thread per
  // table, and returns at most k hits ascending by distance (a stable merge).
  std::vector<JoinSearchHit> join_search(const std::set<std::string>& key_list,
                                         std::span<const float> query, uint64_t k,
                                         std::optional<uint64_t> ef,
                                         std::optional<float> upper_bound);

 private:
  struct CacheEntry {
    std::future<void> done_rx;  // receiving end of the completion channel
    std::shared_ptr<VecTableManager> table;
  };
  using Cache = std::map<std::string, CacheEntry>;

  // Both manager mutexes, held in order; the members release in reverse
  // declaration order, so the cache's guard goes first.
  struct Locks {
    std::unique_lock<std::mutex> brief_guard;
    std::unique_lock<std::mutex> cache_guard;
    VecDBBrief& brief;
    Cache& cache;
  };

  Locks get_locks_by_order();
  // Finds `key` in the cache or loads its file into it. DbError "Table {} not
  // found" or the load's failure; nothing is cached then. A loaded table
  // whose row count differs from the brief's len (after a kill) corrects
  // len and marks the brief.
  std::shared_ptr<VecTableManager> get_table_with_lock(const std::string& key, Locks& locks);
  // get_table_with_lock under both mutexes, released on return.
  std::shared_ptr<VecTableManager> find_table(const std::string& key);
  // Starts the table manager of `content` (its saver and completion channel)
  // for the file at `path`; the caller puts the entry in the cache.
  CacheEntry start_table(MetadataIndex content, std::string path, bool marked);
  // For add and batch_add: checks every vector's length against the brief,
  // finds the table, raises the brief's len by the row count and marks the
  // brief once both mutexes are released.
  std::shared_ptr<VecTableManager> table_for_rows(const std::string& key,
                                                  const RowMatrix& vec_list);
  // After a failed insertion: lowers the brief's len of `key` by the rows
  // that were counted in advance but not added.
  void take_back_len(const std::string& key, uint64_t rows);
  // Drops the cache's reference and waits for the table's final save;
  // rethrows its fatal error.
  static void evict(CacheEntry entry);
  // false in a child forked from the process that opened the database.
  bool in_owner_process() const;
  // DbError in a forked child (see the class comment).
  void check_owner_process() const;

  // Declared first so that, released last, it outlives everything else.
  std::unique_ptr<LockFile> lock_file_;
  std::string dir_;
  std::chrono::nanoseconds table_period_;
  std::shared_ptr<SharedBrief> brief_;
  std::optional<ThreadSavingManager> brief_saver_;
  std::mutex cache_mutex_;
  Cache tables_;  // guarded by cache_mutex_
  bool closed_ = false;
  pid_t owner_;  // the process that opened the database
};

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_VEC_DB_MANAGER_H_
