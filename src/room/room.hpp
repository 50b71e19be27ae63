// The room in memory: immutable published states, and changes applied one at a time.
#pragma once

#include "core/error.hpp"
#include "room/encoded_turns.hpp"
#include "room/record.hpp"
#include "room/waiters.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvi::room {

// One saved state of the room. Never changed once published, so readers need no lock.
class snapshot {
 public:
  // Encodes every turn of rec.
  explicit snapshot(record rec);
  // The state that follows before: the turns that rec holds unchanged keep before's encoding.
  snapshot(record rec, const snapshot& before);

  const record& rec() const noexcept { return rec_; }
  // Each turn's JSON, as the room file is written from it.
  const encoded_turns& turns() const noexcept { return turns_; }
  // The revision tag: the revision in decimal between two double quotes.
  const std::string& etag() const noexcept { return etag_; }
  // The JSON array of all turns followed by a line feed, joined from the turns' pieces on first use.
  const std::shared_ptr<const std::string>& turns_json() const;

 private:
  record rec_;
  encoded_turns turns_;
  std::string etag_;
  mutable std::once_flag encoded_;
  mutable std::shared_ptr<const std::string> turns_json_;
};

class room {
 public:
  room(std::filesystem::path path, record initial);
  // Waits until a committer that is still lingering (see linger) has left.
  ~room();
  room(const room&) = delete;
  room& operator=(const room&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // The current state. Never waits behind a change in progress and never sees an unsaved one.
  std::shared_ptr<const snapshot> state() const noexcept { return state_.load(std::memory_order_acquire); }

  // The requests held until the next change: every state published after a save wakes them all.
  waiters& waiting() noexcept { return waiting_; }
  static constexpr std::size_t max_waiting_requests = 64;
  static constexpr std::chrono::microseconds linger{250};
  static constexpr std::chrono::microseconds gather{250};

  // What alter decided about the working copy.
  enum class verdict { keep, commit };
  using alter_fn = std::function<verdict(record&)>;

  // Runs alter on a working copy of the current record; changes are applied one at a time, in the
  // order they arrive. On commit the copy's revision is raised by one, the copy is saved and, once it
  // is on disk, published; only then does change resume its caller, with the save's error. After a
  // failed save the published state is the old one, except when the file already holds the new
  // record (only the directory flush failed), which is then published so memory matches disk.
  //
  // The caller waits without holding a thread: its change is queued, and one committer on the
  // blocking pool takes every change queued so far, applies them together on one copy and saves
  // once: each still raises the revision by one, and each caller resumes, on its own executor, only
  // after the save that holds its change. The queue holds one change per request under way.
  //
  // After answering a batch the committer stays up to linger, spinning, for the next change: one
  // that follows its predecessor's reply closely (a client's next request) then finds the committer
  // awake and its core not yet gone idle, which on virtual machines costs more than the wait.
  //
  // While changes come from several clients at once (the last batch held more than one, or one was
  // queued while it was saved), a batch of a single change waits up to gather for a second one before
  // it is saved: two clients that take turns then share saves instead of each waiting for the
  // other's. A lone client's change never waits.
  //
  // A batch that throws (memory runs out while it is copied, applied or saved, or an alter throws)
  // fails as a whole: each of its changes returns an error (not_enough_memory for a failed
  // allocation), the published state stays the old one, and the next change is taken as usual.
  // alter runs on the committer's thread; it and what it refers to must live until change returns.
  boost::asio::awaitable<error> change(const alter_fn& alter);

  // The steps of a batch, in order; apply is met once per change.
  enum class batch_step { copy, apply, snapshot, save };
  // For tests: hook runs at the start of each step of every batch, on the committing thread, and
  // what it throws fails the batch as a failed allocation at that step would. Set it while no
  // change is under way.
  void set_fault_hook(std::function<void(batch_step)> hook) { fault_hook_ = std::move(hook); }

 private:
  struct pending_change {
    alter_fn alter;
    boost::asio::any_completion_handler<void(error)> done;
    boost::asio::any_io_executor ex;  // where done runs
    error result;
  };
  // Queues c and starts a committer unless one is running.
  void enqueue(pending_change c);
  // The committer: takes batch after batch off the queue until it is empty, staying up to stay for
  // more after each (linger on the blocking pool, nothing elsewhere).
  void commit_queue(std::chrono::microseconds stay);
  // Called with queue_mu_ held by lock and the queue empty: gets the next batch ready, then waits up
  // to stay for a change to be queued, and says whether one was. Returns with lock held.
  bool await_next(std::unique_lock<std::mutex>& lock, std::chrono::microseconds stay);
  // Called with queue_mu_ held by lock: returns, with lock held, once the queue holds more than one
  // change or gather has passed.
  void await_company(std::unique_lock<std::mutex>& lock);
  // Spins, without the lock, until a change is queued (or the room is being destroyed) or until until.
  void spin_until_queued(std::chrono::steady_clock::time_point until) const;
  // The committer's work between batches, off the path of the replies: releases the state that the
  // last batch replaced and copies the current record for the next batch.
  void prepare_next() noexcept;
  // The working copy for a batch that starts from the state of.
  record working_copy(const snapshot& of);
  // Applies, saves and publishes a batch; sets each change's result and never throws.
  void commit_batch(std::vector<pending_change>& batch) noexcept;
  // The part of a batch that may throw: copy, apply, save and publish.
  void apply_batch(std::vector<pending_change>& batch);
  void step(batch_step s) const;
  static void finish(pending_change& c);

  const std::filesystem::path path_;
  std::mutex queue_mu_;                // guards queue_, committing_ and closing_
  std::vector<pending_change> queue_;  // changes waiting for the committer
  bool committing_ = false;            // a committer is running
  bool contended_ = false;             // the committer's last batch came from several clients
  bool closing_ = false;               // the room is being destroyed
  std::condition_variable committer_left_;
  // Set when a change is queued or the room is being destroyed: a lingering committer stops
  // waiting. Read without the lock.
  std::atomic<bool> linger_over_{false};
  std::atomic<std::shared_ptr<const snapshot>> state_;
  // Touched by the committer only: the state its last batch replaced, and a copy of the current record.
  std::shared_ptr<const snapshot> retired_;
  std::optional<record> spare_;
  std::function<void(batch_step)> fault_hook_;
  waiters waiting_{max_waiting_requests};
};

}  // namespace orvi::room
