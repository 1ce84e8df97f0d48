// The platform layer's memory calls (posix.h holds the rest of the layer):
// anonymous mappings and advice to the kernel about their pages.
//
// Advice is only a hint: where the system declines it, nothing changes but
// speed, so those calls report nothing.
#ifndef TARNVALE_COMMON_POSIX_MEMORY_H_
#define TARNVALE_COMMON_POSIX_MEMORY_H_

#include <cstddef>

namespace tarnvale {

// The size of a memory page.
size_t page_size();

// A new private, anonymous, read-write mapping of `bytes` (zero-filled);
// nullptr when the system refuses it.
void* map_anonymous(size_t bytes);

// Unmaps [p, p + bytes), which lies within a mapping.
void unmap(void* p, size_t bytes);

// Asks that [p, p + bytes) be backed by huge pages (MADV_HUGEPAGE).
void advise_huge_pages(void* p, size_t bytes);

// Asks that the pages of [p, p + bytes), both ends page-aligned, be given
// memory now as if written (MADV_POPULATE_WRITE: Linux 5.14; older kernels
// refuse it).
void advise_populate_write(void* p, size_t bytes);

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_POSIX_MEMORY_H_
