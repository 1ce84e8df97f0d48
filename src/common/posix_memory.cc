/*
 * Thin wrappers over mmap, munmap and madvise. Only map_anonymous reports failure, turning
 * MAP_FAILED into nullptr; unmap and both advice calls discard their results.
 */
#include "common/posix_memory.h"

#include <sys/mman.h>
#include <unistd.h>

namespace tarnvale {

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

void* map_anonymous(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap(void* p, size_t bytes) { ::munmap(p, bytes); }

// Where the headers lack MADV_HUGEPAGE the body is empty, hence the unused-parameter markings.
void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] size_t bytes) {
#ifdef MADV_HUGEPAGE
  ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
}

void advise_populate_write(void* p, size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // the C library's headers may predate it
#endif
  ::madvise(p, bytes, MADV_POPULATE_WRITE);
}

}  // namespace tarnvale
