// The check a search makes before it reads a link list, so that while a
// batch is still writing some lists a search reads each of them only once
// written.
#ifndef TARNVALE_INDEX_ALGORITHM_LIST_GATE_H_
#define TARNVALE_INDEX_ALGORITHM_LIST_GATE_H_

#include <cstddef>
#include <cstdint>

namespace tarnvale {

// With no filter (the default: no batch is writing), every list is final and
// the check is one comparison. Otherwise the filter holds one bit per hash of
// a node: a list whose node's bit is clear is final too, and only the others
// go to the writer's side, which may write the list there or wait for it.
// Most lists a search reads answer with one load.
//
// The filter is small (eight cache lines) on purpose. The batch sets its
// bits for the next chunk's lists while every other thread has just been
// reading it, and each line it writes must first be taken back from their
// caches: with a line per bit or two (a filter of 64 Ki bits) that cost
// about a hundred cycles per list, on the one thread that works while the
// others wait. A chunk has about a hundred lists pending, so about one node
// in forty takes the exact check instead, a hash probe, on threads that run
// in parallel.
struct ListGate {
  static constexpr unsigned kFilterLog2 = 12;
  static constexpr size_t kFilterBits = size_t{1} << kFilterLog2;
  static size_t bit_of(uint64_t node) {
    return static_cast<size_t>((node * 0x9E3779B97F4A7C15ull) >> (64 - kFilterLog2));
  }

  const uint64_t* filter = nullptr;  // kFilterBits bits, or null
  // Return once (node, level) holds its final words, or throw.
  void (*wait_for)(void* owner, uint64_t node, uint64_t level) = nullptr;
  // Whether (node, level) can be read now without waiting.
  bool (*is_ready)(const void* owner, uint64_t node, uint64_t level) = nullptr;
  void* owner = nullptr;

  bool maybe_pending(uint64_t node) const {
    const size_t b = bit_of(node);
    return (filter[b / 64] >> (b % 64)) & 1;
  }
  void wait(uint64_t node, uint64_t level) const {
    if (filter != nullptr && maybe_pending(node)) wait_for(owner, node, level);
  }
  bool ready(uint64_t node, uint64_t level) const {
    return filter == nullptr || !maybe_pending(node) || is_ready(owner, node, level);
  }
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_LIST_GATE_H_
