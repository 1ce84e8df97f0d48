/*
 * Numbers a chunk's pending (node, level) lists in an open-addressed table, sets each node's bit
 * in the gate filter, and lets a reader either write a pending list itself or wait for its writer.
 * start() sizes the table and claim states, list_of() numbers the lists, open() arms one claim
 * state per list, and close() clears the filter bits and slots that numbering set.
 */
#include "index_algorithm/pending_lists.h"

#include <algorithm>
#include <memory>

#include "common/cache_lines.h"

namespace tarnvale {

void PendingLists::start(size_t changes) {
  close();
  size_t size = 64;
  while (size < 2 * changes) size *= 2;
  if (table_.size() != size) table_.assign(size, 0);
  lists_.reserve(changes);
  if (changes > capacity_) {
    // Claim states are reallocated only when a run needs more than any run before it.
    state_ = std::make_unique<ClaimOnce[]>(changes);
    capacity_ = changes;
  }
}

size_t PendingLists::list_of(uint64_t node, uint64_t level) {
  for (size_t s = slot_of(node, level);; s = (s + 1) & (table_.size() - 1)) {
    if (table_[s] == 0) {
      // Within the room start() made: never more lists than changes.
      table_[s] = static_cast<uint32_t>(lists_.size() + 1);
      lists_.emplace_back(node, level);
      const size_t b = ListGate::bit_of(node);
      filter_[b / 64] |= uint64_t{1} << (b % 64);
      return lists_.size() - 1;
    }
    const size_t g = table_[s] - 1;
    if (lists_[g].first == node && lists_[g].second == level) return g;
  }
}

void PendingLists::open(Writer writer, void* context) {
  for (size_t g = 0; g < lists_.size(); ++g) state_[g].open();
  writer_ = writer;
  context_ = context;
}

void PendingLists::close() {
  for (const auto& l : lists_) {
    const size_t b = ListGate::bit_of(l.first);
    // Every list's bit is cleared, so a bit shared by two nodes also ends clear.
    filter_[b / 64] &= ~(uint64_t{1} << (b % 64));
  }
  if (!lists_.empty()) std::fill(table_.begin(), table_.end(), 0);
  lists_.clear();
}

void PendingLists::warm() noexcept {
  close();
  touch_reserved(lists_);
  touch_lines(table_.data(), table_.size() * sizeof(table_[0]));
  touch_lines(filter_.data(), sizeof filter_);
}

size_t PendingLists::find(uint64_t node, uint64_t level) const {
  if (lists_.empty()) return kNone;
  for (size_t s = slot_of(node, level);; s = (s + 1) & (table_.size() - 1)) {
    if (table_[s] == 0) return kNone;
    const size_t g = table_[s] - 1;
    if (lists_[g].first == node && lists_[g].second == level) return g;
  }
}

void PendingLists::wait_for(size_t g) {
  if (is_done(g)) return;
  // The caller that claims the list writes it itself; any other caller waits until the list leaves
  // the claimed state.
  if (claim(g)) {
    writer_(context_, g);
    return;
  }
  // Another thread is writing it, in microseconds and without waiting for
  // anything.
  if (state_[g].wait_past(ClaimOnce::kClaimed) == ClaimOnce::kFailed) throw AbandonedSearch();
}

}  // namespace tarnvale
