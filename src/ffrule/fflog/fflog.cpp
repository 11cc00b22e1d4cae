#include "ffrule/fflog/fflog.h"

namespace ffrule::fflog {

void LogRecordChannel::Added(std::unique_lock<std::mutex>&) {
  bytes_ += q_.back().Message.size();
  size_.store(q_.size(), std::memory_order_relaxed);
  bytes_flag_.store(bytes_, std::memory_order_relaxed);
  if (record_waiters_ > 0 || q_.size() >= kBatchWake || bytes_ >= byte_capacity_) {
    not_empty_.notify_all();
  }
}

void LogRecordChannel::Freed(std::unique_lock<std::mutex>& lock) {
  size_.store(q_.size(), std::memory_order_relaxed);
  bytes_flag_.store(bytes_, std::memory_order_relaxed);
  not_full_.notify_all();
  if (room_waiters_.empty() || FullLocked()) return;
  auto wake = std::move(room_waiters_);
  room_waiters_.clear();
  lock.unlock();
  for (auto& w : wake) w();
  lock.lock();
}

void LogRecordChannel::Put(LogRecord r) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || !FullLocked(); });
  if (closed_) return;
  q_.push_back(std::move(r));
  Added(lock);
}

bool LogRecordChannel::Offer(LogRecord r) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  q_.push_back(std::move(r));
  Added(lock);
  return FullLocked();
}

void LogRecordChannel::WhenRoom(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && FullLocked()) {
      room_waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

std::optional<LogRecord> LogRecordChannel::Take() {
  std::unique_lock lock(mu_);
  record_waiters_++;
  not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
  record_waiters_--;
  if (q_.empty()) return std::nullopt;
  LogRecord r = std::move(q_.front());
  q_.pop_front();
  bytes_ -= r.Message.size();
  Freed(lock);
  return r;
}

std::optional<LogRecord> LogRecordChannel::TryTake() {
  std::unique_lock lock(mu_);
  if (q_.empty()) return std::nullopt;
  LogRecord r = std::move(q_.front());
  q_.pop_front();
  bytes_ -= r.Message.size();
  Freed(lock);
  return r;
}

std::vector<LogRecord> LogRecordChannel::TakeBatch(std::chrono::steady_clock::time_point deadline,
                                                   const base::Clock* clock) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || q_.size() >= kBatchWake || FullLocked(); };
  if (clock) {
    clock->WaitUntil(lock, not_empty_, deadline, ready);
  } else {
    not_empty_.wait_until(lock, deadline, ready);
  }
  std::vector<LogRecord> out(std::make_move_iterator(q_.begin()),
                             std::make_move_iterator(q_.end()));
  q_.clear();
  bytes_ = 0;
  if (!out.empty()) Freed(lock);
  return out;
}
void LogRecordChannel::Close() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closed_flag_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    wake.swap(room_waiters_);
  }
  // Held-back producers go on (their records are dropped from now on).
  for (auto& w : wake) w();
}

size_t LogRecordChannel::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

std::function<void(const ffmsg::LogMsg&)> ProcessLog(std::shared_ptr<LogRecordChannel> channel,
                                                     int64_t source_id) {
  return [channel = std::move(channel), source_id](const ffmsg::LogMsg& m) {
    if (channel) channel->Offer(LogRecord{0, source_id, m.Text, m.Event, base::Time::Now()});
  };
}

}  // namespace ffrule::fflog
