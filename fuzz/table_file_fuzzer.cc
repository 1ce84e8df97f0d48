// libFuzzer harness over the table-file loader: any bytes either load or are
// refused with a DbError. A file that loads must answer searches and row
// reads, and what it saves must load back and save to the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "database/db_error.h"
#include "database/metadata_index.h"

namespace {

using tarnvale::DbError;
using tarnvale::MetadataIndex;

// A file in memory, reached by path as the loader reaches a real one.
class MemFile {
 public:
  explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  void set(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    for (size_t done = 0; done < size;) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }
  std::string get() const {
    std::string out;
    char buf[8192];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0) std::abort();
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  int fd_;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile input("input"), saved("saved");
  input.set(data, size);
  std::optional<MetadataIndex> table;
  try {
    table.emplace(MetadataIndex::load(input.path()));
  } catch (const DbError&) {
    return 0;  // refused: the expected outcome for most inputs
  }
  const uint64_t len = table->len();
  check(table->metadata.size() == len);
  if (len > 0) {
    auto [vec, metadata] = table->get_row_by_id(len - 1);
    check(vec.size() == table->dim());
    check(metadata == table->metadata[len - 1]);
    // A search from a stored row, with a small breadth and the default one.
    for (std::optional<uint64_t> ef : {std::optional<uint64_t>(4), std::optional<uint64_t>()}) {
      auto hits = table->search(vec, 3, ef, std::nullopt);
      check(hits.size() <= 3);
    }
  }
  try {
    table->get_row_by_id(len);
    std::abort();
  } catch (const DbError&) {
  }

  // Save, load back, save again: the same bytes both times.
  table->save(saved.path());
  const std::string first = saved.get();
  MetadataIndex back = MetadataIndex::load(saved.path());
  check(back.len() == len && back.dim() == table->dim() && back.dist() == table->dist());
  check(back.metadata == table->metadata);
  back.save(saved.path());
  check(saved.get() == first);
  return 0;
}
