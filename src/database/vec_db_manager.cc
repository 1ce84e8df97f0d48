#include "database/vec_db_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <utility>

#include "common/binary_io.h"
#include "common/panic.h"
#include "common/posix.h"
#include "common/thread.h"
#include "database/db_error.h"
#include "database/file_replace.h"
#include "database/lock_file.h"

namespace tarnvale {

namespace {

// Marks a saver when it goes out of scope, if armed: a change is marked on
// every way out after it, also when a later step throws. Declared before the
// manager's guards, it runs after they are released. Marking never waits for
// a save (the mark's mutex is a leaf), so holding a table reference is fine.
class MarkOnExit {
 public:
  explicit MarkOnExit(ThreadSavingManager& saver) : saver_(saver) {}
  ~MarkOnExit() {
    if (armed_) saver_.mark_modified();
  }
  MarkOnExit(const MarkOnExit&) = delete;
  MarkOnExit& operator=(const MarkOnExit&) = delete;
  void arm() { armed_ = true; }

 private:
  ThreadSavingManager& saver_;
  bool armed_ = false;
};

DbError not_found(const std::string& key) { return DbError("Table " + key + " not found"); }

DbError dim_mismatch(const std::string& key, uint64_t dim, size_t len) {
  return DbError("Dimension mismatch for table " + key + " (" + std::to_string(dim) +
                 " != " + std::to_string(len) + ")");
}

}  // namespace

void SharedBrief::save_to(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex);
  try {
    brief.save(path);
  } catch (const DbError& e) {
    panic(e.message());
  }
}

std::unique_ptr<VecDBManager> VecDBManager::create(std::string dir) {
  return create_with_periods(std::move(dir), SavePeriods{});
}

std::unique_ptr<VecDBManager> VecDBManager::create_with_periods(std::string dir,
                                                                SavePeriods periods) {
  return std::make_unique<VecDBManager>(Key{}, std::move(dir), periods);
}

VecDBManager::VecDBManager(Key, std::string dir, SavePeriods periods)
    : dir_(std::move(dir)), table_period_(periods.table), owner_(current_pid()) {
  struct stat st;
  if (status_of(dir_, st) != 0) {
    if (int err = create_dir_all(dir_)) throw DbError(os_error_text(err));
  }
  // The lock comes before brief.toml is read: the brief kept here is the one
  // the previous holder left, and it is never written without the lock.
  lock_file_ = LockFile::acquire(join_path(dir_, "db.lock"));
  // With the lock held no other saver writes here: what a killed one left
  // behind can go, and so can the scratch directories under TMPDIR whose
  // lock no process holds any more.
  remove_stale_temporaries(dir_);
  std::string brief_path = join_path(dir_, "brief.toml");
  VecDBBrief brief;
  if (status_of(brief_path, st) == 0) brief = VecDBBrief::read_file(brief_path);
  brief_ = std::make_shared<SharedBrief>(std::move(brief));
  brief_saver_.emplace(ThreadSavingManager::create(brief_, brief_path, periods.brief));
  // Rewrites brief.toml within one period of every open.
  brief_saver_->mark_modified();
}

VecDBManager::~VecDBManager() {
  if (!in_owner_process()) {
    // A forked child: the saver threads did not come along, a mutex may have
    // been held by one of them at the fork, and the files belong to the
    // parent. Nothing is saved, waited for or released: the parts that would
    // do so are left to the end of the process.
    new Cache(std::move(tables_));
    if (brief_saver_) new ThreadSavingManager(std::move(*brief_saver_));
    new std::shared_ptr<SharedBrief>(std::move(brief_));
    return;
  }
  try {
    close();
  } catch (...) {
    // Fatal errors have written their message already; nowhere to report.
  }
}

bool VecDBManager::in_owner_process() const { return owner_ == current_pid(); }

void VecDBManager::check_owner_process() const {
  if (!in_owner_process()) {
    throw DbError("This VecDB was opened by another process: a forked child cannot use it");
  }
}

void VecDBManager::close() {
  if (closed_ || !in_owner_process()) return;
  closed_ = true;
  std::exception_ptr first_error;
  // The brief first, holding no manager mutex (its save takes the brief's).
  try {
    brief_saver_->sync_save(true);
  } catch (...) {
    first_error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> cache_guard(cache_mutex_);
    while (!tables_.empty()) {
      // Smallest name first: changed tables are written in name order, each
      // completely before the next.
      CacheEntry entry = std::move(tables_.extract(tables_.begin()).mapped());
      try {
        evict(std::move(entry));
      } catch (...) {
        if (!first_error) first_error = std::current_exception();
      }
    }
  }
  try {
    brief_saver_.reset();
  } catch (...) {
    if (!first_error) first_error = std::current_exception();
  }
  brief_.reset();
  // Last: ends the lock, after every final save of this manager.
  lock_file_.reset();
  if (first_error) std::rethrow_exception(first_error);
}

VecDBManager::Locks VecDBManager::get_locks_by_order() {
  check_owner_process();  // before any lock: a forked child may find them held
  std::unique_lock<std::mutex> brief_guard(brief_->mutex);
  std::unique_lock<std::mutex> cache_guard(cache_mutex_);
  return Locks{std::move(brief_guard), std::move(cache_guard), brief_->brief, tables_};
}

std::shared_ptr<VecTableManager> VecDBManager::get_table_with_lock(const std::string& key,
                                                                   Locks& locks) {
  auto entry = locks.brief.tables.find(key);
  if (entry == locks.brief.tables.end()) throw not_found(key);
  auto cached = locks.cache.find(key);
  if (cached != locks.cache.end()) return cached->second.table;

  std::string path = VecTableManager::file_path_of(dir_, key);
  MetadataIndex content = MetadataIndex::load(path);
  // A file that disagrees with the brief (edited or exchanged by hand) would
  // let vectors of the brief's dimension into an index of another one.
  const VecTableBrief& want = entry->second;
  if (content.dim() != want.dim || content.dist() != want.dist) {
    throw DbError("Table " + key + " does not match its file: the brief has dim " +
                  std::to_string(want.dim) + " and dist " + brief_distance_name(want.dist) +
                  ", the file has dim " + std::to_string(content.dim()) + " and dist " +
                  brief_distance_name(content.dist()));
  }
  // A brief saved after rows were added and a table saved before them (or
  // the other way round), then a kill: the file's row count is the truth.
  if (entry->second.len != content.len()) {
    entry->second.len = content.len();
    brief_saver_->mark_modified();  // the mark's mutex is a leaf
  }
  CacheEntry started = start_table(std::move(content), std::move(path), /*marked=*/false);
  std::shared_ptr<VecTableManager> table = started.table;
  locks.cache.emplace(key, std::move(started));
  return table;
}

VecDBManager::CacheEntry VecDBManager::start_table(MetadataIndex content, std::string path,
                                                   bool marked) {
  std::promise<void> done_tx;
  std::future<void> done_rx = done_tx.get_future();
  auto table = std::make_shared<VecTableManager>(std::make_shared<SharedTable>(std::move(content)),
                                                 std::move(path), table_period_,
                                                 std::move(done_tx), marked);
  return CacheEntry{std::move(done_rx), std::move(table)};
}

std::shared_ptr<VecTableManager> VecDBManager::find_table(const std::string& key) {
  Locks locks = get_locks_by_order();
  return get_table_with_lock(key, locks);
}

void VecDBManager::evict(CacheEntry entry) {
  // If this was the last reference, the final save runs here and now;
  // otherwise the last holder's thread runs it and the wait lasts until then.
  entry.table.reset();
  entry.done_rx.get();
}

// ---------------------------------------------------------------------------
// Table administration

bool VecDBManager::create_table_if_not_exists(const std::string& key, uint64_t dim,
                                              DistanceAlgorithm dist) {
  MarkOnExit mark_brief(*brief_saver_);
  Locks locks = get_locks_by_order();
  auto listed = locks.brief.tables.find(key);
  if (listed != locks.brief.tables.end()) {
    // A listed table that cannot be loaded (its file missing, say) reports
    // that error here too, and stays listed.
    get_table_with_lock(key, locks);
    return false;
  }
  // The brief could not record a larger dimension (dimension 0 is refused by
  // the content itself, below).
  if (dim > kMaxBriefInteger) {
    throw InvalidArgumentError("Dimension must be at most " + std::to_string(kMaxBriefInteger));
  }
  // The content and its saver first: a fatal error there leaves no brief
  // entry without a table behind it.
  CacheEntry started = start_table(MetadataIndex::create(dim, dist),
                                   VecTableManager::file_path_of(dir_, key), /*marked=*/true);
  locks.brief.tables.emplace(key, VecTableBrief{dim, 0, dist});
  mark_brief.arm();
  locks.cache.emplace(key, std::move(started));
  return true;
}

std::optional<VecTableBrief> VecDBManager::get_table_info(const std::string& key) {
  Locks locks = get_locks_by_order();
  auto entry = locks.brief.tables.find(key);
  if (entry == locks.brief.tables.end()) return std::nullopt;
  return entry->second;
}

bool VecDBManager::delete_table(const std::string& key) {
  check_owner_process();
  // The brief's saves wait until the brief on disk has lost the table
  // (below): a save in progress would otherwise rename an older text, still
  // listing it, over that one.
  std::unique_lock<std::mutex> no_brief_saves = brief_saver_->hold_saves();
  MarkOnExit mark_brief(*brief_saver_);
  Locks locks = get_locks_by_order();
  if (locks.brief.tables.erase(key) == 0) return false;
  mark_brief.arm();
  auto cached = locks.cache.find(key);
  if (cached != locks.cache.end()) {
    evict(std::move(locks.cache.extract(cached).mapped()));
  }
  // The table's saver has stopped and its final save is done: nothing
  // writes the file again.
  std::string path = VecTableManager::file_path_of(dir_, key);
  // The brief on disk stops listing the table before its file goes, so that
  // a kill between the two leaves the table wholly there or wholly gone,
  // never listed without a file. A failure here is a failed save of the
  // brief (a fatal error), and the file stays.
  if (entry_exists(path)) {
    ThreadSave::atomic_write(join_path(dir_, "brief.toml"), [&](const std::string& scratch) {
      try {
        locks.brief.save(scratch);
      } catch (const DbError& e) {
        panic(e.message());
      }
    });
  }
  if (int err = remove_file(path)) throw DbError(os_error_text(err));
  return true;
}

std::vector<std::string> VecDBManager::get_all_keys() {
  Locks locks = get_locks_by_order();
  std::vector<std::string> keys;
  keys.reserve(locks.brief.tables.size());
  for (const auto& [name, entry] : locks.brief.tables) keys.push_back(name);
  return keys;
}

std::vector<std::string> VecDBManager::get_cached_tables() {
  Locks locks = get_locks_by_order();
  std::vector<std::string> keys;
  keys.reserve(locks.cache.size());
  for (const auto& [name, entry] : locks.cache) keys.push_back(name);
  return keys;
}

bool VecDBManager::remove_cached_table(const std::string& key) {
  Locks locks = get_locks_by_order();
  auto cached = locks.cache.find(key);
  if (cached == locks.cache.end()) return false;
  // The final save first, while the cache still holds the table: when it
  // fails, the table stays cached and marked, so a later save or the
  // closing can still write the rows it holds.
  cached->second.table->save_now();
  evict(std::move(locks.cache.extract(cached).mapped()));
  return true;
}

// ---------------------------------------------------------------------------
// Row operations

std::shared_ptr<VecTableManager> VecDBManager::table_for_rows(const std::string& key,
                                                              const RowMatrix& vec_list) {
  // The raised len is marked as soon as both guards are released, before
  // the insertion: a long insertion does not hold the brief's save back.
  MarkOnExit mark_brief(*brief_saver_);
  Locks locks = get_locks_by_order();
  auto entry = locks.brief.tables.find(key);
  if (entry != locks.brief.tables.end()) {
    if (std::optional<size_t> wrong = vec_list.first_length_other_than(entry->second.dim)) {
      throw dim_mismatch(key, entry->second.dim, *wrong);
    }
  }
  std::shared_ptr<VecTableManager> table = get_table_with_lock(key, locks);
  // The brief could not record a larger len: refused before any row is added.
  // (Loading sets len to the file's row count, so only a table of nearly
  // 2^63 rows could get here.)
  const uint64_t len = entry->second.len;
  if (len > kMaxBriefInteger || vec_list.rows() > kMaxBriefInteger - len) {
    throw DbError("Row count limit reached for table " + key + " (" + std::to_string(len) + " + " +
                  std::to_string(vec_list.rows()) + " > " + std::to_string(kMaxBriefInteger) + ")");
  }
  entry->second.len += vec_list.rows();
  mark_brief.arm();
  return table;
}

void VecDBManager::take_back_len(const std::string& key, uint64_t rows) {
  if (rows == 0) return;
  MarkOnExit mark_brief(*brief_saver_);
  Locks locks = get_locks_by_order();
  auto entry = locks.brief.tables.find(key);
  if (entry == locks.brief.tables.end() || entry->second.len < rows) return;
  entry->second.len -= rows;
  mark_brief.arm();
}

void VecDBManager::add(const std::string& key, std::vector<float> vec, MetadataMap metadata) {
  std::shared_ptr<VecTableManager> table =
      table_for_rows(key, RowMatrix::view(vec.data(), 1, vec.size()));
  try {
    table->add(std::move(vec), std::move(metadata));
  } catch (...) {
    take_back_len(key, 1);
    throw;
  }
}

void VecDBManager::batch_add(const std::string& key, RowMatrix vec_list,
                             std::vector<MetadataMap> metadata_list) {
  if (vec_list.rows() != metadata_list.size()) {
    throw DbError("Length mismatch for vec_list and metadata_list");
  }
  std::shared_ptr<VecTableManager> table = table_for_rows(key, vec_list);
  const uint64_t requested = vec_list.rows();
  uint64_t added = 0;
  try {
    table->batch_add(std::move(vec_list), std::move(metadata_list), added);
  } catch (...) {
    take_back_len(key, requested - added);
    throw;
  }
}

std::pair<std::vector<float>, MetadataMap> VecDBManager::get_row_by_id(const std::string& key,
                                                                       uint64_t id) {
  return find_table(key)->get_row_by_id(id);
}

std::vector<SearchHit> VecDBManager::search(const std::string& key, std::span<const float> query,
                                            uint64_t k, std::optional<uint64_t> ef,
                                            std::optional<float> upper_bound) {
  return find_table(key)->search(query, k, ef, upper_bound);
}

CopiedHits VecDBManager::search_copied(const std::string& key, std::span<const float> query,
                                       uint64_t k, std::optional<uint64_t> ef,
                                       std::optional<float> upper_bound) {
  return find_table(key)->search_copied(query, k, ef, upper_bound);
}

// ---------------------------------------------------------------------------
// Joint search

std::vector<JoinSearchHit> VecDBManager::join_search(const std::set<std::string>& key_list,
                                                     std::span<const float> query, uint64_t k,
                                                     std::optional<uint64_t> ef,
                                                     std::optional<float> upper_bound) {
  std::vector<std::pair<std::string, std::shared_ptr<VecTableManager>>> tables;
  {
    Locks locks = get_locks_by_order();
    for (const std::string& name : key_list) {  // ascending byte order
      std::shared_ptr<VecTableManager> table = get_table_with_lock(name, locks);
      uint64_t dim = locks.brief.tables.at(name).dim;
      if (dim != query.size()) throw dim_mismatch(name, dim, query.size());
      tables.emplace_back(name, std::move(table));
    }
  }

  // The channel: each worker appends its whole list as one message.
  std::mutex channel_mutex;
  std::vector<std::vector<JoinSearchHit>> messages;  // guarded by channel_mutex
  std::exception_ptr worker_error;                   // guarded by channel_mutex
  bool start_failed = false;
  {
    std::vector<JoinableThread> workers;
    workers.reserve(tables.size());
    for (const auto& [name, table] : tables) {
      const std::string* table_name = &name;
      const VecTableManager* searched = table.get();
      auto worker = JoinableThread::start([&, table_name, searched] {
        try {
          std::vector<SearchHit> hits = searched->search(query, k, ef, upper_bound);
          std::vector<JoinSearchHit> tagged;
          tagged.reserve(hits.size());
          for (auto& hit : hits) {
            tagged.push_back(JoinSearchHit{*table_name, std::move(hit.first), hit.second});
          }
          std::lock_guard<std::mutex> guard(channel_mutex);
          messages.push_back(std::move(tagged));
        } catch (...) {
          // Let the other workers finish; the call fails once all have ended.
          std::lock_guard<std::mutex> guard(channel_mutex);
          if (!worker_error) worker_error = std::current_exception();
        }
      });
      if (!worker) {
        start_failed = true;
        break;
      }
      workers.push_back(std::move(*worker));
    }
    // A worker that could not make its thread's state never searched.
    for (JoinableThread& worker : workers) {
      if (!worker.join()) start_failed = true;
    }
  }  // every worker started above has ended here
  if (worker_error) std::rethrow_exception(worker_error);
  if (start_failed) panic("Failed to start a joint search worker thread");

  std::vector<JoinSearchHit> result;
  for (auto& message : messages) {
    for (auto& hit : message) result.push_back(std::move(hit));
  }
  // a before b exactly when a is a number and not >= b: ascending, -0.0 ==
  // +0.0, NaN after every number, ties keep the order of arrival.
  std::stable_sort(result.begin(), result.end(),
                   [](const JoinSearchHit& a, const JoinSearchHit& b) {
                     return !std::isnan(a.distance) && !(a.distance >= b.distance);
                   });
  if (result.size() > k) result.resize(k);
  return result;
}

}  // namespace tarnvale
