// Background saving: a saver thread per saved object that, once per period,
// writes the object's file when the object has been marked modified.
//
// Every save goes through a scratch copy: the object is written whole to
// "tmp" (with the target's extension) in a fresh directory under TMPDIR (else
// /tmp), and that file then replaces the target atomically: it is copied into
// a new file beside the target, synced, renamed over the target and the
// directory synced. A crash at any moment leaves the target holding either
// its previous content or the whole new one.
//
// Failures are fatal errors (panic): in a saving thread the message goes to
// standard error and the thread ends; in sync_save it is thrown to the caller.
#ifndef TARNVALE_DATABASE_THREAD_SAVE_H_
#define TARNVALE_DATABASE_THREAD_SAVE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarnvale {

// A shared object that a saver can write.
class ThreadSave {
 public:
  virtual ~ThreadSave() = default;

  // Takes the object's own lock, writes the object's whole file at `path`
  // with its own save operation, releases the lock. A DbError of the save
  // operation becomes a fatal error carrying its message.
  virtual void save_to(const std::string& path) = 0;

  // The scratch-copy save to `target` (see the file comment). Holds the
  // object's lock only while the scratch file is written. The scratch
  // directory is removed afterwards, also when a step failed. Fatal error on
  // any failure; the target is then unchanged or wholly replaced.
  void atomic_save_to(const std::string& target);

  // The same scratch-copy save with `write` in place of save_to, for an
  // owner that holds the object's lock already.
  static void atomic_write(const std::string& target,
                           const std::function<void(const std::string&)>& write);
};

// The background saver of one shared object to one file path. Owns a
// detached saving thread; the thread holds its own references to the object,
// the mark and the stop request, so they live until both are done.
//
// Saves of one object are serialised by a save mutex, held for the whole of
// a save (scratch file and replacement), so the target always ends with the
// latest saved state. The mark's mutex is held only to set, or to test and
// clear, the mark -- never while waiting for another lock or doing I/O -- so
// marking never waits for a save. A save clears the mark before it takes the
// object's lock: every change whose mark it clears was complete before that,
// so the state it writes includes it; a change marked later keeps its mark
// for the next save. A failed save sets the mark again.
//
// Lock order: the save mutex, then the object's lock (inside save_to), then
// the stop mutex (sync_save only); the mark's mutex is a leaf. The thread
// holds the stop mutex alone while it waits.
class ThreadSavingManager {
 public:
  // Starts the saving thread, which every `period` saves the object to `path`
  // when marked. A failure to start the thread is a fatal error.
  static ThreadSavingManager create(std::shared_ptr<ThreadSave> target, std::string path,
                                    std::chrono::nanoseconds period);

  ThreadSavingManager(ThreadSavingManager&&) noexcept = default;
  ThreadSavingManager& operator=(ThreadSavingManager&&) = delete;
  ThreadSavingManager(const ThreadSavingManager&) = delete;
  ThreadSavingManager& operator=(const ThreadSavingManager&) = delete;

  // Release: sync_save(true). A fatal error there has already written its
  // message to standard error; a destructor cannot throw it on, so it is
  // dropped here, and the thread is told to stop regardless.
  ~ThreadSavingManager();

  // Sets the modified mark. Does not wake the thread, and never waits for a
  // save in progress (the next save writes the change). Safe to call with or
  // without the object's own lock held; writers mark after their change.
  void mark_modified();

  // Saves now if marked, then clears the mark; a clean object is not
  // written. With stop, the thread is told to end (at once if waiting,
  // after its save in progress otherwise); the stop request is made even
  // when the save fails. A failed save leaves the mark set and throws the
  // fatal error (Panic) in the calling thread, its message already written.
  void sync_save(bool stop);

  // Holds off every save of the object while the returned lock lives (the
  // save mutex: take it before the object's lock), for an owner that must
  // write the object's file itself, in order with other steps.
  std::unique_lock<std::mutex> hold_saves();

  // For tests: wakes the thread for one cycle now (as if its period had
  // run out) and waits until that cycle has ended. false when the thread
  // has ended (stopped, or after a failed save) and ran no cycle.
  bool run_cycle_for_test();

 private:
  struct Mark {
    std::mutex saving;      // held for the whole of each save of the object
    std::mutex mutex;
    bool modified = false;  // guarded by mutex
  };
  struct Stop {
    std::mutex mutex;
    std::condition_variable cv;  // the thread and run_cycle_for_test wait on it
    bool stop = false;           // guarded by mutex
    bool ended = false;          // guarded by mutex: the thread has returned
    uint64_t cycles_asked = 0;   // guarded by mutex: early cycles asked for
    uint64_t cycles_done = 0;    // guarded by mutex: cycles ended
  };

  ThreadSavingManager(std::shared_ptr<ThreadSave> target, std::string path,
                      std::shared_ptr<Mark> modified, std::shared_ptr<Stop> stop)
      : target_(std::move(target)),
        path_(std::move(path)),
        modified_(std::move(modified)),
        stop_(std::move(stop)) {}

  // Under the save mutex: if marked, clears the mark and runs the
  // scratch-copy save; on failure sets the mark again and rethrows.
  static void save_if_marked(ThreadSave& target, const std::string& path, Mark& mark);

  static void run(std::shared_ptr<ThreadSave> target, std::string path,
                  std::chrono::nanoseconds period, std::shared_ptr<Mark> modified,
                  std::shared_ptr<Stop> stop);

  // Fields in release order. A moved-from saver has them all null.
  std::shared_ptr<ThreadSave> target_;
  std::string path_;
  std::shared_ptr<Mark> modified_;
  std::shared_ptr<Stop> stop_;
};

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_THREAD_SAVE_H_
