// How many threads batch insertion uses: the default worker count stored in
// a new index, and the most threads one batch runs at once.
#ifndef TARNVALE_INDEX_ALGORITHM_WORKER_COUNT_H_
#define TARNVALE_INDEX_ALGORITHM_WORKER_COUNT_H_

#include <cstdint>

namespace tarnvale {

// The worker count from the two environment values (nullptr when unset) and
// the CPU count (0 when it could not be read):
//  - RAYON_NUM_THREADS, when it is a number: itself when positive, the CPU
//    count when 0;
//  - otherwise RAYON_RS_NUM_CPUS, when it is a positive number;
//  - otherwise the CPU count; 1 when that is 0.
// "A number" is an optional '+' followed by ASCII digits that fit in 64 bits.
uint64_t worker_count_from(const char* rayon_num_threads, const char* rayon_rs_num_cpus,
                           uint64_t cpus);

// The process's default worker count (CPUs available to it, overridden by
// RAYON_NUM_THREADS / RAYON_RS_NUM_CPUS), read once per process. A new index
// stores it as its chunk size.
uint64_t default_worker_count();

// The most threads one batch insertion runs at once: the CPUs available to
// the process (read once), at least 1, whatever worker count an index
// stores. Links do not depend on the number of threads that compute them.
uint64_t batch_thread_limit();

// Tests only: replaces the limit above (0 goes back to the CPU count).
void set_batch_thread_limit_for_testing(uint64_t limit);

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_WORKER_COUNT_H_
