// Bounds that index creation enforces and the decoder holds stored indexes to.
#ifndef TARNVALE_INDEX_ALGORITHM_HNSW_LIMITS_H_
#define TARNVALE_INDEX_ALGORITHM_HNSW_LIMITS_H_

#include <cstdint>

namespace tarnvale {

// Link slots hold 32-bit ids, so an index holds at most this many nodes.
inline constexpr uint64_t kMaxNodes = uint64_t{1} << 32;

// Requests for more links per node are cut to this (with a warning).
inline constexpr uint64_t kMaxM = 10000;

// Below 2 links per node the level factor 1 / ln M is infinite (M = 1) or the
// graph has no links at all (M = 0); such requests are raised to 2.
inline constexpr uint64_t kMinM = 2;

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_HNSW_LIMITS_H_
