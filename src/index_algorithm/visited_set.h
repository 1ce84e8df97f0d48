// The set of nodes one graph search has reached.
#ifndef TARNVALE_INDEX_ALGORITHM_VISITED_SET_H_
#define TARNVALE_INDEX_ALGORITHM_VISITED_SET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnvale {

// Ids of the nodes reached by one search. Open addressing with linear
// probing over 32-bit slots, sized to what the search reaches (kept at most
// half full). Ids are below 2^32; the one id equal to the empty-slot marker
// is tracked by a flag of its own.
class VisitedHashSet {
 public:
  explicit VisitedHashSet(size_t expected);

  // Adds id; true when it was not there before.
  bool insert(uint32_t id) {
    if (id == kEmpty) {
      bool fresh = !has_marker_id_;
      has_marker_id_ = true;
      return fresh;
    }
    size_t i = hash(id) & mask_;
    while (true) {
      const uint32_t s = slots_[i];
      if (s == id) return false;
      if (s == kEmpty) break;
      i = (i + 1) & mask_;
    }
    slots_[i] = id;
    if (++size_ * 2 > slots_.size()) grow();
    return true;
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  static size_t hash(uint32_t id) {
    return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 32);
  }

  void grow();

  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  bool has_marker_id_ = false;
};

// The nodes reached by one search: the thread's reusable tags (one per node,
// a node being visited when its tag equals the search's epoch, so that
// starting a search is one increment, not a clearing), or a hash set sized
// to the search when the thread has no tags for an index this large. With
// tags, a node not yet visited can also carry its distance to the query,
// computed ahead of the visit (tag epoch + 1). Tags are 16 bits, so that
// those of a small index stay in the first-level cache; the distances lie
// in an array of their own, touched only for the nodes computed ahead.
// Every id must be checked against the node count before it is used. One
// search at a time per thread: each runs to its end (or throws) before the
// next begins.
class VisitedSet {
 public:
  VisitedSet(size_t node_count, size_t expected);

  enum Visit { kSeen, kFresh, kFreshKnown };

  // Marks id visited: kSeen when it was already, kFreshKnown when its
  // distance was remembered before (distance(id) gives it).
  Visit visit(uint32_t id) {
    if (tags_ != nullptr) {
      uint16_t& t = tags_[id];
      if (t == epoch_) return kSeen;
      const bool known = t == remembered_;
      t = epoch_;
      return known ? kFreshKnown : kFresh;
    }
    return hashed_->insert(id) ? kFresh : kSeen;
  }

  // visit() for each of ids[0..count), in order, without a branch per id
  // where tags are used: the ids fresh to this search go to fresh (their
  // number into *fresh_count), those of them without a remembered distance
  // also to need (*need_count). Both arrays need room for count ids.
  void visit_all(const uint32_t* ids, size_t count, uint32_t* fresh, size_t* fresh_count,
                 uint32_t* need, size_t* need_count) {
    size_t f = 0, k = 0;
    if (tags_ != nullptr) {
      for (size_t j = 0; j < count; ++j) {
        const uint32_t id = ids[j];
        const uint16_t t = tags_[id];
        tags_[id] = epoch_;
        fresh[f] = id;
        need[k] = id;
        f += t != epoch_;
        k += (t != epoch_) & (t != remembered_);
      }
    } else {
      for (size_t j = 0; j < count; ++j) {
        if (!hashed_->insert(ids[j])) continue;
        fresh[f++] = ids[j];
        need[k++] = ids[j];
      }
    }
    *fresh_count = f;
    *need_count = k;
  }

  // Whether distances can be remembered (tags, not the hash set).
  bool remembers() const { return tags_ != nullptr; }

  // Claims an id neither visited nor remembered for a distance computed
  // ahead: true when the caller is to remember(id, d) it.
  bool claim(uint32_t id) {
    uint16_t& t = tags_[id];
    if (t == epoch_ || t == remembered_) return false;
    t = remembered_;
    return true;
  }
  // claim() for each of ids[0..count) in order, without a branch per id,
  // until *need_count reaches limit: the claimed ids go to need from
  // *need_count on. Ids at or above node_count are passed over unread (they
  // come from lists not yet checked). With tags only.
  void claim_all(const uint32_t* ids, size_t count, uint64_t node_count, uint32_t* need,
                 size_t* need_count, size_t limit) {
    size_t k = *need_count;
    for (size_t j = 0; j < count && k < limit; ++j) {
      const uint32_t id = ids[j];
      const bool in_range = id < node_count;
      const uint32_t at = in_range ? id : 0;  // tag 0 is then written back unchanged
      const uint16_t t = tags_[at];
      const bool take = in_range & (t != epoch_) & (t != remembered_);
      tags_[at] = take ? remembered_ : t;
      need[k] = id;
      k += take;
    }
    *need_count = k;
  }
  void remember(uint32_t id, float d) { dists_[id] = d; }
  float distance(uint32_t id) const { return dists_[id]; }

 private:
  uint16_t* tags_ = nullptr;
  float* dists_ = nullptr;
  uint16_t epoch_ = 0;
  uint16_t remembered_ = 0;  // epoch_ + 1
  std::optional<VisitedHashSet> hashed_;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_VISITED_SET_H_
