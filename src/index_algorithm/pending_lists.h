// The link lists that a batch chunk's linking is still writing while the next
// chunk's searches already read the graph.
#ifndef TARNVALE_INDEX_ALGORITHM_PENDING_LISTS_H_
#define TARNVALE_INDEX_ALGORITHM_PENDING_LISTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/claim_once.h"
#include "index_algorithm/list_gate.h"

namespace tarnvale {

// Thrown to a search that waited for a list whose writer failed. It never
// leaves the batch: the writer's own failure is what the batch reports.
struct AbandonedSearch : std::exception {
  const char* what() const noexcept override { return "a list being linked failed"; }
};

// A chunk's linking changes a known set of (node, level) lists, each written
// by one call of a writer. The next chunk's searches run meanwhile, and a
// search that reaches one of those lists first has it written: by itself,
// when nobody has begun it yet, else by waiting for whoever has. Every other
// list already holds what it will hold after the linking. So each search
// reads the graph exactly as it stands once the chunk is linked, the
// searches start at once, and what no search needed is written by threads
// that have finished their searches.
//
// Protocol, on the calling thread before the tasks start: start(), then
// list_of() for every change to come (numbering the lists in the order of
// first use), then open(); close() after all tasks have ended. During the
// run, claim(g) gives list g to one caller, which then calls the writer for
// it; the writer calls done(g) after writing the list (or failed(g)) and
// waits for nothing. Readers call gate().wait() before reading a list. Each
// list's state is a ClaimOnce (claim_once.h), opened by open(): a done(g)
// happens before the return of every wait that sees it, so the list's words
// are visible to the reader.
class PendingLists {
 public:
  // Writes list g, or throws after calling failed(g).
  using Writer = void (*)(void* context, size_t g);

  // Room for up to `changes` lists; forgets the lists of the last run.
  void start(size_t changes);
  // The number of (node, level)'s list, the next one on its first use.
  size_t list_of(uint64_t node, uint64_t level);
  size_t lists() const { return lists_.size(); }
  const std::pair<uint64_t, uint64_t>& list(size_t g) const { return lists_[g]; }
  // The lists numbered since start() are about to be written.
  void open(Writer writer, void* context);
  void close();
  bool empty() const { return lists_.empty(); }
  // close(), then one write to every cache line that numbering lists will
  // write, so that the calling thread holds them when it numbers: a line
  // that other threads read last must first be taken back from their
  // caches, one after another. Only while no other thread uses this object.
  void warm() noexcept;

  // True for the one caller that is to write list g.
  bool claim(size_t g) { return state_[g].claim(); }
  void done(size_t g) { state_[g].finish(true); }
  void failed(size_t g) { state_[g].finish(false); }
  bool is_done(size_t g) const { return state_[g].state() == ClaimOnce::kDone; }

  // Has every list on `level` or above written, as a search reaching it
  // would: by the caller where nobody has begun it, else by waiting for
  // whoever has (throws AbandonedSearch when that one failed).
  void settle_from_level(uint64_t level) {
    for (size_t g = 0; g < lists_.size(); ++g) {
      if (lists_[g].second >= level) wait_for(g);
    }
  }

  // What the searches check before reading a list: open for every list when
  // none is pending. It points into this object.
  ListGate gate() {
    if (empty()) return ListGate{};
    return ListGate{filter_.data(), &PendingLists::wait_thunk, &PendingLists::ready_thunk, this};
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t slot_of(uint64_t node, uint64_t level) const {
    const uint64_t h = (node * 0x9E3779B97F4A7C15ull) ^ (level * 0xC2B2AE3D27D4EB4Full);
    return static_cast<size_t>(h >> 32) & (table_.size() - 1);
  }
  size_t find(uint64_t node, uint64_t level) const;
  void wait_for(size_t g);
  // The slow side of the gate, for a node whose filter bit is set.
  static void wait_thunk(void* self, uint64_t node, uint64_t level) {
    PendingLists& p = *static_cast<PendingLists*>(self);
    const size_t g = p.find(node, level);
    if (g != kNone) p.wait_for(g);
  }
  static bool ready_thunk(const void* self, uint64_t node, uint64_t level) {
    const PendingLists& p = *static_cast<const PendingLists*>(self);
    const size_t g = p.find(node, level);
    return g == kNone || p.is_done(g);
  }

  std::vector<std::pair<uint64_t, uint64_t>> lists_;  // list g's (node, level)
  // Open addressing over the list numbers plus one (0: empty), at most half
  // full.
  std::vector<uint32_t> table_;
  // The gate's filter: the bits of the nodes of lists_.
  std::array<uint64_t, ListGate::kFilterBits / 64> filter_{};
  std::unique_ptr<ClaimOnce[]> state_;
  size_t capacity_ = 0;
  Writer writer_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_PENDING_LISTS_H_
