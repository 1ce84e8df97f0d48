#include "database/metadata_index.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include "common/binary_io.h"
#include "common/grow.h"
#include "common/panic.h"
#include "common/posix.h"
#include "database/file_replace.h"

namespace tarnvale {

namespace {

// Both directions of the table file stream through a buffer of this size.
constexpr size_t kFileBufferSize = 8192;

void write_metadata_map(BinaryWriter& w, const MetadataMap& m) {
  w.put_u64(m.size());
  for (const auto& [key, value] : m) {  // std::map: ascending byte order
    w.put_string(key);
    w.put_string(value);
  }
}

MetadataMap read_metadata_map(BinaryReader& r) {
  MetadataMap m;
  uint64_t entries = r.get_u64();
  for (uint64_t i = 0; i < entries; ++i) {
    std::string key = r.get_string();
    std::string value = r.get_string();
    // A key that stands twice: the later value wins.
    m.insert_or_assign(std::move(key), std::move(value));
  }
  return m;
}

std::vector<MetadataMap> read_metadata_list(BinaryReader& r) {
  uint64_t count = r.get_u64();
  std::vector<MetadataMap> list;
  // Never trust the count for the reservation: a damaged count must end in an
  // end-of-data failure, not in exhausted memory.
  list.reserve(BinaryReader::reserve_hint(count, sizeof(MetadataMap)));
  for (uint64_t i = 0; i < count; ++i) list.push_back(read_metadata_map(r));
  return list;
}

std::string dimension_mismatch(uint64_t dim, size_t len) {
  return "Dimension mismatch (" + std::to_string(dim) + " != " + std::to_string(len) + ")";
}

}  // namespace

MetadataIndex MetadataIndex::create(uint64_t dim, DistanceAlgorithm dist) {
  // A table of dimension 0 would count no rows however many were added, so
  // its metadata list and its index could never agree.
  if (dim == 0) throw InvalidArgumentError("Dimension must be greater than 0");
  ChaChaRng rng = ChaChaRng::from_os_entropy();
  HNSWIndex inner = HNSWIndex::create(dim, dist, HNSWConfig{0, 200, 16});
  return MetadataIndex({}, std::move(inner), std::move(rng));
}

void MetadataIndex::add(std::vector<float> vec, MetadataMap row_metadata) {
  if (vec.size() != dim()) {
    throw DbError(dimension_mismatch(dim(), vec.size()));
  }
  const size_t before = metadata.size();
  metadata.push_back(std::move(row_metadata));
  try {
    inner.add(vec, rng);
  } catch (...) {
    restore_metadata_count(before, before + 1);
    throw;
  }
}

void MetadataIndex::batch_add(RowMatrix vec_list, std::vector<MetadataMap> metadata_list) {
  if (vec_list.rows() != metadata_list.size()) {
    panic("batch_add: vec_list and metadata_list differ in length (" +
          std::to_string(vec_list.rows()) + " != " + std::to_string(metadata_list.size()) + ")");
  }
  if (std::optional<size_t> wrong = vec_list.first_length_other_than(dim())) {
    throw DbError(dimension_mismatch(dim(), *wrong));
  }
  if (vec_list.empty()) return;

  const size_t before = metadata.size();
  reserve_more(metadata, metadata_list.size());
  for (auto& m : metadata_list) metadata.push_back(std::move(m));
  try {
    inner.batch_add(vec_list, rng);
  } catch (...) {
    restore_metadata_count(before, metadata.size());
    throw;
  }
}

void MetadataIndex::restore_metadata_count(size_t before, size_t after) {
  // The index may have appended some of the rows before it failed (a row is
  // appended before it is linked); keep exactly the metadata of the rows it
  // holds, so that entry i still belongs to row i.
  size_t rows = static_cast<size_t>(inner.len());
  metadata.resize(std::clamp(rows, before, after));
}

std::pair<std::vector<float>, MetadataMap> MetadataIndex::get_row_by_id(uint64_t id) const {
  if (id >= len()) throw DbError("Index out of range");
  std::span<const float> row = inner.vec_set()[id];
  return {std::vector<float>(row.begin(), row.end()), metadata[id]};
}

std::vector<SearchHit> MetadataIndex::search(std::span<const float> query, uint64_t k,
                                             std::optional<uint64_t> ef,
                                             std::optional<float> upper_bound) const {
  std::vector<SearchHitRef> found = search_in_place(query, k, ef, upper_bound);
  std::vector<SearchHit> hits;
  hits.reserve(found.size());
  for (const SearchHitRef& hit : found) hits.emplace_back(*hit.metadata, hit.distance);
  return hits;
}

CopiedHits MetadataIndex::search_copied(std::span<const float> query, uint64_t k,
                                       std::optional<uint64_t> ef,
                                       std::optional<float> upper_bound) const {
  std::vector<SearchHitRef> found = search_in_place(query, k, ef, upper_bound);
  size_t entries = 0;
  for (const SearchHitRef& hit : found) entries += hit.metadata->size();
  CopiedHits copied;
  copied.entries.reserve(entries);
  copied.hits.reserve(found.size());
  for (const SearchHitRef& hit : found) {
    for (const auto& [key, value] : *hit.metadata) copied.entries.emplace_back(key, value);
    copied.hits.push_back({copied.entries.size(), hit.distance});
  }
  return copied;
}

std::vector<SearchHitRef> MetadataIndex::search_in_place(std::span<const float> query,
                                                         uint64_t k, std::optional<uint64_t> ef,
                                                         std::optional<float> upper_bound) const {
  const uint64_t breadth = ef.value_or(inner.config().ef_search);
  KnnResult pairs = inner.knn_with_ef(query, k, breadth);
  const float bound = upper_bound.value_or(std::numeric_limits<float>::infinity());
  std::vector<SearchHitRef> hits;
  hits.reserve(pairs.size());
  for (const auto& [id, distance] : pairs) {
    // Inclusive bound; a NaN on either side fails the comparison.
    if (!(bound >= distance)) continue;
    if (id >= metadata.size()) panic("Index out of bounds.");
    hits.push_back(SearchHitRef{&metadata[id], distance});
  }
  prefetch_metadata(hits);
  return hits;
}

void MetadataIndex::prefetch_metadata(const std::vector<SearchHitRef>& hits) {
  // The hits' maps lie far apart, and each entry is a node of its own: read
  // one hit after the other, every map costs two cache misses in a row. Here
  // all the maps are requested together, then all their first entries, so
  // that the caller reading them next waits about twice for all the hits
  // rather than twice for each.
  for (const SearchHitRef& hit : hits) __builtin_prefetch(hit.metadata);
  for (const SearchHitRef& hit : hits) {
    if (hit.metadata->empty()) continue;
    const char* entry = reinterpret_cast<const char*>(&*hit.metadata->begin());
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + sizeof(MetadataMap::value_type) - 1);
  }
}

void MetadataIndex::save(const std::string& path) const {
  // 0666 less the umask for a new file; an existing file keeps its bits.
  ScopedFd fd;
  if (int err = open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, fd)) {
    throw DbError(os_error_text(err));
  }
  write_to(fd.get());
  if (int err = fd.close(); err != 0) throw DbError(os_error_text(err));
}

void MetadataIndex::save_replacing(const std::string& path) const {
  write_replacing(
      path, [&](int fd) { write_to(fd); }, [&] { save(path); });
}

void MetadataIndex::write_to(int fd) const {
  try {
    FdSink sink(fd);
    BinaryWriter w(sink, kFileBufferSize);
    w.put_u64(metadata.size());
    for (const auto& m : metadata) write_metadata_map(w, m);
    inner.serialize(w);
    // The last buffer goes out here; for a small table it is the only write.
    w.flush();
  } catch (const EncodingError& e) {
    throw DbError(e.what());
  }
}

MetadataIndex MetadataIndex::load(const std::string& path) {
  // Only a regular file: a pipe would block the caller, a device could feed
  // it without end.
  ScopedFd fd;
  if (int err = open_regular(path, O_RDONLY, 0, fd)) throw DbError(file_error_text(err, path));
  std::vector<MetadataMap> metadata;
  std::optional<HNSWIndex> inner;
  try {
    FdSource source(fd.get());
    BinaryReader r(source, kFileBufferSize);
    metadata = read_metadata_list(r);
    inner.emplace(HNSWIndex::deserialize(r));
    // Whatever follows the index is never read.
  } catch (const EncodingError& e) {
    throw DbError(e.what());
  }
  // Every row operation relies on one metadata entry per row.
  if (metadata.size() != inner->len()) {
    throw DbError("metadata count " + std::to_string(metadata.size()) +
                  " does not match the index's row count " + std::to_string(inner->len()));
  }
  ChaChaRng rng = ChaChaRng::from_os_entropy();
  fd.close();  // read-only: nothing to lose on a failed close
  inner->rebuild_norm_cache();
  return MetadataIndex(std::move(metadata), std::move(*inner), std::move(rng));
}

}  // namespace tarnvale
