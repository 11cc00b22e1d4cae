// The log receiver: the one task that drains the service's log channel,
// pushes the collected lines to WebSocket clients every 500 ms (at once at
// 1000), stores them every 5 s (at once at 5000 and at every run's end),
// stores start and end events and, at every end, has the run's report made.
// It runs on a thread of its own, which owns the database writes of lines,
// events and reports. Start-up makes one and starts it once, after the
// database and before any stream is loaded.
// Thread-safety: Start and Join are called from one thread (start-up or a
// test); the batches belong to the receiver's thread alone.
#pragma once
#include <boost/json/fwd.hpp>
#include <chrono>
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
  // and starts the receiver, which ends with `ctx` (what is still batched
  // then is dropped, and the channel is closed so that producers drop their
  // records instead of waiting). The error of reading the highest line id,
  // unchanged; then nothing is started.
  base::Error Start(const std::shared_ptr<base::Context>& ctx);
  // Waits for the receiver to end once its context has ended; nothing
  // happens when it never started.
  void Join();

  // Stores one event; "failed to add stream event: %w" on failure.
  base::Result<int64_t> addEvent(int64_t source_id, int event, const base::Time& t);

 private:
  void startLogReceiver(std::shared_ptr<base::Context> ctx);
  void Push(std::vector<LogRecord>& batch);
  void writeLogsToDB(std::vector<LogRecord>& batch);

  // Constant after construction
  const std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_;
  database::Database& db_;
  socket_mgmt::PushQueue& push_;
  ffrule::storage::ProcessTable& table_;
  const Timings timings_;

  std::thread receiver_;  // started by Start, joined by Join
};

}  // namespace models::logs
