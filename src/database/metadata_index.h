// The content of one table: metadata per row, the index, the generator.
#ifndef TARNVALE_DATABASE_METADATA_INDEX_H_
#define TARNVALE_DATABASE_METADATA_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/row_matrix.h"
#include "database/db_error.h"
#include "index_algorithm/hnsw_index.h"
#include "rng/chacha_rng.h"

namespace tarnvale {

// Metadata of one row; std::map keeps keys in ascending byte order.
using MetadataMap = std::map<std::string, std::string>;

// One hit of a single-table search: a copy of the row's metadata, distance.
using SearchHit = std::pair<MetadataMap, float>;

// The same hit with the row's metadata read in place: valid only while the
// table is neither changed nor destroyed.
struct SearchHitRef {
  const MetadataMap* metadata;
  float distance;
};

// The hits of one search with their metadata copied out of the table, for a
// caller that reads them after the table's lock is released. Every hit's
// entries stand in one list: a copied std::map costs an allocation per entry.
struct CopiedHits {
  // Hit i's entries are entries[hits[i - 1].entries_end, hits[i].entries_end)
  // (from 0 for the first hit), in the map's ascending key order.
  struct Hit {
    size_t entries_end;
    float distance;
  };
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<Hit> hits;
};

// Takes no lock: callers give exclusive access for add/batch_add and shared
// access for get_row_by_id/search/save.
// Invariant: metadata.size() == inner.len(), entry i belongs to row i.
class MetadataIndex {
 public:
  // Refuses dimension 0 with InvalidArgumentError "Dimension must be greater
  // than 0".
  static MetadataIndex create(uint64_t dim, DistanceAlgorithm dist);

  // Refused with DbError "Dimension mismatch ({} != {})" (table dim, vector
  // length) before anything changes.
  void add(std::vector<float> vec, MetadataMap metadata);
  // Lists of different lengths: fatal error, nothing changed. A wrong vector
  // length: DbError as for add (first wrong vector), nothing changed.
  // If the index insertion fails after the metadata was appended, the
  // metadata of rows that did not reach the index is taken back first.
  // The rows are copied into the index; `vec_list` may view a caller's memory.
  void batch_add(RowMatrix vec_list, std::vector<MetadataMap> metadata_list);

  // DbError "Index out of range" when id >= row count.
  std::pair<std::vector<float>, MetadataMap> get_row_by_id(uint64_t id) const;

  std::vector<SearchHit> search(std::span<const float> query, uint64_t k,
                                std::optional<uint64_t> ef,
                                std::optional<float> upper_bound) const;
  // search's hits, same order, their metadata copied into one list.
  CopiedHits search_copied(std::span<const float> query, uint64_t k,
                           std::optional<uint64_t> ef, std::optional<float> upper_bound) const;
  // search's hits, same order, without copying their metadata: for a caller
  // that holds the table unchanged until it has read them.
  std::vector<SearchHitRef> search_in_place(std::span<const float> query, uint64_t k,
                                            std::optional<uint64_t> ef,
                                            std::optional<float> upper_bound) const;

  // Table file: metadata list, then the index. DbError on any failure.
  // load refuses anything but a regular file ("{path} is not a regular
  // file"), without blocking.
  void save(const std::string& path) const;
  // save's file written beside `path` and renamed over it once complete,
  // so that a failure (a full disk) leaves an existing file whole; the
  // existing file's permission bits are kept. A path that is not a regular
  // file, or whose directory cannot take a new file, is written as save does.
  void save_replacing(const std::string& path) const;
  // The whole table file written to the open descriptor `fd`, from its
  // position. DbError on any failure.
  void write_to(int fd) const;
  static MetadataIndex load(const std::string& path);

  uint64_t dim() const { return inner.config().dim; }
  DistanceAlgorithm dist() const { return inner.config().dist; }
  uint64_t len() const { return inner.len(); }

  std::vector<MetadataMap> metadata;
  HNSWIndex inner;
  ChaChaRng rng;

 private:
  // Starts loading the metadata that the hits point to (a hint only).
  static void prefetch_metadata(const std::vector<SearchHitRef>& hits);
  // After a failed insertion: keeps the metadata of the rows that the index
  // actually holds, within [before, after] entries.
  void restore_metadata_count(size_t before, size_t after);

  MetadataIndex(std::vector<MetadataMap> metadata, HNSWIndex inner, ChaChaRng rng)
      : metadata(std::move(metadata)), inner(std::move(inner)), rng(std::move(rng)) {}
};

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_METADATA_INDEX_H_
