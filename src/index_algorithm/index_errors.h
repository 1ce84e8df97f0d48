// The fatal errors of index operations that find the graph inconsistent.
#ifndef TARNVALE_INDEX_ALGORITHM_INDEX_ERRORS_H_
#define TARNVALE_INDEX_ALGORITHM_INDEX_ERRORS_H_

#include <cstdint>

namespace tarnvale {

// "Node {node} out of range of {count} nodes."
[[noreturn]] void node_out_of_range(uint64_t node, uint64_t count);
// "links_len[{node}][{level}] exceeds limit {limit}."
[[noreturn]] void links_len_exceeded(uint64_t node, uint64_t level, uint64_t limit);
// "Index out of bounds."
[[noreturn]] void index_out_of_bounds();

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_INDEX_ERRORS_H_
