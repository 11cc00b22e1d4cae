#include "ffrule/fflog/fflog.h"

namespace ffrule::fflog {

thread_local LogRecordChannel::Gathered LogRecordChannel::gathered_;

LogRecordChannel::~LogRecordChannel() {
  if (gathered_.channel != this) return;
  gathered_.channel = nullptr;
  gathered_.records.clear();
  gathered_.bytes = 0;
}

bool LogRecordChannel::Added(size_t records, size_t bytes) {
  bytes_ += bytes;
  size_t n = Waiting();
  if (arrival_clock_ && n == records) arrived_at_ = arrival_clock_->Now();
  size_.store(n, std::memory_order_relaxed);
  bytes_flag_.store(bytes_, std::memory_order_relaxed);
  return record_waiters_ > 0 || n >= kBatchWake || bytes_ >= byte_capacity_;
}

void LogRecordChannel::Freed() {
  size_.store(Waiting(), std::memory_order_relaxed);
  bytes_flag_.store(bytes_, std::memory_order_relaxed);
  not_full_.SignalAll();
  if (room_waiters_.empty() || FullLocked()) return;
  auto wake = std::move(room_waiters_);
  room_waiters_.clear();
  mu_.Unlock();
  for (auto& w : wake) w();
  mu_.Lock();
}

void LogRecordChannel::Put(LogRecord r) {
  bool wake;
  {
    base::MutexLock lock(mu_);
    while (!closed_ && FullLocked()) not_full_.Wait(mu_);
    if (closed_) return;
    q_.push_back(std::move(r));
    wake = Added(1, q_.back().Message.size());
  }
  // Woken after the lock is let go, the reader does not wake only to wait
  // for it.
  if (wake) not_empty_.SignalAll();
}

bool LogRecordChannel::Offer(LogRecord r) {
  if (gathered_.channel == this) {
    gathered_.bytes += r.Message.size();
    gathered_.records.push_back(std::move(r));
    if (gathered_.records.size() >= kBatchWake) EnterGathered();
    return Full();
  }
  bool wake, full;
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    q_.push_back(std::move(r));
    wake = Added(1, q_.back().Message.size());
    full = FullLocked();
  }
  if (wake) not_empty_.SignalAll();
  return full;
}

bool LogRecordChannel::Gather() {
  if (gathered_.channel) return false;
  gathered_.channel = this;
  return true;
}

void LogRecordChannel::EnterGathered() {
  auto& g = gathered_;
  if (g.records.empty()) return;
  bool wake = false;
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      size_t n = g.records.size();
      if (Waiting() == 0) {
        // The usual case, the reader having taken everything: the batch
        // becomes the queue whole, and the gatherer goes on in the queue's
        // old room.
        q_.clear();
        head_ = 0;
        q_.swap(g.records);
      } else {
        for (auto& r : g.records) q_.push_back(std::move(r));
      }
      wake = Added(n, g.bytes);
    }
  }
  if (wake) not_empty_.SignalAll();
  // Cleared, not released: the next batch reuses the room.
  g.records.clear();
  if (g.records.capacity() < kBatchWake) g.records.reserve(kBatchWake);
  g.bytes = 0;
}

void LogRecordChannel::FlushGathered() {
  if (gathered_.channel != this) return;
  EnterGathered();
  gathered_.channel = nullptr;
}

void LogRecordChannel::WhenRoom(std::function<void()> wake) {
  // The producer waits for room: what it gathered must be where the reader
  // takes it, or the room it waits for never comes.
  if (gathered_.channel == this) EnterGathered();
  {
    base::MutexLock lock(mu_);
    if (!closed_ && FullLocked()) {
      room_waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

std::optional<LogRecord> LogRecordChannel::Take() {
  base::MutexLock lock(mu_);
  record_waiters_++;
  while (!closed_ && Waiting() == 0) not_empty_.Wait(mu_);
  record_waiters_--;
  if (Waiting() == 0) return std::nullopt;
  LogRecord r = PopFront();
  Freed();
  return r;
}

std::optional<LogRecord> LogRecordChannel::TryTake() {
  base::MutexLock lock(mu_);
  if (Waiting() == 0) return std::nullopt;
  LogRecord r = PopFront();
  Freed();
  return r;
}

LogRecord LogRecordChannel::PopFront() {
  LogRecord r = std::move(q_[head_++]);
  bytes_ -= r.Message.size();
  if (head_ == q_.size()) {
    q_.clear();
    head_ = 0;
  } else if (head_ >= kBatchWake && head_ * 2 >= q_.size()) {
    // Taken one by one while more comes: the taken front is let go, so
    // the queue does not grow with all that ever passed through it.
    q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return r;
}

std::vector<LogRecord> LogRecordChannel::TakeBatch(std::chrono::steady_clock::time_point deadline,
                                                   const base::Clock* clock) {
  base::MutexLock lock(mu_);
  auto ready = [&] {
    mu_.AssertHeld();  // the waits below call it with mu_ held
    return closed_ || Waiting() >= kBatchWake || FullLocked();
  };
  if (clock) {
    clock->WaitUntil(mu_, not_empty_, deadline, ready);
  } else {
    while (!ready() && not_empty_.WaitUntil(mu_, deadline)) {
    }
  }
  // Taken whole: the lock is held for no copy.
  std::vector<LogRecord> out;
  if (head_ == 0) {
    out.swap(q_);
  } else {
    out.assign(std::make_move_iterator(q_.begin() + static_cast<std::ptrdiff_t>(head_)),
               std::make_move_iterator(q_.end()));
    q_.clear();
  }
  head_ = 0;
  bytes_ = 0;
  if (!out.empty()) Freed();
  return out;
}
std::optional<base::Clock::TimePoint> LogRecordChannel::WaitForRecord(
    base::Clock::TimePoint deadline, const base::Clock& clock) {
  base::MutexLock lock(mu_);
  if (Waiting() != 0) return clock.Now();
  if (closed_) return std::nullopt;
  record_waiters_++;
  arrival_clock_ = &clock;
  clock.WaitUntil(mu_, not_empty_, deadline, [&] {
    mu_.AssertHeld();  // the wait calls it with mu_ held
    return closed_ || Waiting() != 0;
  });
  arrival_clock_ = nullptr;
  record_waiters_--;
  if (Waiting() == 0) return std::nullopt;
  return arrived_at_;
}

void LogRecordChannel::Close() {
  std::vector<std::function<void()>> wake;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    closed_flag_ = true;
    not_full_.SignalAll();
    not_empty_.SignalAll();
    wake.swap(room_waiters_);
  }
  // Held-back producers go on (their records are dropped from now on).
  for (auto& w : wake) w();
}

size_t LogRecordChannel::Size() const {
  base::MutexLock lock(mu_);
  return Waiting();
}

std::function<void(ffmsg::LogMsg&&)> ProcessLog(std::shared_ptr<LogRecordChannel> channel,
                                                int64_t source_id,
                                                std::shared_ptr<const base::Clock> clock) {
  // The handler holds the clock itself, so a line reads the time through it
  // without taking a share of the clock each time.
  return [channel = std::move(channel), source_id, clock = std::move(clock)](ffmsg::LogMsg&& m) {
    if (channel)
      channel->Offer(LogRecord{0, source_id, std::move(m.Text), m.Event, base::Time::Now(*clock)});
  };
}

}  // namespace ffrule::fflog
