// Linking a new node into one level: its own neighbour selection, then a
// link back from each selected neighbour, re-selecting a full list.

#include "index_algorithm/hnsw_linking.h"

#include <algorithm>
#include <utility>

#include "common/panic.h"
#include "index_algorithm/hnsw_index.h"

namespace tarnvale {

namespace {

// A new node is linked on each of its levels once, before anything links to
// it there.
void require_no_links(const LinkDraft& d) {
  if (d.count != 0) panic("Links are not empty.");
}

}  // namespace

LinkDraft& LinkDrafts::get(const HNSWIndex& index, uint64_t node, uint64_t level) {
  for (LinkDraft& d : drafts_) {
    if (d.node == node && d.level == level) return d;
  }
  drafts_.push_back(index.draft_links(node, level));
  return drafts_.back();
}

void LinkDrafts::commit(HNSWIndex& index) const {
  for (const LinkDraft& d : drafts_) index.commit_links(d);
}

LinkDraft HNSWIndex::draft_links(uint64_t node, uint64_t level) const {
  std::span<const uint32_t> links = get_links(node, level);  // checks node and level
  LinkDraft d;
  d.node = node;
  d.level = level;
  d.slots.reserve(config_.slots_on(level));
  d.slots.assign(links.begin(), links.end());
  d.count = links.size();
  return d;
}

void HNSWIndex::commit_links(const LinkDraft& d) {
  // Every slot the draft knows, then the counter; no allocation, and the
  // node and level were checked when the draft was loaded.
  put_links(d.node, d.level, d.slots);
  if (d.count < d.slots.size()) {
    put_links(d.node, d.level, std::span<const uint32_t>(d.slots.data(), d.count));
  }
}

std::vector<uint32_t> HNSWIndex::select_neighbours(ResultSet candidates,
                                                   ColumnSharing* sharing) const {
  // At most M on every level, level 0 included (where lists hold M0).
  const std::vector<CandidatePair> sel =
      std::move(candidates).heuristic(config_.M, *this, sharing);
  std::vector<uint32_t> ids;
  ids.reserve(sel.size());
  for (const CandidatePair& p : sel) ids.push_back(static_cast<uint32_t>(p.index));
  return ids;
}

void HNSWIndex::draft_own_links(LinkDraft& d, std::span<const uint32_t> selected) const {
  require_no_links(d);
  if (d.slots.size() < selected.size()) d.slots.resize(selected.size());
  std::copy(selected.begin(), selected.end(), d.slots.begin());
  d.count = selected.size();
}

void HNSWIndex::draft_back_link(LinkDraft& d, uint64_t from) const {
  const uint64_t limit = config_.slots_on(d.level);
  const size_t c = d.count;
  if (c < limit) {
    // Room left: one more slot.
    if (c == d.slots.size()) {
      d.slots.push_back(static_cast<uint32_t>(from));
    } else {
      d.slots[c] = static_cast<uint32_t>(from);
    }
    d.count = c + 1;
    return;
  }
  // Full: re-select the list from `from` (offered first) and the old list,
  // with their distances to the list's node computed together.
  std::vector<uint64_t> others;
  others.reserve(c + 1);
  others.push_back(from);
  others.insert(others.end(), d.slots.begin(), d.slots.begin() + c);
  std::vector<float> dists(others.size());
  node_distances_to(d.node, others, dists.data());
  ResultSet rs(limit + 1);
  for (size_t j = 0; j < others.size(); ++j) rs.add(others[j], dists[j]);
  const std::vector<CandidatePair> sel = std::move(rs).heuristic(limit, *this);
  // sel holds at most limit = c pairs, within the slots already known.
  for (size_t j = 0; j < sel.size(); ++j) d.slots[j] = static_cast<uint32_t>(sel[j].index);
  d.count = sel.size();
}

void HNSWIndex::draft_new_links(LinkDrafts& drafts, uint64_t node, uint64_t level,
                                ResultSet candidates) const {
  const std::vector<uint32_t> selected = select_neighbours(std::move(candidates));
  draft_own_links(drafts.get(*this, node, level), selected);
  for (uint32_t o : selected) draft_back_link(drafts.get(*this, o, level), node);
}

void HNSWIndex::connect_new_links(uint64_t node, uint64_t level, ResultSet candidates) {
  LinkDrafts drafts;
  draft_new_links(drafts, node, level, std::move(candidates));
  drafts.commit(*this);
}

}  // namespace tarnvale
