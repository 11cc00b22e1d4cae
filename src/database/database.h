// The service's SQLite database: the tables of stream lines, stream events,
// report lines and this instance's up/down log, and every statement run on
// them. Start-up opens it once (Start) and hands it to the parts that read or
// write records; it lives until the process ends.
// Thread-safety: every method is safe from any thread. The database holds
// one writer connection, which the log receiver's batches, events and
// reports use, and the few other writes beside them one call at a time
// under its mutex; reads take connections of a pool of their own (opened on
// demand, a few kept idle), so they run beside each other and beside the
// writer (WAL). No lock is held while a statement waits for the file. Long
// deletes run as many short transactions and let waiting writers in between.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "ffrule/fflog/log_record.h"
#include "morvo_claster/api_client/server_state_log.h"

namespace database {

using ffrule::fflog::LogRecord;
using morvo_claster::api_client::PaginationMeta;
using morvo_claster::api_client::ServerStateLog;
using morvo_claster::api_client::ServerStateLogPage;

// One line of the report of an ended run. Never serialised.
struct Report {
  int64_t ID = 0;
  int64_t StreamEventID = 0;  // the end event the line is filed under
  std::string Message;
  base::Time Timestamp;
};

// A start (event 1) or an end (event 2) of a stream's run.
struct StreamEvent {
  int64_t ID = 0;
  int64_t SourceID = 0;
  int Event = 0;
  base::Time Timestamp;

  void WriteJson(base::JsonWriter& w) const;  // id, source_id, event, timestamp
};

class Connection;

// The statements of one write transaction (Database::Transaction). What they
// store is committed together with everything else of that transaction, or
// not at all; reads see the transaction's own writes. Valid only during the
// transaction's function, on its thread.
class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // As Database::AddLogs, InsertReports and AddStreamEvent, inside the
  // transaction (no retry of their own).
  base::Error AddLogs(const std::vector<LogRecord>& records);
  base::Error InsertReports(const std::vector<Report>& reports);
  base::Result<int64_t> AddStreamEvent(int64_t source_id, int event, const base::Time& t);
  // A stream's newest `limit` lines (by row id), those of this transaction
  // included; logs "Error getting logs" when the query fails.
  base::Result<std::vector<LogRecord>> SelectLogById(int64_t source_id, int limit);

 private:
  friend class Database;
  explicit Writer(Connection& c) : c_(c) {}
  Connection& c_;
};

// The single-row reads' answer when there is no such row; test with Is.
extern const base::Error ErrNoRows;
// Every operation's answer while Start has not opened the database.
extern const base::Error ErrNotOpen;
// InsertReports refuses rows without an end event (event id 0).
extern const base::Error ErrReportWithoutEvent;

// Rows a long delete removes per transaction: short enough that the writer
// is held a few tens of milliseconds at a time, on a small board too.
inline constexpr int64_t kDeleteBatchRows = 5000;
// The same for the lines of one stream, which lie spread among the other
// streams' lines: nearly every line deleted changes a page of its own.
inline constexpr int64_t kClearLogBatchRows = 1000;

// Rows read one at a time, for answers of any size: only the row in hand is
// in memory. They are read on a read connection of their own inside one
// read transaction, so the rows read again after Rewind are the same rows,
// whatever is written meanwhile; the connection is held until the reader is
// dropped. Used by one thread at a time (it may change threads between
// calls).
template <typename T>
class RowReader {
 public:
  virtual ~RowReader() = default;
  // The next row into `out`; false after the last. An error ends the rows.
  virtual base::Result<bool> Next(T& out) = 0;
  // Back before the first row.
  virtual void Rewind() = 0;
};

class Database {
 public:
  // Opens the database at `path` (its folder made when missing), creates
  // the missing tables and indexes, runs "VACUUM" and empties the
  // write-ahead log. Never fails its caller: failures are logged, and a
  // database that could not be opened answers every operation with
  // ErrNotOpen. A file deleted (or replaced) at `path` while open is noticed
  // at the next write: that write and every later one go to a new database
  // made at `path` with the same schema.
  static std::unique_ptr<Database> Start(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `fn` inside one transaction on the writer connection: what it
  // stores is committed when it returns no error, and rolled back (nothing
  // of it stored) when it or the commit fails; that error is returned. A
  // database busy beyond the busy timeout is retried, `fn` run again from
  // the start, until the transaction is stored, so the call may block for as
  // long as another process holds the write lock.
  base::Error Transaction(const std::function<base::Error(Writer&)>& fn);

  // Stores the records' source id, message and timestamp in one
  // transaction (Transaction: all or nothing, busy retried).
  base::Error AddLogs(const std::vector<LogRecord>& records);
  // A stream's newest lines (by row id), at most `limit`, optionally only
  // those whose message contains `filter` (LIKE wildcards apply) and whose
  // timestamp text lies within the bounds. Event is 0 in every record. A row
  // that cannot be read ends the list with the rows read so far and the
  // error.
  base::Result<std::vector<LogRecord>> SelectLogById(int64_t source_id, int limit,
                                                     const std::string& filter,
                                                     const std::optional<base::Time>& from,
                                                     const std::optional<base::Time>& to);
  // The rows of SelectLogById, one at a time; logs "Error getting logs" when
  // the query cannot be made.
  base::Result<std::unique_ptr<RowReader<LogRecord>>> ReadLogById(
      int64_t source_id, int limit, const std::string& filter,
      const std::optional<base::Time>& from, const std::optional<base::Time>& to);
  // The highest stored line id plus one; 1 for an empty table.
  base::Result<int64_t> GetNextLogID();
  // Deletes every line of a stream, `batch_rows` lines per transaction (a
  // failure leaves the lines of the batches before it deleted).
  base::Error ClearLog(int64_t source_id, int64_t batch_rows = kClearLogBatchRows);
  // Deletes the lines whose timestamp text sorts before `t`'s, among those
  // stored when the call began, in transactions of at most `batch_rows`
  // consecutive lines.
  base::Error ClearLogByTime(const base::Time& t, int64_t batch_rows = kDeleteBatchRows);

  // The report lines of an end event in ascending timestamp text.
  base::Result<std::vector<Report>> GetReports(int64_t stream_event_id);
  // The rows of GetReports, one at a time.
  base::Result<std::unique_ptr<RowReader<Report>>> ReadReports(int64_t stream_event_id);
  // Stores the rows in one transaction (Transaction), all or nothing; their
  // ID is not used. A row under event id 0 fails the call with
  // ErrReportWithoutEvent.
  base::Error InsertReports(const std::vector<Report>& reports);

  // A new up/down row: `uptime` and the current time as its downtime.
  base::Error AddServerStateLog(const base::Time& uptime);
  // Moves the newest row's downtime to the current time (none: no change).
  base::Error SetAllive();
  // One page of the up/down log, newest first; the numbers are not checked.
  base::Result<ServerStateLogPage> GetServerStateLog(int page, int per_page);
  // The newest up/down row, or ErrNoRows.
  base::Result<ServerStateLog> GetLastServerStateLog();

  // The event with this id, or ErrNoRows.
  base::Result<StreamEvent> GetStreamEvent(int64_t id);
  // A stream's newest 200 events by timestamp text, newest first.
  base::Result<std::vector<StreamEvent>> GetStreamEvents(int64_t source_id);
  // Stores an event; returns its new id.
  base::Result<int64_t> AddStreamEvent(int64_t source_id, int event, const base::Time& t);
  // A stream's event with the greatest timestamp text, or ErrNoRows.
  base::Result<StreamEvent> GetLastStreamEvent(int64_t source_id);

  // The open file and its connections (known only where the statements
  // are).
  class Handle;

 private:
  // Null when the file could not be opened.
  explicit Database(std::unique_ptr<Handle> handle);
  // Constant after construction
  const std::unique_ptr<Handle> handle_;
};

}  // namespace database
