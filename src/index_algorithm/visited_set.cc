#include "index_algorithm/visited_set.h"

#include <algorithm>

#include "common/thread_state.h"

namespace tarnvale {

VisitedHashSet::VisitedHashSet(size_t expected) {
  size_t cap = 1024;
  while (cap < expected * 2) cap <<= 1;
  slots_.assign(cap, kEmpty);
  mask_ = cap - 1;
}

void VisitedHashSet::grow() {
  std::vector<uint32_t> old;
  old.swap(slots_);
  slots_.assign(old.size() * 2, kEmpty);
  mask_ = slots_.size() - 1;
  for (uint32_t s : old) {
    if (s == kEmpty) continue;
    size_t i = hash(s) & mask_;
    while (slots_[i] != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

namespace {

// The thread's tags, the distances remembered beside them, and the epoch
// of its current search (even, from 2 up; epoch + 1 marks remembered
// distances). A distance is read only for a node tagged epoch + 1 by the
// current search, which wrote it first, so the distances are never cleared.
struct VisitedTags {
  std::vector<uint16_t> tags;
  std::vector<float> dists;
  uint16_t epoch = 0;
  uint64_t searches = 0;
};

thread_local VisitedTags t_visited_tags;
ThreadStateUse g_visited_tags_use([] { keep_used(t_visited_tags); });

// A thread's first searches allocate tags (zero-filled, once) only for
// indexes up to this many nodes, since a short-lived worker thread would pay
// for the whole array; a thread that keeps searching earns them for larger
// indexes up to the second limit. Beyond that a hash set sized to the search
// is used, whose memory follows what the search reaches.
constexpr size_t kFreshTagLimit = size_t{1} << 18;
constexpr uint64_t kSearchesBeforeLargeTags = 64;
constexpr size_t kMaxTagNodes = size_t{1} << 24;

}  // namespace

VisitedSet::VisitedSet(size_t node_count, size_t expected) {
  VisitedTags& t = t_visited_tags;
  ++t.searches;
  if (t.tags.size() < node_count) {
    const bool may_allocate =
        node_count <= kFreshTagLimit ||
        (t.searches > kSearchesBeforeLargeTags && node_count <= kMaxTagNodes);
    if (may_allocate) {
      // Geometric growth: an index being built grows one node at a time.
      // Growth for a small index stops at the fresh limit.
      size_t size = std::max<size_t>({node_count, t.tags.size() * 2, 1024});
      if (node_count <= kFreshTagLimit) size = std::min(size, kFreshTagLimit);
      // Distances first: should the tags' allocation fail, the distances
      // still cover every tag (dists.size() >= tags.size() always).
      t.dists.resize(size);
      t.tags.assign(size, 0);
      t.epoch = 0;
    }
  }
  if (t.tags.size() >= node_count) {
    // About to wrap: tags left by earlier searches could match again.
    if (t.epoch >= 0xFFFCu) {
      std::fill(t.tags.begin(), t.tags.end(), uint16_t{0});
      t.epoch = 0;
    }
    t.epoch += 2;
    tags_ = t.tags.data();
    dists_ = t.dists.data();
    epoch_ = t.epoch;
    remembered_ = static_cast<uint16_t>(t.epoch + 1);
  } else {
    hashed_.emplace(expected);
  }
}

}  // namespace tarnvale
