#include "database/thread_save.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/panic.h"
#include "common/posix.h"
#include "common/thread.h"
#include "database/file_replace.h"

namespace tarnvale {

void ThreadSave::atomic_save_to(const std::string& target) {
  // save_to is the only step that holds the object's lock.
  atomic_write(target, [this](const std::string& scratch) { save_to(scratch); });
}

void ThreadSave::atomic_write(const std::string& target,
                              const std::function<void(const std::string&)>& write) {
  ScratchDir scratch_dir;
  const std::string scratch = scratch_dir.file("tmp" + extension_of(target));
  write(scratch);
  struct stat st;
  if (status_of(scratch, st) != 0 || !S_ISREG(st.st_mode)) return;
  replace_with_copy(scratch, target);
}

ThreadSavingManager ThreadSavingManager::create(std::shared_ptr<ThreadSave> target,
                                                std::string path,
                                                std::chrono::nanoseconds period) {
  auto modified = std::make_shared<Mark>();
  auto stop = std::make_shared<Stop>();
  bool started = start_detached_thread([target, path, period, modified, stop] {
    run(target, path, period, modified, stop);
  });
  if (!started) panic("failed to start a saving thread");
  return ThreadSavingManager(std::move(target), std::move(path), std::move(modified),
                             std::move(stop));
}

void ThreadSavingManager::run(std::shared_ptr<ThreadSave> target, std::string path,
                              std::chrono::nanoseconds period, std::shared_ptr<Mark> modified,
                              std::shared_ptr<Stop> stop) {
  // Whichever way the thread ends, a test waiting for a cycle learns of it.
  struct Ended {
    Stop& s;
    ~Ended() {
      std::lock_guard<std::mutex> lk(s.mutex);
      s.ended = true;
      s.cv.notify_all();
    }
  } ended{*stop};
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(stop->mutex);
        const auto deadline = std::chrono::steady_clock::now() + period;
        while (!stop->stop && stop->cycles_asked == stop->cycles_done &&
               std::chrono::steady_clock::now() < deadline) {
          stop->cv.wait_until(lk, deadline);
        }
        if (stop->stop) return;
      }
      save_if_marked(*target, path, *modified);
      std::lock_guard<std::mutex> lk(stop->mutex);
      ++stop->cycles_done;
      stop->cycles_asked = std::max(stop->cycles_asked, stop->cycles_done);
      stop->cv.notify_all();
    }
  } catch (const Panic&) {
    // The message is on standard error already; nobody else can learn of
    // it. The mark stays set, so a later sync_save tries again.
  } catch (const std::exception& e) {
    try {
      panic(e.what());
    } catch (const Panic&) {
    }
  }
}

ThreadSavingManager::~ThreadSavingManager() {
  if (!modified_) return;  // moved from
  try {
    sync_save(true);
  } catch (const Panic&) {
    // Already written to standard error; the stop request was still made.
  }
}

void ThreadSavingManager::save_if_marked(ThreadSave& target, const std::string& path,
                                         Mark& mark) {
  std::lock_guard<std::mutex> saving(mark.saving);
  {
    std::lock_guard<std::mutex> guard(mark.mutex);
    if (!mark.modified) return;
    mark.modified = false;
  }
  try {
    target.atomic_save_to(path);
  } catch (...) {
    // The object is still unsaved: keep it marked for the next save.
    std::lock_guard<std::mutex> guard(mark.mutex);
    mark.modified = true;
    throw;
  }
}

void ThreadSavingManager::mark_modified() {
  std::lock_guard<std::mutex> guard(modified_->mutex);
  modified_->modified = true;
}

void ThreadSavingManager::sync_save(bool stop) {
  // Runs when this function ends, also when the save below fails: a stop
  // request is never skipped.
  struct StopRequest {
    Stop* s;
    ~StopRequest() {
      if (s == nullptr) return;
      std::lock_guard<std::mutex> lk(s->mutex);
      s->stop = true;
      s->cv.notify_all();
    }
  } request{stop ? stop_.get() : nullptr};
  save_if_marked(*target_, path_, *modified_);
}

std::unique_lock<std::mutex> ThreadSavingManager::hold_saves() {
  return std::unique_lock<std::mutex>(modified_->saving);
}

bool ThreadSavingManager::run_cycle_for_test() {
  std::unique_lock<std::mutex> lk(stop_->mutex);
  if (stop_->ended || stop_->stop) return false;
  const uint64_t want = stop_->cycles_done + 1;
  stop_->cycles_asked = std::max(stop_->cycles_asked, want);
  stop_->cv.notify_all();
  stop_->cv.wait(lk, [&] { return stop_->ended || stop_->cycles_done >= want; });
  return stop_->cycles_done >= want;
}

}  // namespace tarnvale
