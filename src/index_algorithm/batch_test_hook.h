// A test hook inside the parallel steps of batch insertion.
#ifndef TARNVALE_INDEX_ALGORITHM_BATCH_TEST_HOOK_H_
#define TARNVALE_INDEX_ALGORITHM_BATCH_TEST_HOOK_H_

#include <cstddef>

namespace tarnvale {

// The parallel steps of a chunk: the new nodes' searches (one task per
// node), the working out of the changed lists (one task per list), a
// selection on a level above 0, which a node's search hands to another
// thread, the searches above level 0 of a node of the next chunk, made
// ahead of that chunk's turn (the last two numbered by the node's place in
// its chunk), and the writing of one list above level 0 that a chunk links
// in its own run for those searches (numbered in the order written).
enum class BatchStep { kSearch, kLink, kSelect, kSearchAhead, kEarlyLink };

// Called at the start of every task of a parallel chunk; tests set one that
// throws to show what a failing task (memory exhausted) leaves behind. Null
// in normal use. Set it only while no batch runs.
using BatchTestHook = void (*)(BatchStep step, size_t task);
void set_batch_test_hook(BatchTestHook hook);

// Runs the hook, if any.
void run_batch_test_hook(BatchStep step, size_t task);

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_BATCH_TEST_HOOK_H_
