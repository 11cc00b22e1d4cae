// The process log: every stream message becomes a LogRecord handed to the
// one program-wide LogRecordChannel (capacity 100 records, and 1 MiB of
// messages, so that long lines cannot pile up), which start-up makes and the
// log receiver drains. The channel is safe from any thread.
// Producers on a loop never wait: they Offer, and while the channel is full
// they stop reading their child's output until the receiver has made room
// (WhenRoom). Producers on other threads Put and wait while it is full.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "ffrule/fflog/log_record.h"
#include "ffrule/ffmsg/ffmsg.h"

namespace ffrule::fflog {

class LogRecordChannel {
 public:
  static constexpr size_t kCapacity = 100;
  // The channel is also full once its messages hold this many bytes; a
  // record is taken whatever its size when the channel has room.
  static constexpr size_t kByteCapacity = size_t{1} << 20;
  explicit LogRecordChannel(size_t capacity = kCapacity, size_t byte_capacity = kByteCapacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}
  // A gathering still open on the destroying thread is dropped with it.
  ~LogRecordChannel();

  // Adds the record, waiting while the channel is full. Not on a loop thread.
  void Put(LogRecord r) FFV_EXCLUDES(mu_);
  // Adds the record without waiting, even beyond the capacity (nothing is
  // dropped). True while the channel holds its capacity or more: the
  // producer should hold back until WhenRoom calls it.
  bool Offer(LogRecord r) FFV_EXCLUDES(mu_);
  // Calls `wake` once there is room: at once (on this thread) when there is
  // room now, otherwise on the thread that takes records. `wake` must not
  // block.
  void WhenRoom(std::function<void()> wake) FFV_EXCLUDES(mu_);
  // Without a lock: producers ask it after every line. A thread's own
  // gathered records count as if they were in the channel.
  bool Full() const {
    size_t n = size_.load(std::memory_order_relaxed);
    size_t bytes = bytes_flag_.load(std::memory_order_relaxed);
    if (gathered_.channel == this) {
      n += gathered_.records.size();
      bytes += gathered_.bytes;
    }
    return (n >= capacity_ || bytes >= byte_capacity_) && !closed_flag_.load();
  }

  // A stream loop frames the lines of many pipes in one round: gathered,
  // they enter the channel under one lock a batch instead of one a line,
  // and the reader is woken once a batch. From Gather on, every Offer of
  // the calling thread to this channel is kept in the thread's own batch,
  // in order, which Full counts as part of the channel; the batch enters
  // the channel when it holds kBatchWake records, when the thread asks
  // WhenRoom (a held producer waits for room the channel can see) and at
  // FlushGathered. True when this call began a gathering, which the caller
  // must end with FlushGathered on this thread; false when the thread
  // gathers already (for this channel, or for another one, whose records
  // then go on as before).
  bool Gather();
  // The calling thread's gathered records enter the channel, and the
  // gathering ends.
  void FlushGathered() FFV_EXCLUDES(mu_);

  std::optional<LogRecord> Take() FFV_EXCLUDES(mu_);
  // Take without waiting; none when empty.
  std::optional<LogRecord> TryTake() FFV_EXCLUDES(mu_);
  // Every waiting record at once, oldest first. Waits until `deadline` but
  // returns as soon as kBatchWake records wait, the channel is full or it is
  // closed. A Put wakes such a waiter only then, so a steady flow costs the
  // reader one wake-up per batch instead of one per record. The deadline is
  // on `clock` when one is given (the steady clock otherwise).
  static constexpr size_t kBatchWake = 32;
  std::vector<LogRecord> TakeBatch(std::chrono::steady_clock::time_point deadline,
                                   const base::Clock* clock = nullptr) FFV_EXCLUDES(mu_);
  // Waits on `clock` until a record waits, the channel is closed or
  // `deadline` comes, so that a reader with nothing to do sleeps until
  // there is. The time on `clock` at which the first waiting record came
  // (as the reader found it when one was waiting already); none when none
  // came.
  std::optional<base::Clock::TimePoint> WaitForRecord(base::Clock::TimePoint deadline,
                                                      const base::Clock& clock) FFV_EXCLUDES(mu_);
  // Wakes every waiter; later Puts and Offers drop their record.
  void Close() FFV_EXCLUDES(mu_);
  size_t Size() const FFV_EXCLUDES(mu_);

 private:
  // The records a thread gathers (see Gather), for one channel at a time.
  struct Gathered {
    const LogRecordChannel* channel = nullptr;
    std::vector<LogRecord> records;
    size_t bytes = 0;  // the bytes of their messages
  };
  static thread_local Gathered gathered_;
  // Moves this thread's gathered records into the channel; the gathering
  // goes on.
  void EnterGathered() FFV_EXCLUDES(mu_);

  // `records` holding `bytes` were just put at the end of q_; true when the
  // reader is to be woken (once mu_ is released).
  bool Added(size_t records, size_t bytes) FFV_REQUIRES(mu_);
  size_t Waiting() const FFV_REQUIRES(mu_) { return q_.size() - head_; }
  LogRecord PopFront() FFV_REQUIRES(mu_);
  // Hands the freed room to waiting producers; mu_ released inside while
  // they are called, and held again on return.
  void Freed() FFV_REQUIRES(mu_);
  bool FullLocked() const FFV_REQUIRES(mu_) {
    return Waiting() >= capacity_ || bytes_ >= byte_capacity_;
  }

  const size_t capacity_;
  const size_t byte_capacity_;
  mutable base::Mutex mu_;
  base::CondVar not_full_, not_empty_;
  // The waiting records are q_[head_...]: taken whole by TakeBatch, and a
  // gathered batch becomes q_ whole when it is empty, so a batch moves in
  // and out under the lock without a copy.
  std::vector<LogRecord> q_ FFV_GUARDED_BY(mu_);
  size_t head_ FFV_GUARDED_BY(mu_) = 0;
  size_t bytes_ FFV_GUARDED_BY(mu_) = 0;  // the messages' bytes in q_
  bool closed_ FFV_GUARDED_BY(mu_) = false;
  int record_waiters_ FFV_GUARDED_BY(mu_) = 0;  // Take callers waiting for one record
  // The clock of a WaitForRecord caller, while it waits: the first record
  // to come is stamped on it, so that the reader measures from the record's
  // coming and not from its own waking.
  const base::Clock* arrival_clock_ FFV_GUARDED_BY(mu_) = nullptr;
  base::Clock::TimePoint arrived_at_ FFV_GUARDED_BY(mu_);
  // Copies of q_.size(), bytes_ and closed_, written under mu_, read without it.
  std::atomic<size_t> size_{0};
  std::atomic<size_t> bytes_flag_{0};
  std::atomic<bool> closed_flag_{false};
  std::vector<std::function<void()>> room_waiters_ FFV_GUARDED_BY(mu_);
};

// A broker handler that hands every message of the stream `source_id` to
// `channel` as a record stamped with the time on `clock` (the service's
// clock unless a test drives its own) at which it entered the channel. Never
// waits (see Offer). The message's text is moved into the record.
std::function<void(ffmsg::LogMsg&&)> ProcessLog(
    std::shared_ptr<LogRecordChannel> channel, int64_t source_id,
    std::shared_ptr<const base::Clock> clock = base::Clock::System());

}  // namespace ffrule::fflog
