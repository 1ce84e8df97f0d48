// One cached table of an open database: its content behind a reader-writer
// lock, its background saver and the sending end of its completion channel.
#ifndef TARNVALE_DATABASE_VEC_TABLE_MANAGER_H_
#define TARNVALE_DATABASE_VEC_TABLE_MANAGER_H_

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/metadata_index.h"
#include "database/thread_save.h"

namespace tarnvale {

// A table's content and its reader-writer lock.
// Invariant: `table` is changed only with `mutex` held exclusively and read
// only with `mutex` held (shared or exclusive). Writers mark the table's
// saver once their change is complete.
struct SharedTable : ThreadSave {
  explicit SharedTable(MetadataIndex t) : table(std::move(t)) {}
  void save_to(const std::string& path) override;  // MetadataIndex::save under shared `mutex`

  std::shared_mutex mutex;
  MetadataIndex table;
};

// Always held through std::shared_ptr: the database's cache keeps one
// reference and every operation in flight on the table keeps one more. The
// release of the last reference (the destructor, in whichever thread drops
// it) performs the table's final save and then signals the completion
// channel, on which an eviction waits.
//
// Locking: the row operations take only the table's own reader-writer lock
// (write for add/batch_add, read for get_row_by_id/search); a change is
// marked once it is complete. They must be called holding no database mutex:
// an eviction waits, with those mutexes held, for a final save that takes
// the table's read lock.
class VecTableManager {
 public:
  // `dir` joined with sha256_hex(key) followed by ".db".
  static std::string file_path_of(const std::string& dir, std::string_view key);

  // Starts the table's saver on `content` with `path` and `period`. `marked`
  // marks the saver at once (a new table, whose file does not exist yet); a
  // table loaded from its file is not marked, so one that is only read is
  // never rewritten. `done_tx` is fulfilled when the last reference is
  // released: with no value after a successful final save, with the fatal
  // error (Panic) when the final save failed.
  VecTableManager(std::shared_ptr<SharedTable> content, std::string path,
                  std::chrono::nanoseconds period, std::promise<void> done_tx, bool marked);

  VecTableManager(const VecTableManager&) = delete;
  VecTableManager& operator=(const VecTableManager&) = delete;

  // Final save (sync_save(true)), then the completion message.
  ~VecTableManager();

  // Saves now when marked (sync_save(false)); a failed save leaves the mark
  // set and throws the fatal error.
  void save_now();

  // Appends one row under the write lock, then marks the table. The caller
  // has checked the vector's length against the table's dimension. A failed
  // insertion adds nothing.
  void add(std::vector<float> vec, MetadataMap metadata);
  // Appends the rows in list order under one hold of the write lock, then
  // marks the table. The caller has checked both lengths. Returns the number
  // of rows added; when it throws, `added` holds that number (the chunks
  // completed before the failure stay).
  void batch_add(RowMatrix vec_list, std::vector<MetadataMap> metadata_list, uint64_t& added);

  // Under the read lock. DbError "Index out of range" when id >= row count.
  std::pair<std::vector<float>, MetadataMap> get_row_by_id(uint64_t id) const;

  // Under the read lock; hits ascending by distance.
  std::vector<SearchHit> search(std::span<const float> query, uint64_t k,
                                std::optional<uint64_t> ef,
                                std::optional<float> upper_bound) const;
  // The same hits, their metadata copied into one list.
  CopiedHits search_copied(std::span<const float> query, uint64_t k,
                           std::optional<uint64_t> ef, std::optional<float> upper_bound) const;

 private:
  // Declared in reverse so that they are released, after the destructor
  // body, in the order saver, content, sending end.
  std::promise<void> done_tx_;
  std::shared_ptr<SharedTable> content_;
  ThreadSavingManager saver_;
};

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_VEC_TABLE_MANAGER_H_
