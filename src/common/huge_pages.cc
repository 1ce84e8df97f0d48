#include "common/huge_pages.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/posix_memory.h"
#include "common/thread.h"

namespace tarnvale {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a block stays with the ordinary allocator: rounding it up to a
// whole huge page would waste too large a share.
constexpr size_t kLargeBlock = size_t{8} << 20;

size_t mapped_size(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

// Large blocks are mapped, not taken from the heap: freeing one (as a growing
// array does at each reallocation) gives its memory back to the system at
// once, where a heap could keep it resident.
void* allocate_large(size_t bytes) {
  if (bytes < kLargeBlock) {
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const size_t size = mapped_size(bytes);
  // One huge page more than needed, so that an aligned start lies inside.
  void* raw = map_anonymous(size + kHugePage);
  if (raw == nullptr) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  // Unmap the unaligned head and the tail beyond the block.
  if (aligned > start) unmap(raw, aligned - start);
  const size_t tail = (start + size + kHugePage) - (aligned + size);
  if (tail > 0) unmap(reinterpret_cast<void*>(aligned + size), tail);
  advise_huge_pages(reinterpret_cast<void*>(aligned), size);  // a hint: failure changes nothing
  return reinterpret_cast<void*>(aligned);
}

void populate_ahead(const void* begin, size_t bytes) {
  const uintptr_t page = page_size();
  const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + bytes) / page * page;
  if (end <= start) return;
  advise_populate_write(reinterpret_cast<void*>(start), end - start);  // a hint
}

void populate_all(std::span<const ByteRange> ranges, TaskPool& pool) {
  struct Piece {
    uintptr_t begin;
    uintptr_t end;
  };
  // In pieces on piece-aligned boundaries, so that no page between two
  // pieces is left out.
  constexpr uintptr_t kPiece = uintptr_t{4} << 20;
  constexpr uintptr_t kParallelFrom = uintptr_t{16} << 20;
  std::vector<Piece> pieces;
  uintptr_t total = 0;
  for (const ByteRange& r : ranges) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(r.begin);
    const uintptr_t end = begin + r.bytes;
    for (uintptr_t at = begin; at < end;) {
      const uintptr_t to = std::min(end, (at / kPiece + 1) * kPiece);
      pieces.push_back(Piece{at, to});
      at = to;
    }
    total += r.bytes;
  }
  const auto populate = [&pieces](size_t i) {
    populate_ahead(reinterpret_cast<const void*>(pieces[i].begin), pieces[i].end - pieces[i].begin);
  };
  if (total < kParallelFrom) {
    for (size_t i = 0; i < pieces.size(); ++i) populate(i);
  } else {
    (void)pool.run(pieces.size(), populate);  // a hint: nothing in it fails
  }
}

void free_large(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kLargeBlock) {
    std::free(p);
  } else {
    unmap(p, mapped_size(bytes));
  }
}

}  // namespace tarnvale
