// Batch insertion: chunks of inner_batch_size vectors, each inserted one at a
// time or, for large enough chunks into large enough indexes, in parallel:
// every new node searches the graph as it stood before the chunk and selects
// its own neighbours, then the link changes are worked out and written list
// by list.
//
// Why the parallel linking gives the links of linking the chunk's nodes one
// after another in (node, level) order: linking node a on level L writes a's
// own list there (its first change: only later chunk members can link back
// to a) and adds a back to the lists of the nodes it selected, each change
// reading only the list it changes and the stored rows. So the changes to
// one (node, level) list, applied in that order, give the same list whatever
// happens to the other lists meanwhile; the lists are worked out in parallel,
// each by one thread, which writes it when done.
//
// Why the next chunk may search while a chunk is being linked: the lists the
// linking changes are known once the chunk's searches are done, and the next
// chunk's searches have exactly those written before they read them
// (pending_lists.h); every other list already holds what it will hold after
// the linking. So they read the graph as it stands after the chunk, as if
// the chunks ran one after the other, and the lists no search needed are
// written by the threads whose searches ended first, instead of all threads
// waiting for the linking between the chunks.
//
// Why the next chunk's searches above level 0 may run while a chunk that
// keeps the top level and entry point is searched: once the chunk in flight
// has its lists above level 0 written, and this chunk its own there, every
// list there holds what it will hold after this chunk, and nothing writes
// one until the next chunk is linked: searches of those levels read then
// what they would read in their own turn. This chunk's lists above level 0
// (when it has a member there) are written in its own run for that: once
// every member has read all it reads there (its descent and its levels
// above 0 are done), by the first search ahead to get there, while the
// other searches ahead wait; the chunk's plan then leaves them out. A
// member above level 0 (in two chunks of five at 8 nodes a chunk) otherwise
// searches two levels or more while the rest of its chunk waits for it;
// ahead, its levels above 0 are searched by a thread done with its own
// search, and that task lets the run end without it (TaskPool::
// release_task), going on while the next run begins. The next chunk is
// appended (its levels drawn) before this chunk's run for it, and taken
// back, draws and all, when this chunk fails; when searches ahead of this
// chunk may still be under way then, only where no array moves and no node
// is flagged deleted, since those searches took every size they use before
// their run could end and then read no deleted flag (whose words an append
// writes): otherwise it waits for them first.
//
// Why no wait here lasts for ever: one pool run holds, in this order, the
// chunk's searches (tasks 0 to m - 1), the next chunk's searches ahead, the
// writes of the lists of the chunk in flight, the hand-off tasks, then the
// help tasks (help_select), and the pool hands tasks out in ascending order,
// so a task's lower-numbered tasks have all been claimed by threads that run
// them. A search (ahead or not) waits for a list only once another thread
// has claimed it, and that thread writes it without waiting for anything. A
// search waits for a handed-off selection only once a hand-off task has
// claimed it, and that task selects without waiting. A hand-off task waits
// for its member's search, a lower-numbered task, which either hands the
// level over or, ending in any way, withdraws it. For a member searched
// ahead, its search and hand-off tasks wait for the search ahead instead,
// which began in the run before and waits for nothing once it let that run
// end. A search ahead waits for the chunk's lists above level 0 to be
// linked, and the one linking them waits for the members' searches,
// lower-numbered tasks that pass their levels above 0 without waiting for
// it, and for their handed selections, each selected without waiting by
// whoever claimed it (or by itself). A help task waits for the members'
// tasks to end, all lower-numbered, and meanwhile computes passes of the
// selection columns they offer, which wait for nothing; a member waits for a
// pass only once a help task has claimed it, and when taking its column back
// only for the help tasks inside it, each finishing the one pass it is on
// (and a help task, released at once, never holds up its run's end). In a
// run with searches ahead the calling thread claims no task after the
// members' searches while another thread runs (TaskPool::run's
// caller_below), which changes none of this: the tasks are still claimed in
// ascending order, by threads that run them. So every wait is for work that
// a running thread finishes without waiting in turn.

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/cache_lines.h"
#include "common/claim_once.h"
#include "common/panic.h"
#include "common/thread.h"
#include "index_algorithm/batch_test_hook.h"
#include "index_algorithm/hnsw_batch.h"
#include "index_algorithm/hnsw_linking.h"
#include "index_algorithm/worker_count.h"

namespace tarnvale {

namespace {

// Below this many vectors a chunk is not worth the threads.
constexpr size_t kMinParallelChunk = 3;

std::atomic<BatchTestHook> g_test_hook{nullptr};

}  // namespace

void set_batch_test_hook(BatchTestHook hook) { g_test_hook.store(hook); }

void run_batch_test_hook(BatchStep step, size_t task) {
  if (BatchTestHook hook = g_test_hook.load(std::memory_order_relaxed)) hook(step, task);
}

void BatchPipeline::search(size_t j) {
  // Counted however the task ends, for the helpers (help_select).
  struct Ended {
    BatchPipeline& p;
    ~Ended() {
      p.members_ended_.fetch_add(1);
      p.help_events_.bump();
    }
  } ended{*this};
  MemberHandOff& member = members_[j];
  size_t handed = 0;
  // Counted once the member reads no list above level 0 any more, or ends
  // (after withdrawing its slots, below): then the chunk's own lists there
  // may be written (link_upper_early).
  struct PastUpper {
    WakeWord& count;
    uint32_t members;
    bool counted = false;
    void mark() {
      if (!counted) count.add_one(members);
      counted = true;
    }
    ~PastUpper() { mark(); }
  } past_upper{early_.past_upper, static_cast<uint32_t>(ids_->size())};
  // Whatever happens, a hand-off task waiting for a level this member never
  // hands over stops waiting.
  struct Withdraw {
    MemberHandOff& m;
    const size_t& handed;
    ~Withdraw() {
      for (size_t s = handed; s < m.count; ++s) m.slots[s].state.withdraw();
    }
  } withdraw{member, handed};
  // What the entry holds is two chunks old (the chunk in flight's
  // selections are in flight_): emptied here, on this thread, rather than on
  // the caller's while every other thread waits.
  std::vector<LevelSelection>& chosen = searched_selections_[j];
  chosen.clear();
  run_batch_test_hook(BatchStep::kSearch, j);
  const std::vector<uint64_t>& ids = *ids_;
  const uint64_t a = ids[j];
  const std::span<const float> q = index_.vec_set_[a];
  const std::span<const uint64_t> before(ids.data(), j);
  std::vector<float> before_dists;
  const std::vector<float>* dists = &before_dists;
  const auto per_level = [&](uint64_t l, ResultSet rs) {
    add_members_before(rs, l, before, *dists);
    if (l > 0 && handed < member.count) {
      HandedSelection& slot = member.slots[handed++];
      slot.candidates = std::move(rs);
      slot.state.open();
      chosen.push_back(LevelSelection{l, {}, 0, {}});  // filled in below
    } else {
      chosen.push_back(
          LevelSelection{l, index_.select_neighbours(std::move(rs), &columns_[j]), 0, {}});
    }
  };
  if (searched_ahead(j)) {
    // Its levels above 0 were searched ahead, each handed over in its slot
    // (member's, top first, one per level down to 1): level 0 is left.
    SearchedAhead& s = current_.members[j];
    handed = member.count;
    // Under way on another thread: spun for, as the pool's own waits are.
    const uint32_t state = s.state.wait_until(
        [](uint32_t v) { return v != kSearching; }, [] { return true; });
    if (state == kFailed) std::rethrow_exception(s.error);
    past_upper.mark();
    for (size_t k = 0; k < member.count; ++k) {
      chosen.push_back(LevelSelection{member.count - k, {}, 0, {}});
    }
    dists = &s.before_dists;
    index_.resume_insertion_searches(q, 0, s.start, pending_->gate(), per_level);
  } else {
    // Distances to the chunk members before a, computed once for all levels
    // (and together: several sums cost about as much as one).
    before_dists.resize(j);
    index_.node_distances_to(a, before, before_dists.data());
    InsertionHooks hooks;
    hooks.upper_done = [&past_upper] { past_upper.mark(); };
    index_.insertion_searches(q, index_.levels_[a], pending_->gate(), per_level, 0, hooks);
  }
  // The handed-off selections: made here when nobody took them, else waited
  // for. chosen lists the levels top first, as the slots do. When the
  // chunk links its levels above 0 in this run, they are linked from the
  // slots and the plan leaves them out.
  for (size_t s = 0; s < handed; ++s) {
    HandedSelection& slot = member.slots[s];
    if (slot.state.claim()) {
      if (!select_into(j, slot)) std::rethrow_exception(slot.error);
    } else if (slot.state.wait_past(ClaimOnce::kClaimed) == ClaimOnce::kFailed) {
      std::rethrow_exception(slot.error);
    }
    if (!early_.planned) chosen[s].selected = std::move(slot.selected);
  }
  read_counters(j);
}

void BatchPipeline::help_select() {
  helpers_.enter();
  const uint32_t run = help_run_.load();
  const uint32_t m = run_members_;
  pool_.release_task();
  while (true) {
    // Read before looking, so that a change after the look ends the wait.
    const uint32_t seen = help_events_.load();
    if (help_run_.load() != run || members_ended_.load() >= m) break;
    for (uint32_t j = 0; j < m; ++j) columns_[j].help();
    // Never asleep here: a helper with nothing to do for long goes back to
    // the pool's own wait instead, so that no offer and no member's end
    // ever has a helper to wake (costly for the member, on a virtual
    // machine above all).
    if (!help_events_.spin_until([seen](uint32_t v) { return v != seen; }, [] { return true; })) {
      break;
    }
  }
  helpers_.leave();
}

void BatchPipeline::read_counters(size_t j) {
  const uint64_t a = (*ids_)[j];
  const ListGate gate = pending_->gate();
  for (LevelSelection& s : searched_selections_[j]) {
    if (s.level > 0 && early_.planned) continue;  // linked in this run
    // A new node's own list: no linking in flight writes it.
    s.own_counter = index_.block(a, s.level)[0];
    s.counters.resize(s.selected.size());
    for (size_t i = 0; i < s.selected.size(); ++i) {
      gate.wait(s.selected[i], s.level);
      s.counters[i] = index_.block(s.selected[i], s.level)[0];
    }
  }
}

void BatchPipeline::add_members_before(ResultSet& rs, uint64_t level,
                                       std::span<const uint64_t> before,
                                       const std::vector<float>& before_dists) const {
  for (size_t i = 0; i < before.size(); ++i) {
    if (index_.levels_[before[i]] >= level) rs.add(before[i], before_dists[i]);
  }
}

void BatchPipeline::search_ahead(size_t j) {
  SearchedAhead& s = ahead_.members[j];
  // The slots themselves: their holder moves into members_ for the member's
  // turn, maybe while this still runs.
  HandedSelection* const slots = ahead_.hand_offs[j].slots.get();
  const size_t count = ahead_.hand_offs[j].count;
  s.state.store(kSearching);
  size_t handed = 0;
  std::exception_ptr error;
  try {
    // The lists above level 0 that the linking in flight changes, and those
    // that the chunk being searched links in this run, written before this
    // task lets its run end: then nothing above level 0 changes until the
    // member's chunk is linked, and the searches below need no gate.
    pending_->settle_from_level(1);
    if (early_.planned) await_upper_links();
    // Everything read of the sizes is read before the run may end: the
    // chunk after this member's may be appended beside what follows
    // (prepare_ahead).
    const uint64_t a = ahead_.ids[j];
    const std::span<const uint64_t> before(ahead_.ids.data(), j);
    const std::span<const float> q = index_.vec_set_[a];
    s.before_dists.resize(j);
    index_.node_distances_to(a, before, s.before_dists.data());
    InsertionHooks hooks;
    hooks.begun = [this, j] {
      pool_.release_task();
      run_batch_test_hook(BatchStep::kSearchAhead, j);
    };
    // Each level's candidates handed over at once, for whoever selects
    // first in the member's turn.
    s.start = index_.insertion_searches(
        q, index_.levels_[a], ListGate{},
        [&](uint64_t l, ResultSet rs) {
          add_members_before(rs, l, before, s.before_dists);
          HandedSelection& slot = slots[handed++];
          slot.candidates = std::move(rs);
          slot.state.open();
        },
        1, hooks);
  } catch (...) {
    error = std::current_exception();
  }
  // Levels never handed over are nobody's to select (the member's search
  // reports the failure).
  for (size_t k = handed; k < count; ++k) slots[k].state.withdraw();
  if (error) s.error = error;
  // The last touch: once this is seen, the pipeline may be taken apart.
  s.state.store(error ? kFailed : kSearched);
}

void BatchPipeline::prepare_ahead(const std::vector<uint64_t>& ids, const RowMatrix& next,
                                  RandomSource& rng) {
  HNSWIndex& x = index_;
  if (next.rows() < kMinParallelChunk || *x.max_level_ == 0) return;
  const uint64_t top = *x.max_level_;
  // A chunk that raises the top moves where every search begins.
  for (uint64_t id : ids) {
    if (x.levels_[id] > top) return;
  }
  try {
    ahead_.rng_before = rng.save();
    if (!ahead_.rng_before) return;
    ahead_.rng = &rng;
    ahead_.first = x.vec_set_.len();
    ahead_.ids.clear();
    ahead_.searching.clear();
    ahead_levels_.clear();
    for (size_t i = 0; i < next.rows(); ++i) ahead_levels_.push_back(x.random_level(rng));
    // The searches ahead of the chunk about to be searched may still be
    // under way: the nodes are appended beside them only where no array
    // moves and they read no deleted flag (whose words the append writes).
    const bool beside = !current_.ids.empty() && !current_.searching.empty();
    if (beside && (x.may_have_deleted() || !x.appends_in_place(ahead_levels_))) await_ahead();
    x.reserve_nodes(next.rows());
    x.push_init_rows(next, ahead_levels_, ahead_.ids);
    if (next.rows() > ahead_.room) {
      ahead_.members = std::make_unique<SearchedAhead[]>(next.rows());
      ahead_.hand_offs = std::make_unique<MemberHandOff[]>(next.rows());
      ahead_.room = next.rows();
    }
    for (size_t j = 0; j < next.rows(); ++j) {
      SearchedAhead& s = ahead_.members[j];
      MemberHandOff& member = ahead_.hand_offs[j];
      member.count = static_cast<size_t>(std::min(x.levels_[ahead_.ids[j]], top));
      s.ahead = member.count > 0;
      s.state.store(kNotBegun);
      s.error = nullptr;
      if (s.ahead) {
        member.slots = std::make_unique<HandedSelection[]>(member.count);
        ahead_.searching.push_back(j);
      }
    }
  } catch (...) {
    // The chunk is appended in its turn instead, where a failure counts.
    drop_ahead();
  }
}

void BatchPipeline::await_ahead() noexcept {
  for (const AheadChunk* c : {&current_, &ahead_}) {
    for (size_t j : c->searching) {
      c->members[j].state.wait_until([](uint32_t v) { return v != kSearching; });
    }
  }
}

void BatchPipeline::drop_ahead() noexcept {
  if (!ahead_.rng_before) return;
  await_ahead();
  index_.truncate_nodes(ahead_.first);  // nothing when already taken back
  ahead_.rng->restore(*ahead_.rng_before);
  ahead_.rng_before.reset();
  ahead_.ids.clear();
  ahead_.searching.clear();
}

void BatchPipeline::await_upper_links() {
  if (early_.job.claim()) {
    try {
      link_upper_early();
    } catch (...) {
      early_.error = std::current_exception();
      early_.job.finish(false);
      throw;
    }
    early_.job.finish(true);
  } else if (early_.job.wait_past(ClaimOnce::kClaimed) == ClaimOnce::kFailed) {
    std::rethrow_exception(early_.error);
  }
}

void BatchPipeline::link_upper_early() {
  const std::vector<uint64_t>& ids = *ids_;
  const uint32_t m = static_cast<uint32_t>(ids.size());
  // Until then a member may still read a list that this writes.
  early_.past_upper.wait_until([m](uint32_t v) { return v >= m; });
  // The changes in the order of linking one node after another (as plan
  // orders them), each member's levels from 1 up; its selections made here
  // where nobody has claimed them yet.
  std::vector<LinkChange>& changes = early_.changes;
  changes.clear();
  for (size_t j : handing_off_) {
    MemberHandOff& member = members_[j];
    for (size_t s = member.count; s-- > 0;) {
      HandedSelection& slot = member.slots[s];
      for (;;) {
        if (slot.state.claim()) {
          if (!select_into(j, slot)) std::rethrow_exception(slot.error);
          break;
        }
        ClaimOnce::State state = slot.state.state();
        if (state == ClaimOnce::kUnready) state = slot.state.wait_past(ClaimOnce::kUnready);
        if (state == ClaimOnce::kClaimed) state = slot.state.wait_past(ClaimOnce::kClaimed);
        if (state == ClaimOnce::kDone) break;
        // Withdrawn or failed: the member's search fails the chunk.
        if (state != ClaimOnce::kOpen) throw AbandonedSearch();
      }
      const uint64_t level = member.count - s;
      changes.push_back(LinkChange{ids[j], level, kOwn, &slot.selected});
      for (uint32_t n : slot.selected) changes.push_back(LinkChange{n, level, ids[j], nullptr});
    }
  }
  // Each list's changes together, in that order.
  std::stable_sort(changes.begin(), changes.end(), [](const LinkChange& a, const LinkChange& b) {
    return a.node != b.node ? a.node < b.node : a.level < b.level;
  });
  const auto same_list = [](const LinkChange& a, const LinkChange& b) {
    return a.node == b.node && a.level == b.level;
  };
  size_t lists = 0;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i == 0 || !same_list(changes[i], changes[i - 1])) ++lists;
  }
  const size_t stride = static_cast<size_t>(index_.upper_stride());
  // Room first: a list once written is always recorded.
  early_.lists.reserve(lists);
  early_.undo.reserve(lists * stride);
  for (size_t i = 0; i < changes.size();) {
    const LinkChange& first = changes[i];
    run_batch_test_hook(BatchStep::kEarlyLink, early_.lists.size());
    LinkDraft d = index_.draft_links(first.node, first.level);
    size_t end = i;
    for (; end < changes.size() && same_list(changes[end], first); ++end) {
      draft_change(d, changes[end]);
    }
    const uint32_t* b = index_.block(first.node, first.level);
    early_.undo.insert(early_.undo.end(), b, b + stride);
    index_.commit_links(d);  // cannot fail: the node and level were checked
    early_.lists.emplace_back(first.node, first.level);
    i = end;
  }
}

void BatchPipeline::restore_lists(std::vector<std::pair<uint64_t, uint64_t>>& lists,
                                  std::vector<uint32_t>& undo) noexcept {
  const size_t stride = static_cast<size_t>(index_.upper_stride());
  for (size_t i = 0; i < lists.size(); ++i) {
    std::copy(undo.data() + i * stride, undo.data() + (i + 1) * stride,
              index_.block(lists[i].first, lists[i].second));
  }
  lists.clear();
  undo.clear();
}

bool BatchPipeline::select_into(size_t j, HandedSelection& slot) {
  try {
    run_batch_test_hook(BatchStep::kSelect, j);
    slot.selected = index_.select_neighbours(std::move(slot.candidates));
    slot.state.finish(true);
    return true;
  } catch (...) {
    slot.error = std::current_exception();
    slot.state.finish(false);
    return false;
  }
}

void BatchPipeline::select_for(size_t j) {
  MemberHandOff& member = members_[j];
  for (size_t s = 0; s < member.count; ++s) {
    HandedSelection& slot = member.slots[s];
    // Wait for the member to hand the level over, unless its search ended
    // without doing so (a failure, or an empty level it never reached).
    if (slot.state.wait_past(ClaimOnce::kUnready) == ClaimOnce::kWithdrawn) return;
    if (slot.state.claim()) {
      select_into(j, slot);  // a failure reaches the member, which reports it
    }
  }
}

void BatchPipeline::link(size_t g) {
  try {
    run_batch_test_hook(BatchStep::kLink, g);
    const LinkChange& first = flight_.changes[flight_.list_start[g]];
    LinkDraft d = index_.draft_links(first.node, first.level);
    for (size_t i = flight_.list_start[g]; i < flight_.list_start[g + 1]; ++i) {
      draft_change(d, flight_.changes[i]);
    }
    const uint32_t* b = index_.block(first.node, first.level);
    std::copy(b, b + (flight_.undo_at[g + 1] - flight_.undo_at[g]),
              flight_.undo.data() + flight_.undo_at[g]);
    index_.commit_links(d);  // cannot fail: the node and level were checked
    pending_->done(g);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(flight_.error_mu);
      if (!flight_.error) flight_.error = std::current_exception();
    }
    pending_->failed(g);
    throw;
  }
}

void BatchPipeline::search_next(const std::vector<uint64_t>& ids) {
  const uint64_t first = ids.front();
  const size_t lists = this->lists();
  std::exception_ptr e;
  try {
    ids_ = &ids;
    const size_t m = ids.size();
    // Each member empties its own entry (search), off this thread.
    searched_selections_.resize(m);
    // Helpers of the run before that are still going end at this change,
    // before any member of this run can have ended.
    retire_helpers();
    if (m > members_room_) {
      helpers_.wait_unused();
      members_ = std::make_unique<MemberHandOff[]>(m);
      columns_ = std::make_unique<OfferedColumn[]>(m);
      for (size_t j = 0; j < m; ++j) columns_[j].set_events(&help_events_);
      members_room_ = m;
    }
    members_ended_.store(0);
    run_members_ = static_cast<uint32_t>(m);
    handing_off_.clear();
    const uint64_t top = *index_.max_level_;
    // Members searched ahead search last: the thread still searching ahead
    // for one is the likeliest to take it, when done, instead of another
    // thread waiting for it.
    search_order_.clear();
    for (size_t j = 0; j < m; ++j) {
      MemberHandOff& member = members_[j];
      if (searched_ahead(j)) {
        std::swap(member, current_.hand_offs[j]);  // slots being handed over
      } else {
        search_order_.push_back(j);
        member.count = static_cast<size_t>(std::min(index_.levels_[ids[j]], top));
        if (member.count > 0) member.slots = std::make_unique<HandedSelection[]>(member.count);
      }
      if (member.count > 0) handing_off_.push_back(j);
    }
    if (!current_.ids.empty()) {
      search_order_.insert(search_order_.end(), current_.searching.begin(),
                           current_.searching.end());
    }
    // Searches ahead of the next chunk read this chunk's lists above level
    // 0 (prepare_ahead appended it only if this chunk keeps the top).
    // early_.lists is empty between runs (plan hands it on, a failure
    // writes it back).
    early_.error = nullptr;
    early_.past_upper.store(0);
    early_.planned = !handing_off_.empty() && !ahead_.searching.empty();
    if (early_.planned) early_.job.open();
    // The searches first, then those of the next chunk ahead (long ones,
    // best begun early); the lists nobody needed written, then the
    // hand-offs, then help for the last selections, after.
    const size_t aheads = ahead_.searching.size();
    const size_t handoffs = handing_off_.size();
    const size_t helpers = m - 1;
    const std::function<void(size_t)> task = [this, m, aheads, lists, handoffs](size_t i) {
      if (i < m) {
        search(search_order_[i]);
      } else if (i < m + aheads) {
        search_ahead(ahead_.searching[i - m]);
      } else if (i < m + aheads + lists) {
        link_unless_claimed(i - m - aheads);
      } else if (i < m + aheads + lists + handoffs) {
        select_for(handing_off_[i - m - aheads - lists]);
      } else {
        help_select();
      }
    };
    // The calling thread takes no search ahead: one goes on past the run's
    // end, and on this thread it would hold up the plan and the next run
    // while every other thread waits.
    e = pool_.run(m + aheads + lists + handoffs + helpers, task, aheads > 0 ? m : SIZE_MAX,
                  [this] { warm_next_plan(); });
  } catch (...) {
    // No task ran (but searches ahead from the run before may).
    ids_ = nullptr;
    await_ahead();
    index_.truncate_nodes(first);
    finish();
    throw;
  }
  ids_ = nullptr;
  // Every search ahead waited for the early links, which either were made
  // or failed (unless the linking in flight failed first).
  const bool early_failed = early_.planned && early_.job.state() != ClaimOnce::kDone;
  // Nodes are taken back below only once no search ahead reads them; the
  // lists linked early, before the chunk in flight's, whose results they
  // may have read.
  if (flight_.error || e || early_failed) await_ahead();
  if (flight_.active) {
    // Every list was claimed and either written or failed, and a failed one
    // left its error.
    if (flight_.error) {
      // This chunk's searches may have read what the linking wrote.
      const std::exception_ptr failure = flight_.error;
      restore_lists(early_.lists, early_.undo);
      take_back_in_flight();
      std::rethrow_exception(failure);
    }
    flight_.active = false;
    pending_->close();
  }
  if (e || early_failed) {
    restore_lists(early_.lists, early_.undo);
    index_.truncate_nodes(first);
    if (e) std::rethrow_exception(e);
    if (early_.error) std::rethrow_exception(early_.error);
    panic("a chunk's lists above level 0 were never linked");
  }
  try {
    plan(ids);
  } catch (...) {
    await_ahead();
    restore_lists(early_.lists, early_.undo);
    index_.truncate_nodes(first);
    throw;
  }
}

void BatchPipeline::finish() {
  if (!flight_.active) return;
  std::exception_ptr e;
  try {
    e = pool_.run(lists(), [this](size_t g) { link_unless_claimed(g); });
  } catch (...) {
    take_back_in_flight();
    throw;
  }
  if (e) {
    take_back_in_flight();
    std::rethrow_exception(e);
  }
  flight_.active = false;
  pending_->close();
}

void BatchPipeline::warm_next_plan() noexcept {
  other_pending().warm();
  touch_reserved(spare_.changes);
  touch_reserved(spare_.list_start);
  touch_reserved(spare_.undo_at);
}

void BatchPipeline::plan(const std::vector<uint64_t>& ids) {
  // The other set of lists and arrays: nothing of the chunk linked last is
  // read any more (its flight ended before the plan), nor of the one before.
  pending_ = &other_pending();
  flight_.changes.swap(spare_.changes);
  flight_.list_start.swap(spare_.list_start);
  flight_.undo_at.swap(spare_.undo_at);
  // Nothing is in flight: the buffers of the last chunk are free to reuse.
  // The changes in the order of linking one node after another: by node,
  // then by level from 0 up; for each, the own list, then the back-links in
  // selection order. Ordered by list (numbered in the order of first use),
  // keeping that order within a list.
  // The lists above level 0 left out when they were linked in the run.
  const uint64_t top_level = early_.planned ? 0 : UINT64_MAX;
  size_t count = 0;
  for (const std::vector<LevelSelection>& f : searched_selections_) {
    for (const LevelSelection& s : f) {
      if (s.level > top_level) continue;
      count += 1 + s.selected.size();
      // Written by other threads: loaded together now, rather than one miss
      // after another as the lists are numbered.
      prefetch_lines(s.selected.data(), s.selected.size() * sizeof(s.selected[0]));
      prefetch_lines(s.counters.data(), s.counters.size() * sizeof(s.counters[0]));
    }
  }
  pending_->start(count);
  order_.clear();  // (list, change) in that order
  list_counter_.resize(count);
  // Each list's counter as a member that changes it read it: nothing writes
  // a list between those reads and the linking, so every such member read
  // the same value.
  auto add = [this](const LinkChange& c, uint32_t counter) {
    const size_t g = pending_->list_of(c.node, c.level);
    if (g + 1 == pending_->lists()) list_counter_[g] = counter;
    order_.emplace_back(g, c);
  };
  for (size_t j = 0; j < ids.size(); ++j) {
    for (auto it = searched_selections_[j].rbegin(); it != searched_selections_[j].rend(); ++it) {
      if (it->level > top_level) continue;
      add(LinkChange{ids[j], it->level, kOwn, &it->selected}, it->own_counter);
      for (size_t i = 0; i < it->selected.size(); ++i) {
        add(LinkChange{it->selected[i], it->level, ids[j], nullptr}, it->counters[i]);
      }
    }
  }
  const size_t lists = pending_->lists();
  // List sizes, and the undo room: a list's write covers its counter and
  // at most its slots now, plus the own selection and one per back-link.
  flight_.list_start.assign(lists + 1, 0);
  flight_.undo_at.assign(lists + 1, 0);
  for (const auto& [g, c] : order_) {
    ++flight_.list_start[g + 1];
    flight_.undo_at[g + 1] += c.from == kOwn ? c.selected->size() : 1;
  }
  for (size_t g = 0; g < lists; ++g) {
    flight_.list_start[g + 1] += flight_.list_start[g];
    const uint64_t slots = std::min<uint64_t>(index_.config_.slots_on(pending_->list(g).second),
                                              list_counter_[g] + flight_.undo_at[g + 1]);
    flight_.undo_at[g + 1] = flight_.undo_at[g] + 1 + static_cast<size_t>(slots);
  }
  flight_.changes.resize(order_.size());
  fill_at_.assign(flight_.list_start.begin(), flight_.list_start.end() - 1);
  for (const auto& [g, c] : order_) flight_.changes[fill_at_[g]++] = c;
  flight_.undo.resize(flight_.undo_at[lists]);
  pending_->open(&BatchPipeline::write_list, this);

  // Nothing below can fail.
  flight_.selections.swap(searched_selections_);
  flight_.early_lists.swap(early_.lists);
  flight_.early_undo.swap(early_.undo);
  early_.lists.clear();
  early_.undo.clear();
  flight_.first_id = ids.front();
  flight_.saved_max_level = index_.max_level_;
  flight_.saved_enter_point = index_.enter_point_;
  // The new top: the first node above every other, and no later one of the
  // same level. Its levels above the old top get no links.
  for (uint64_t id : ids) index_.raise_top(id);
  flight_.error = nullptr;
  flight_.active = true;
}

void BatchPipeline::take_back_in_flight() {
  for (size_t g = 0; g + 1 < flight_.list_start.size(); ++g) {
    if (!pending_->is_done(g)) continue;
    const LinkChange& first = flight_.changes[flight_.list_start[g]];
    std::copy(flight_.undo.data() + flight_.undo_at[g],
              flight_.undo.data() + flight_.undo_at[g + 1], index_.block(first.node, first.level));
  }
  pending_->close();
  restore_lists(flight_.early_lists, flight_.early_undo);
  index_.restore_top(flight_.saved_max_level, flight_.saved_enter_point);
  index_.truncate_nodes(flight_.first_id);
  flight_.active = false;
}

std::vector<uint64_t> HNSWIndex::batch_add(const RowMatrix& vecs, RandomSource& rng) {
  const uint64_t chunk_size = config_.inner_batch_size;
  if (chunk_size == 0) panic("chunk size must be non-zero");
  // One set of threads for the whole call, started only if a chunk goes
  // parallel. A stored worker count far above the machine's CPUs (a file
  // can carry any value) does not start that many: the links do not depend
  // on how many threads compute them.
  BatchPipeline pipe(*this, std::min<uint64_t>({chunk_size, vecs.rows(), batch_thread_limit()}));
  TaskPool& pool = pipe.pool();
  // Room for the whole batch at once, its pages mapped in one go: growing
  // chunk by chunk copies the rows and links again at each doubling, and
  // filling fresh pages faults at each one, all on the calling thread while
  // the workers wait.
  reserve_nodes_populated(vecs.rows(), pool);
  std::vector<uint64_t> ids;
  ids.reserve(vecs.rows());
  for (size_t start = 0; start < vecs.rows();) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk_size, vecs.rows() - start));
    const size_t next_len =
        static_cast<size_t>(std::min<uint64_t>(chunk_size, vecs.rows() - start - len));
    std::vector<uint64_t> chunk_ids =
        pipe.add_chunk(vecs.slice(start, len), vecs.slice(start + len, next_len), rng);
    ids.insert(ids.end(), chunk_ids.begin(), chunk_ids.end());
    start += len;
  }
  pipe.finish();
  return ids;
}

std::vector<uint64_t> BatchPipeline::add_chunk(const RowMatrix& chunk, const RowMatrix& next,
                                               RandomSource& rng) {
  HNSWIndex& x = index_;
  std::vector<uint64_t> ids;
  current_.ids.clear();
  if (ahead_.rng_before) {
    // Appended with the chunk before, which went parallel: so does this one
    // (it has at least as many rows, and the index more).
    if (ahead_.ids.size() != chunk.rows()) panic("a chunk appended ahead differs from its turn");
    std::swap(current_, ahead_);
    current_.rng_before.reset();  // its draws are its own now
    ahead_.ids.clear();
    ahead_.searching.clear();
    ids = current_.ids;
  } else {
    const uint64_t n = x.vec_set_.len();
    ids.reserve(chunk.rows());
    // The parallel path starts every search at the existing entry point, so
    // an index without one (possible only with a stored threshold of 0) goes
    // one at a time too.
    if (chunk.rows() < kMinParallelChunk || n < x.config_.parallel_threshold ||
        !x.max_level_.has_value() || !x.enter_point_.has_value()) {
      finish();
      for (size_t i = 0; i < chunk.rows(); ++i) ids.push_back(x.add(chunk.row(i), rng));
      return ids;
    }

    // Preparation: room for the whole chunk, then the same level draws, in
    // the same order, as one-at-a-time insertion makes.
    try {
      x.reserve_nodes(chunk.rows());
      std::vector<uint64_t> levels;
      levels.reserve(chunk.rows());
      for (size_t i = 0; i < chunk.rows(); ++i) levels.push_back(x.random_level(rng));
      x.push_init_rows(chunk, levels, ids);
    } catch (...) {
      x.truncate_nodes(n);
      finish();  // the chunk before stays complete
      throw;
    }
  }
  prepare_ahead(ids, next, rng);
  try {
    search_next(ids);
  } catch (...) {
    drop_ahead();  // its nodes went with this chunk's
    throw;
  }
  return ids;
}

}  // namespace tarnvale
