#include "database/vec_table_manager.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/panic.h"
#include "common/posix.h"
#include "database/sha256.h"

namespace tarnvale {

void SharedTable::save_to(const std::string& path) {
  std::shared_lock<std::shared_mutex> guard(mutex);
  try {
    table.save(path);
  } catch (const DbError& e) {
    panic(e.message());
  }
}

std::string VecTableManager::file_path_of(const std::string& dir, std::string_view key) {
  return join_path(dir, sha256_hex(key) + ".db");
}

VecTableManager::VecTableManager(std::shared_ptr<SharedTable> content, std::string path,
                                 std::chrono::nanoseconds period, std::promise<void> done_tx,
                                 bool marked)
    : done_tx_(std::move(done_tx)),
      content_(content),
      saver_(ThreadSavingManager::create(std::move(content), std::move(path), period)) {
  if (marked) saver_.mark_modified();
}

VecTableManager::~VecTableManager() {
  // The evicting thread waits for this message; a failed final save travels
  // with it so that the eviction reports the fatal error instead of a
  // destructor swallowing it.
  try {
    saver_.sync_save(true);
    done_tx_.set_value();
  } catch (...) {
    done_tx_.set_exception(std::current_exception());
  }
}

void VecTableManager::save_now() { saver_.sync_save(false); }

void VecTableManager::add(std::vector<float> vec, MetadataMap metadata) {
  {
    std::unique_lock<std::shared_mutex> write(content_->mutex);
    content_->table.add(std::move(vec), std::move(metadata));
  }
  // Marking never waits for a save, so the lock need not be held for it.
  saver_.mark_modified();
}

void VecTableManager::batch_add(RowMatrix vec_list, std::vector<MetadataMap> metadata_list,
                                uint64_t& added) {
  added = 0;
  std::exception_ptr failed;
  {
    std::unique_lock<std::shared_mutex> write(content_->mutex);
    const uint64_t before = content_->table.len();
    try {
      content_->table.batch_add(std::move(vec_list), std::move(metadata_list));
      added = content_->table.len() - before;
    } catch (...) {
      // A failed chunk is taken back whole, but the chunks completed before
      // it stay and must be saved.
      added = content_->table.len() - before;
      if (added == 0) throw;
      failed = std::current_exception();
    }
  }
  saver_.mark_modified();
  if (failed) std::rethrow_exception(failed);
}

std::pair<std::vector<float>, MetadataMap> VecTableManager::get_row_by_id(uint64_t id) const {
  std::shared_lock<std::shared_mutex> read(content_->mutex);
  return content_->table.get_row_by_id(id);
}

std::vector<SearchHit> VecTableManager::search(std::span<const float> query, uint64_t k,
                                               std::optional<uint64_t> ef,
                                               std::optional<float> upper_bound) const {
  std::shared_lock<std::shared_mutex> read(content_->mutex);
  return content_->table.search(query, k, ef, upper_bound);
}

CopiedHits VecTableManager::search_copied(std::span<const float> query, uint64_t k,
                                          std::optional<uint64_t> ef,
                                          std::optional<float> upper_bound) const {
  std::shared_lock<std::shared_mutex> read(content_->mutex);
  return content_->table.search_copied(query, k, ef, upper_bound);
}

}  // namespace tarnvale
