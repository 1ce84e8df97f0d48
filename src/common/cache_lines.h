// Loading cache lines, or taking them for writing, ahead of the accesses
// that need them.
#ifndef TARNVALE_COMMON_CACHE_LINES_H_
#define TARNVALE_COMMON_CACHE_LINES_H_

#include <cstddef>
#include <vector>

namespace tarnvale {

inline constexpr size_t kCacheLine = 64;

// Starts loading each cache line of [p, p + bytes): memory that other
// threads wrote, read soon, in one go rather than one miss after another.
inline void prefetch_lines(const void* p, size_t bytes) noexcept {
  const char* c = static_cast<const char*>(p);
  for (size_t b = 0; b < bytes; b += kCacheLine) __builtin_prefetch(c + b);
}

// Writes each cache line of [p, p + bytes) with what it holds already, so
// that the calling thread holds the lines for writing. A thread that is
// about to write memory that other threads read last does this while they
// are still busy elsewhere: its own writes then find the lines in its cache
// instead of waiting for each to be taken back from theirs in turn. Only for
// memory that no other thread uses meanwhile.
inline void touch_lines(void* p, size_t bytes) noexcept {
  for (size_t b = 0; b < bytes; b += kCacheLine) {
    volatile char* c = static_cast<char*>(p) + b;
    *c = *c;  // a volatile write: the compiler keeps it
  }
}

// touch_lines over all that v has reserved, its elements and the room
// beyond them that later writes fill.
template <typename T>
void touch_reserved(std::vector<T>& v) noexcept {
  touch_lines(v.data(), v.capacity() * sizeof(T));
}

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_CACHE_LINES_H_
