#include "ffrule/fflog/fflog.h"

#include <atomic>

namespace ffrule::fflog {

void LogRecordChannel::Put(LogRecord r) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || q_.size() < capacity_; });
  if (closed_) return;
  q_.push_back(std::move(r));
  if (record_waiters_ > 0 || q_.size() >= kBatchWake) not_empty_.notify_all();
}

LogRecord LogRecordChannel::PopLocked() {
  LogRecord r = std::move(q_.front());
  q_.pop_front();
  not_full_.notify_one();
  return r;
}

std::optional<LogRecord> LogRecordChannel::Take() {
  std::unique_lock lock(mu_);
  record_waiters_++;
  not_empty_.wait(lock, [&] { return closed_ || !q_.empty(); });
  record_waiters_--;
  if (q_.empty()) return std::nullopt;
  return PopLocked();
}

std::optional<LogRecord> LogRecordChannel::TryTake() {
  std::lock_guard lock(mu_);
  if (q_.empty()) return std::nullopt;
  return PopLocked();
}

std::vector<LogRecord> LogRecordChannel::TakeBatch(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  not_empty_.wait_until(lock, deadline, [&] { return closed_ || q_.size() >= kBatchWake; });
  std::vector<LogRecord> out(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
  q_.clear();
  if (!out.empty()) not_full_.notify_all();
  return out;
}

void LogRecordChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

size_t LogRecordChannel::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

namespace {
// Written once at start-up, read by every producer afterwards.
std::shared_ptr<LogRecordChannel> channel;
std::mutex channel_mu;

void addLog(int64_t source_id, const std::string& text, int event) {
  AddLog(LogRecord{0, source_id, text, event, base::Time::Now()});
}
}  // namespace

void SetLogRessiver(std::shared_ptr<LogRecordChannel> c) {
  std::lock_guard lock(channel_mu);
  channel = std::move(c);
}

std::shared_ptr<LogRecordChannel> GetLogRessiver() {
  std::lock_guard lock(channel_mu);
  return channel;
}

std::function<void(const ffmsg::LogMsg&)> ProcessLog(int64_t source_id) {
  return [source_id](const ffmsg::LogMsg& m) { addLog(source_id, m.Text, m.Event); };
}

void AddLog(LogRecord record) {
  if (auto c = GetLogRessiver()) c->Put(std::move(record));
}

}  // namespace ffrule::fflog
