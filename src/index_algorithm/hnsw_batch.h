// The threads of one batch insertion and the chunk whose links they are
// still making (hnsw_batch.cc says why the result equals one-at-a-time
// insertion).
#ifndef TARNVALE_INDEX_ALGORITHM_HNSW_BATCH_H_
#define TARNVALE_INDEX_ALGORITHM_HNSW_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/claim_once.h"
#include "common/row_matrix.h"
#include "common/thread.h"
#include "index_algorithm/candidate_pair.h"
#include "index_algorithm/hnsw_index.h"
#include "index_algorithm/pending_lists.h"
#include "rng/chacha_rng.h"

namespace tarnvale {

// The threads of one batch_add call, and the parallel chunk whose searches
// are done and whose links are still to be made: the chunk "in flight".
//
// Invariant: while a chunk is in flight its nodes are appended, max_level_
// and enter_point_ hold their values after the chunk (flight_.saved_* those
// before it), pending_ names the lists its linking writes (flight_.changes
// ordered by list, in the lists' order), and every other list is as after
// the chunk; its lists above level 0 that it linked in its own run (for the
// searches ahead) are named in flight_.early_lists, with what they held
// before. A chunk appended ahead (ahead_) has its nodes last, unlinked,
// and ahead_.rng_before the generator as before their draws. Every public
// call returns with the invariant kept, and a call that throws leaves
// nothing in flight, nothing appended ahead and no search ahead under way.
class BatchPipeline {
 public:
  BatchPipeline(HNSWIndex& index, uint64_t max_threads) : index_(index), pool_(max_threads) {}
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;
  // A batch left by an exception from elsewhere still gets its last chunk
  // linked, or taken back, and a chunk appended ahead is taken back with
  // its draws: never nodes without links.
  ~BatchPipeline() {
    await_ahead();
    try {
      finish();
    } catch (...) {
    }
    drop_ahead();
    end_helpers();
  }

  // One chunk of the batch (appended here, unless it was with the chunk
  // before): one at a time, or searched in parallel while the chunk before
  // is linked; its own links are made with the next chunk or by finish().
  // `next` is the chunk to come (empty for the last), whose levels above 0
  // may be searched meanwhile (see prepare_ahead). A chunk that fails is
  // taken back whole: the index is as it was before the chunk, and rng as
  // after its level draws.
  std::vector<uint64_t> add_chunk(const RowMatrix& chunk, const RowMatrix& next,
                                  RandomSource& rng);
  // Links the chunk in flight, if any; on a throw that chunk is taken back.
  void finish();
  TaskPool& pool() { return pool_; }

 private:
  // Searches the chunk `ids` (appended, not yet linked) while the chunk in
  // flight is linked; the chunk is then in flight itself. On a throw the
  // failed chunk is taken back whole, and when the linking failed, this
  // chunk with it.
  void search_next(const std::vector<uint64_t>& ids);
  // What a chunk member selected on one level, and the counters of the
  // lists its linking changes there, read by the member's own thread once
  // its selections are in (see read_counters).
  struct LevelSelection {
    uint64_t level;
    std::vector<uint32_t> selected;
    uint32_t own_counter = 0;        // the member's own list
    std::vector<uint32_t> counters;  // those of selected, in its order
  };

  // One change to a (node, level) list: the owner's own selection (from is
  // kOwn) or a link back from a chunk member.
  struct LinkChange {
    uint64_t node;
    uint64_t level;
    uint64_t from;
    const std::vector<uint32_t>* selected;  // the owner's selection, for kOwn
  };
  static constexpr uint64_t kOwn = UINT64_MAX;
  // One change worked into the draft of its list.
  void draft_change(LinkDraft& d, const LinkChange& c) const {
    if (c.from == kOwn) {
      index_.draft_own_links(d, *c.selected);
    } else {
      index_.draft_back_link(d, c.from);
    }
  }

  // An upper level's own selection, handed by the searching member to a
  // thread with nothing left to do, so that the member goes on to the level
  // below at once: a member above level 0 searches its levels one after
  // another, and in a chunk that has one, the others wait for it.
  //
  // The member publishes the candidates (kOpen) or, when its search ends
  // without reaching the level, withdraws the slot; whoever wins the claim,
  // the member itself, a hand-off task or the chunk's early linking
  // (link_upper_early), selects and finishes it.
  struct HandedSelection {
    ClaimOnce state;                 // starts kUnready
    ResultSet candidates{0};         // set before kOpen
    std::vector<uint32_t> selected;  // set before kDone
    std::exception_ptr error;        // set before kFailed
  };
  // The hand-off slots of one member: one per level above 0 that it
  // searches, top level first.
  struct MemberHandOff {
    std::unique_ptr<HandedSelection[]> slots;
    size_t count = 0;
  };

  // A chunk member's searches above level 0, made while the chunk before
  // it was searched, by a task that the run of that chunk does not wait for
  // (TaskPool::release_task): it goes on while the chunk before is planned
  // and the member's own chunk begins, whose search of the member waits for
  // it. While they run nobody takes back nodes or writes a list above level
  // 0 unless it waited for them first (await_ahead), and nodes are appended
  // beside them only in place (prepare_ahead).
  enum AheadState : uint32_t {
    kNotBegun,  // the task has not begun (or the member has no such task)
    kSearching,
    kSearched,  // start and before_dists are set, every level handed over
    kFailed,    // error is set, the levels not handed over withdrawn
  };
  struct SearchedAhead {
    bool ahead = false;  // whether this member's searches are made ahead
    WakeWord state{kNotBegun};
    std::exception_ptr error;
    HNSWIndex::InsertionStart start;  // where its level-0 search starts
    std::vector<float> before_dists;  // its distances to the members before it
  };
  // A chunk appended before its turn, with its members' searches ahead.
  struct AheadChunk {
    std::vector<uint64_t> ids;  // empty: none
    uint64_t first = 0;         // the first id it has or would have
    std::unique_ptr<SearchedAhead[]> members;  // one per member (ids.size())
    // Their hand-off slots, one per level above 0 searched ahead; taken
    // into members_ for the chunk's turn.
    std::unique_ptr<MemberHandOff[]> hand_offs;
    size_t room = 0;
    std::vector<size_t> searching;  // the members searched ahead
    RandomSource* rng = nullptr;
    std::unique_ptr<RandomSource> rng_before;  // before the chunk's level draws
  };

  // When no member of the chunk `ids` (about to be searched) raises the
  // top, appends the chunk `next` now, so that its members' searches above
  // level 0 run in this chunk's idle time (hnsw_batch.cc says why they
  // read what they would read in their turn). Does nothing when it cannot.
  void prepare_ahead(const std::vector<uint64_t>& ids, const RowMatrix& next, RandomSource& rng);
  // Returns once the chunk being searched has linked its lists above level
  // 0, linking them itself when nobody has begun; throws when that failed.
  // For the searches ahead, which read those lists.
  void await_upper_links();
  // Those links: once every member is done with its levels above 0, each
  // list changed there written in turn, what it held kept in early_.
  void link_upper_early();
  // The lists of `lists` written back from `undo` (a block each), both
  // emptied. Cannot fail.
  void restore_lists(std::vector<std::pair<uint64_t, uint64_t>>& lists,
                     std::vector<uint32_t>& undo) noexcept;
  // Whether member j of the chunk being searched had its levels above 0
  // searched ahead.
  bool searched_ahead(size_t j) const { return !current_.ids.empty() && current_.members[j].ahead; }
  // The chunk appended ahead taken back, if any, its draws with it. Cannot
  // fail.
  void drop_ahead() noexcept;
  // Returns once no member's searches ahead are under way.
  void await_ahead() noexcept;

  void search(size_t j);  // task: node j of the chunk being searched
  // Task: the searches above level 0 of member j of the chunk ahead.
  void search_ahead(size_t j);
  // Fills in the counters of member j's selections: the lists its linking
  // changes, each as the linking in flight leaves it (waited for, or
  // written, first), for the plan's undo room. Read here, on the member's
  // thread, where most of those lists are still in the cache from its
  // search, rather than one by one on the plan's thread while every other
  // thread waits.
  void read_counters(size_t j);
  // Adds the members before a chunk member that reach `level` to its
  // candidates on that level.
  void add_members_before(ResultSet& rs, uint64_t level, std::span<const uint64_t> before,
                          const std::vector<float>& before_dists) const;
  // Task: the upper-level selections that member j hands off, as they come.
  void select_for(size_t j);
  // Task: helps compute the members' offered selection columns until every
  // member's task has ended. Released at once (TaskPool::release_task): a
  // helper that lost its processor must not hold up the run's end.
  void help_select();
  // Tells the helpers of the runs so far to end (each ends soon after its
  // run does anyway, or at once after this).
  void retire_helpers() noexcept {
    help_run_.fetch_add(1);
    help_events_.bump();
  }
  // retire_helpers, then returns once no helper is left.
  void end_helpers() noexcept {
    retire_helpers();
    helpers_.wait_unused();
  }
  // Selects from the candidates of member j's slot into it; false when it
  // failed.
  bool select_into(size_t j, HandedSelection& slot);
  // List g of the chunk in flight, claimed by the caller.
  void link(size_t g);
  static void write_list(void* self, size_t g) { static_cast<BatchPipeline*>(self)->link(g); }
  void link_unless_claimed(size_t g) {
    if (pending_->claim(g)) link(g);
  }
  // The chunk just searched goes in flight. On a throw nothing changed.
  void plan(const std::vector<uint64_t>& ids);
  // What the next plan writes first written once on this thread, the
  // caller's, while the run's last searches go on: plan() is the one step
  // that every thread waits for, and its writes otherwise wait, line after
  // line, for lines that the other threads read in the run before.
  void warm_next_plan() noexcept;
  // Every list written back as it was, the top level restored, the nodes
  // (and any appended after them) removed.
  void take_back_in_flight();
  size_t lists() const { return flight_.active ? flight_.list_start.size() - 1 : 0; }

  HNSWIndex& index_;

  // The chunk being searched, during search_next only: its ids, and what
  // each member selected on each of its levels, top level first.
  const std::vector<uint64_t>* ids_ = nullptr;
  std::vector<std::vector<LevelSelection>> searched_selections_;
  std::unique_ptr<MemberHandOff[]> members_;  // one per chunk member
  size_t members_room_ = 0;
  std::vector<size_t> handing_off_;  // members with slots, for the hand-off tasks

  // Each member's selection column, offered to the threads whose own work
  // in the run is done: in a run's last moments the slowest member selects
  // its level-0 neighbours while every other thread waits, and the
  // distances to its nearest candidate are the larger part of that work.
  std::unique_ptr<OfferedColumn[]> columns_;  // one per member (members_room_)
  // Changes at every offer and at the end of every member's task (which
  // members_ended_ counts), and when a run begins (help_run_ counts them):
  // what help_select waits for. A helper still going once its run has
  // ended, possibly after the next one began (it is released), ends at the
  // next change; helpers_ counts those not yet ended, whose use of the
  // fields here is why columns_ is reallocated, and the pipeline taken
  // apart, only once they have (end_helpers).
  WakeWord help_events_{0};
  std::atomic<uint32_t> members_ended_{0};
  std::atomic<uint32_t> help_run_{0};
  uint32_t run_members_ = 0;  // the members of the run under way
  UserCount helpers_;
  std::vector<size_t> search_order_;  // the members in the order their searches go out
  AheadChunk current_;  // the chunk being searched, when it was appended ahead
  AheadChunk ahead_;    // the chunk after it, appended ahead
  std::vector<uint64_t> ahead_levels_;  // prepare_ahead's scratch

  // The lists above level 0 of the chunk being searched, linked in its own
  // run when the chunk after it searches there ahead: by the first search
  // ahead to get there, once every member is past its levels above 0, while
  // the other searches ahead wait. Its plan then leaves those levels out.
  struct EarlyLinks {
    bool planned = false;     // set before the run
    ClaimOnce job;            // opened before the run when planned
    WakeWord past_upper{0};   // members past their levels above 0
    std::vector<std::pair<uint64_t, uint64_t>> lists;  // written, in order
    std::vector<uint32_t> undo;  // their blocks as they were, one each
    std::exception_ptr error;    // set before job fails
    std::vector<LinkChange> changes;  // scratch
  } early_;

  // The chunk in flight.
  struct InFlight {
    bool active = false;
    uint64_t first_id = 0;
    std::optional<uint64_t> saved_max_level;
    std::optional<uint64_t> saved_enter_point;
    // Its members' selections, which the changes point into.
    std::vector<std::vector<LevelSelection>> selections;
    // The changes of list g: changes[list_start[g], list_start[g + 1]).
    std::vector<LinkChange> changes;
    std::vector<size_t> list_start;
    // List g's counter and the slots its write can cover, as they were:
    // undo[undo_at[g], undo_at[g + 1]), saved by its task before it writes.
    std::vector<uint32_t> undo;
    std::vector<size_t> undo_at;
    // The lists it linked early (EarlyLinks), with their blocks as they were.
    std::vector<std::pair<uint64_t, uint64_t>> early_lists;
    std::vector<uint32_t> early_undo;
    std::mutex error_mu;
    std::exception_ptr error;  // the first list that failed, if any
  } flight_;
  // The lists of the chunk in flight, and the other set: each plan numbers
  // its lists in the set that the plan before did not, which no thread
  // reads during the run before it (warm_next_plan).
  PendingLists pending_sets_[2];
  PendingLists* pending_ = &pending_sets_[0];
  PendingLists& other_pending() { return pending_sets_[pending_ == &pending_sets_[0] ? 1 : 0]; }
  // flight_'s arrays of the plan before last, swapped in by the next plan.
  struct {
    std::vector<LinkChange> changes;
    std::vector<size_t> list_start;
    std::vector<size_t> undo_at;
  } spare_;
  std::vector<std::pair<size_t, LinkChange>> order_;  // plan's scratch
  std::vector<uint32_t> list_counter_;                 // plan's scratch
  std::vector<size_t> fill_at_;                       // plan's scratch

  // Last, so that it goes first: its threads are joined before anything
  // that a search ahead still ending could touch is gone.
  TaskPool pool_;
};

}  // namespace tarnvale

#endif  // TARNVALE_INDEX_ALGORITHM_HNSW_BATCH_H_
