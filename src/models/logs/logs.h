// The log receiver: the one task that drains the service's log channel,
// pushes the collected lines to WebSocket clients every 500 ms (at once at
// 1000 lines or 1 MiB), stores them every 5 s (at once at 5000 lines or
// 4 MiB), stores start events and, at every run's end, the lines so far,
// the end event and the run's report in one transaction, so that an end is
// never visible without its report. A write that fails is tried again a few
// times before its lines are given up (with an ERROR line).
// It runs on two threads of its own: one takes the channel and pushes, the
// other owns the database writes of lines, events and reports and carries
// them out in the order they were received. A write that waits (a database
// locked by another process, a slow disk) never holds the pushes; only once
// the lines waiting to be stored reach a bound does the receiver stop
// taking from the channel, so that its producers wait there and nothing is
// lost. Its ticks and retry pauses are on the service's clock. Start-up
// makes one and starts it once, after the database and before any stream
// is loaded.
// Thread-safety: Start and Join are called from one thread (start-up or a
// test); the batches belong to the receiver's thread alone, the store queue
// is shared by the two threads under its mutex. Its pushes are handed to the
// clients' loops from the receiver's thread, by the push queue.
#pragma once
#include <boost/json/fwd.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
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
  // The most the lines handed to the writer and not yet stored may hold
  // (their messages and a record's own size each); beyond it no more is
  // taken from the channel until the writes catch up.
  size_t backlog_bytes = size_t{64} << 20;
};

class LogReceiver {
 public:
  // Drains `channel` into `db` and `push`; raises `table`'s stream id
  // counter at Start. Its ticks and pauses are on `clock`. Every part must
  // outlive the receiver's threads.
  LogReceiver(std::shared_ptr<ffrule::fflog::LogRecordChannel> channel, database::Database& db,
              socket_mgmt::PushQueue& push, ffrule::storage::ProcessTable& table,
              Timings timings = {},
              std::shared_ptr<const base::Clock> clock = base::Clock::System());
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

  // The lines to push, encoded as they come: the record itself goes on to
  // the store batch, so a pushed line is never copied.
  class PushBatch {
   public:
    void Add(const LogRecord& r);
    bool Empty() const { return records_ == 0; }
    size_t Records() const { return records_; }
    size_t Bytes() const { return bytes_; }
    // The JSON list of the lines added since the last Take; the batch is
    // empty after it.
    std::string Take();
    // Forgets the lines added.
    void Clear();

   private:
    std::string list_;
    std::optional<base::JsonWriter> w_;  // writes into list_ while lines are in it
    size_t records_ = 0;
    size_t bytes_ = 0;  // the bytes of their messages
  };

  // One write for the writer's thread, in the order of the records.
  struct StoreJob {
    enum class Kind { Lines, Event, RunEnd } kind = Kind::Lines;
    std::vector<LogRecord> records;  // Lines and RunEnd
    int64_t source_id = 0;           // Event and RunEnd
    int event = 0;                   // Event
    base::Time when;                 // Event and RunEnd
    size_t bytes = 0;                // what it counts in the backlog
  };

  void startLogReceiver(std::shared_ptr<base::Context> ctx, base::Clock::TimePoint next_push,
                        base::Clock::TimePoint next_store);
  // Takes one record; `listened` when the push channel has a subscriber,
  // else the record is only stored.
  void Handle(LogRecord rec, bool listened, PushBatch& socket_batch, Batch& db_batch);
  void Push(PushBatch& batch);
  // Hands the batch (emptied) to the writer as one job of lines.
  void writeLogsToDB(Batch& batch);
  // Hands a job to the writer's thread.
  void Enqueue(StoreJob job) FFV_EXCLUDES(store_mu_);
  // Waits until the backlog has room or `until`; whether it has room.
  bool WaitForRoom(base::Clock::TimePoint until) FFV_EXCLUDES(store_mu_);
  // The writer's thread: carries out the jobs in order until the queue is
  // closed and empty.
  void storeLoop() FFV_EXCLUDES(store_mu_);
  void Store(StoreJob& job);
  // The end of a run: the lines (its end line included), the end event and
  // the report in one transaction.
  void storeRunEnd(const std::vector<LogRecord>& records, int64_t source_id, const base::Time& t);
  // Runs `write` until it succeeds or has failed store_attempts times; every
  // failure is logged, the last as ERROR `failure` with the records given up.
  bool Retry(const char* failure, size_t records, const std::function<base::Error()>& write);

  // Constant after construction
  const std::shared_ptr<ffrule::fflog::LogRecordChannel> channel_;
  database::Database& db_;
  socket_mgmt::PushQueue& push_;
  ffrule::storage::ProcessTable& table_;
  const Timings timings_;
  const std::shared_ptr<const base::Clock> clock_;

  // The writes not yet carried out: the writer waits on store_cv_ for a
  // job, the receiver on room_cv_ for room.
  base::Mutex store_mu_;
  base::CondVar store_cv_, room_cv_;
  std::deque<StoreJob> jobs_ FFV_GUARDED_BY(store_mu_);
  // The bytes of jobs_ and of the job being stored.
  size_t backlog_ FFV_GUARDED_BY(store_mu_) = 0;
  bool closed_ FFV_GUARDED_BY(store_mu_) = false;  // no more jobs come

  // The writer's retry pauses wait on these (nothing wakes them early, and
  // they guard nothing).
  base::Mutex pause_mu_;
  base::CondVar pause_cv_;

  std::thread receiver_;  // started by Start, joined by Join
  std::thread writer_;    // started by Start, joined by the receiver's thread
};

}  // namespace models::logs
