// The process log: every stream message becomes a LogRecord handed to the
// one program-wide LogRecordChannel (capacity 100), which the log receiver
// creates and drains. Records offered before the channel is installed are
// dropped. All functions are safe from any thread.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "ffrule/ffmsg/ffmsg.h"
#include "ffrule/fflog/log_record.h"

namespace ffrule::fflog {

// A bounded multi-producer queue of records. Put waits while it is full;
// Take waits while it is empty and gives none once closed and drained.
class LogRecordChannel {
 public:
  static constexpr size_t kCapacity = 100;
  explicit LogRecordChannel(size_t capacity = kCapacity) : capacity_(capacity) {}

  void Put(LogRecord r);
  std::optional<LogRecord> Take();
  // Take without waiting; none when empty.
  std::optional<LogRecord> TryTake();
  // Every waiting record at once, oldest first. Waits until `deadline` but
  // returns as soon as kBatchWake records wait or the channel is closed. A
  // Put wakes such a waiter only at that many records, so a steady flow costs
  // the reader one wake-up per batch instead of one per record.
  static constexpr size_t kBatchWake = 32;
  std::vector<LogRecord> TakeBatch(std::chrono::steady_clock::time_point deadline);
  // Wakes every waiter; later Puts drop their record.
  void Close();
  size_t Size() const;

 private:
  // The oldest record; mu_ held and the queue not empty.
  LogRecord PopLocked();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  // Guarded by mu_.
  std::deque<LogRecord> q_;
  bool closed_ = false;
  int record_waiters_ = 0;  // Take callers waiting for one record
};

// Installs the channel (nullptr removes it). Called once by the log receiver
// at start-up, before any stream is loaded.
void SetLogRessiver(std::shared_ptr<LogRecordChannel> channel);
std::shared_ptr<LogRecordChannel> GetLogRessiver();

// A broker handler that logs every message of the stream `source_id`.
std::function<void(const ffmsg::LogMsg&)> ProcessLog(int64_t source_id);
// Hands a prepared record to the channel unchanged.
void AddLog(LogRecord record);

}  // namespace ffrule::fflog
