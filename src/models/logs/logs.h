// The log receiver: the one task that drains the service's log channel,
// pushes the collected lines to WebSocket clients every 500 ms (at once at
// 1000 lines or 1 MiB), stores them every 5 s (at once at 5000 lines or
// 4 MiB), stores start events and, at every run's end, the lines so far,
// the end event and the run's report in one transaction, so that an end is
// never visible without its report. A write that fails is tried again a few
// times before its lines are given up (with an ERROR line). It runs on a
// thread of its own, which owns the database writes of lines, events and
// reports. Start-up makes one and starts it once, after the database and
// before any stream is loaded.
// Thread-safety: Start and Join are called from one thread (start-up or a
// test); the batches belong to the receiver's thread alone.
#pragma once
#include <boost/json/fwd.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffrule/fflog/fflog.h"
#include "ffrule/storage/storage.h"

namespace database {
class Database;
}

namespace socket_mgmt {
class PushQueue;
}

namespace models::logs {

using ffrule::fflog::LogRecord;

// The body of the stream log query.
struct LogFilter {
  std::string filter;
  std::optional<base::Time> from;
  std::optional<base::Time> to;

  static base::Error FromJson(const boost::json::value& v, LogFilter& out);
};

// Timings of the receiver; the product uses the defaults, tests shorten them.
struct Timings {
  std::chrono::milliseconds push{500};
  std::chrono::milliseconds store{5000};
  size_t push_at = 1000;
  size_t store_at = 5000;
  // A batch is also flushed once its messages hold this many bytes, so
  // long lines never pile up: a line's 1 MiB pieces are stored one by one.
  size_t push_bytes = size_t{1} << 20;
  size_t store_bytes = size_t{1} << 20;
  // A failed write is tried this many times in all, the pause before each
  // retry doubling from retry_pause.
  int store_attempts = 5;
  std::chrono::milliseconds retry_pause{200};
};

class LogReceiver {
 public:
  // Drains `channel` into `db` and `push`; raises `table`'s stream id
  // counter at Start. Every part must outlive the receiver's thread.
  LogReceiver(std::shared_ptr<ffrule::fflog::LogRecordChannel> channel, database::Database& db,
              socket_mgmt::PushQueue& push, ffrule::storage::ProcessTable& table,
              Timings timings = {});
  // Joins the thread: the context given to Start must have ended first.
  ~LogReceiver();
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;

  // InitLogs: raises the table's stream id counter above the stored lines
  // and starts the receiver, which ends with `ctx`: the channel is closed
  // (producers drop their records from then on instead of waiting), what it
  // still holds is taken, and every line, event and report received is
  // stored before the receiver returns. The error of reading the highest
  // line id, unchanged; then nothing is started.
  base::Error Start(const std::shared_ptr<base::Context>& ctx);
  // Waits for the receiver to end once its context has ended; nothing
  // happens when it never started.
  void Join();

  // Stores one event; "failed to add stream event: %w" on failure.
  base::Result<int64_t> addEvent(int64_t source_id, int event, const base::Time& t);

 private:
  // Records with the bytes of their messages.
  struct Batch {
    std::vector<LogRecord> records;
    size_t bytes = 0;
    void Add(LogRecord r) {
      bytes += r.Message.size();
      records.push_back(std::move(r));
    }
    void Clear() { records = {}, bytes = 0; }
  };

  void startLogReceiver(std::shared_ptr<base::Context> ctx);
  void Handle(LogRecord rec, Batch& socket_batch, Batch& db_batch);
  void Push(Batch& batch);
  void writeLogsToDB(Batch& batch);
  // The end of a run: the batch (its end line included), the end event and
  // the report in one transaction.
  void storeRunEnd(Batch& batch, int64_t source_id, const base::Time& t);
  // Runs `write` until it succeeds or has failed store_attempts times; every
  // failure is logged, the last as ERROR `failure` with the records given up.
  bool Retry(const char* failure, size_t records, const std::function<base::Error()>& write);

  // Constant after construction
  const std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_;
  database::Database& db_;
  socket_mgmt::PushQueue& push_;
  ffrule::storage::ProcessTable& table_;
  const Timings timings_;

  std::thread receiver_;  // started by Start, joined by Join
};

}  // namespace models::logs
