// An allocator for the index's large arrays, backed by huge pages where the
// system allows them.
#ifndef TARNVALE_COMMON_HUGE_PAGES_H_
#define TARNVALE_COMMON_HUGE_PAGES_H_

#include <algorithm>
#include <cstddef>
#include <new>
#include <span>
#include <vector>

namespace tarnvale {

class TaskPool;

// Memory for `bytes`; never null (std::bad_alloc instead). Blocks of several
// mebibytes are aligned to 2 MiB and the kernel is asked, before their first
// touch, to back them with huge pages: the rows and links of a large index
// are then read through a few hundred TLB entries instead of tens of
// thousands, and filling them takes one page fault per 2 MiB. A hint only:
// where the system declines it, the memory is ordinary.
void* allocate_large(size_t bytes);
// Frees what allocate_large(bytes) gave.
void free_large(void* p, size_t bytes);

// Asks the system to give the whole pages inside [begin, begin + bytes)
// memory now (zero-filled, as huge pages where the block allows them), so
// that the first writes there take no page faults: filling a large array
// one row at a time otherwise stops at every new page. Only a hint: where
// the system cannot, the pages come on first touch as before.
void populate_ahead(const void* begin, size_t bytes);

// A stretch of memory that populate_all maps ahead.
struct ByteRange {
  const void* begin;
  size_t bytes;
};

// The room that `count` more elements of v fill, within what v has reserved
// beyond its elements.
template <typename Vector>
ByteRange spare_room(const Vector& v, size_t count) {
  using T = typename Vector::value_type;
  const size_t spare = (v.capacity() - v.size()) * sizeof(T);
  return ByteRange{v.data() + v.size(), std::min(spare, count * sizeof(T))};
}

// populate_ahead for every range; when they are much, by the threads of
// `pool` side by side: on a virtual machine a page's first mapping can also
// be a fault in the host, and those take long.
void populate_all(std::span<const ByteRange> ranges, TaskPool& pool);

template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { free_large(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector whose storage comes from allocate_large.
template <typename T>
using LargeVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_HUGE_PAGES_H_
