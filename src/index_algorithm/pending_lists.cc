#include "index_algorithm/pending_lists.h"

#include <algorithm>

#include "common/thread.h"

namespace tarnvale {

void PendingLists::open(const std::vector<std::pair<uint64_t, uint64_t>>& lists, Writer writer,
                        void* context) {
  if (lists.size() > capacity_) {
    state_ = std::make_unique<std::atomic<uint8_t>[]>(lists.size());
    capacity_ = lists.size();
  }
  for (size_t g = 0; g < lists.size(); ++g) state_[g].store(kPending, std::memory_order_relaxed);
  lists_ = lists;
  writer_ = writer;
  context_ = context;
  for (const auto& l : lists_) {
    const size_t b = bit_of(l.first);
    filter_[b / 64] |= uint64_t{1} << (b % 64);
  }
}

void PendingLists::close() {
  for (const auto& l : lists_) {
    const size_t b = bit_of(l.first);
    filter_[b / 64] &= ~(uint64_t{1} << (b % 64));
  }
  lists_.clear();
}

size_t PendingLists::find(uint64_t node, uint64_t level) const {
  const auto key = std::make_pair(node, level);
  const auto it = std::lower_bound(lists_.begin(), lists_.end(), key);
  return it != lists_.end() && *it == key ? static_cast<size_t>(it - lists_.begin()) : kNone;
}

void PendingLists::wait_for(size_t g) {
  if (is_done(g)) return;
  if (claim(g)) {
    writer_(context_, g);
    return;
  }
  // Another thread is writing it, in microseconds and without waiting for
  // anything: spin, then give the processor away.
  for (unsigned step = 0;; ++step) {
    const uint8_t s = state_[g].load(std::memory_order_acquire);
    if (s == kDone) return;
    if (s == kFailed) throw AbandonedSearch();
    spin_wait_step(step);
  }
}

}  // namespace tarnvale
