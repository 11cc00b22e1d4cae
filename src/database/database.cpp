// The database's own calls: the transaction of a batch of lines (tried again
// while another process holds the file), the start-up open and vacuum, the
// reads and writes of lines, reports, events and the up/down log, and the
// long deletes that let other writers in between their batches.
#include "database/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "base/json_record.h"
#include "base/log.h"
#include "database/handle.h"
#include "database/sqlite.h"
#include "database/statements.h"

namespace database {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
// What the calls below return when Start could not open the file and handle_ is therefore null.
const base::Error ErrNotOpen = base::Error::New("database is not open");
// An id of 0 is what AddStreamEvent hands back beside an error, so a report carrying it would
// belong to no stored event.
const base::Error ErrReportWithoutEvent =
    base::Error::New("report lines need the id of their end event, not 0");

namespace log = base::log;

using internal::Abort;
using internal::CreateSchema;
using internal::FileId;
using internal::InsertLogRows;
using internal::InsertReportRows;
using internal::InsertStreamEvent;
using internal::MakeDirs;
using internal::OpenRows;
using internal::OpenWriter;
using internal::PrepareBound;
using internal::PrepareSelectLogs;
using internal::QueryAll;
using internal::QueryOne;
using internal::ReadAll;
using internal::ReadLogRecord;
using internal::ReadOne;
using internal::ReadReport;
using internal::ReadServerStateLog;
using internal::ReadStreamEvent;
using internal::SelectLogs;
using internal::StatPath;
using internal::WriteExec;

namespace {

// Pause before a busy batch of lines is tried again.
constexpr auto kBusyRetryPause = std::chrono::milliseconds(100);

}  // namespace

// The Writer methods run on the connection of the transaction that Transaction has begun and
// neither begin nor commit anything themselves. A callback must return their errors: if it
// swallowed one, Transaction would go on to COMMIT.
base::Error Writer::AddLogs(const std::vector<LogRecord>& records) {
  return InsertLogRows(c_, records);
}

base::Error Writer::InsertReports(const std::vector<Report>& reports) {
  return InsertReportRows(c_, reports);
}

// The id is available before the commit, so a callback can store an event and the reports that
// refer to it in one transaction.
base::Result<int64_t> Writer::AddStreamEvent(int64_t source_id, int event, const base::Time& t) {
  return InsertStreamEvent(c_, source_id, event, t);
}

// Reads on the writing connection, so it also sees lines this transaction has stored but not yet
// committed; connections from Database::Read would not.
base::Result<std::vector<LogRecord>> Writer::SelectLogById(int64_t source_id, int limit) {
  return SelectLogs(c_, source_id, limit, "", std::nullopt, std::nullopt);
}

FFV_JSON_RECORD(StreamEvent, ("", "StreamEvent"), (ID, "id"), (SourceID, "source_id"),
                (Event, "event"), (Timestamp, "timestamp"))
FFV_JSON_WRITER(StreamEvent)

Database::Database(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defined here because destroying the unique_ptr needs the complete Handle type, which
// database/handle.h supplies.
Database::~Database() = default;

// The result is not null even on failure: a folder that cannot be made or a file that cannot be
// opened is logged, and the caller gets a Database without a handle, whose calls report
// ErrNotOpen. A failed vacuum or checkpoint is logged too, but the database is still opened.
std::unique_ptr<Database> Database::Start(const std::string& path) {
  std::unique_ptr<Database> unopened(new Database(nullptr));
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name such as "logs.db" has an empty parent path, and then there is no folder to
  // make.
  if (!dir.empty()) {
    if (auto err = MakeDirs(dir)) {
      log::Error("Error creating database directory", {{"dir", dir.string()}, {"error", err}});
      return unopened;
    }
  }

  auto [writer, open_err] = OpenWriter(path);
  if (open_err) {
    log::Error("Error opening database", {{"path", path}, {"error", open_err}});
    return unopened;
  }
  CreateSchema(*writer);

  log::Info("Starting vacuuming old logs from database, please wait...");
  // SQLite refuses VACUUM inside a transaction and needs the file to itself while it rebuilds it.
  // Here no transaction is open and no Handle exists yet, so no other thread can be using this
  // connection.
  if (auto err = writer->Exec("VACUUM")) {
    log::Error("Error vacuuming database", {{"error", err}});
  } else {
    log::Info("Vacuuming old logs from database completed successfully.");
  }
  // In WAL mode the VACUUM wrote the whole file into the write-ahead log;
  // copied back, the log is cut to nothing instead of standing beside the
  // file at its full size.
  auto [busy, ckpt_err] = writer->QueryText("PRAGMA wal_checkpoint(TRUNCATE)");
  // SQLite reports a blocked checkpoint as a result row whose first column is 1, not as a failed
  // statement, so a value other than "0" is turned into an error here to reach the same log line.
  if (!ckpt_err && busy != "0") ckpt_err = base::Error::New("the database is in use elsewhere");
  if (ckpt_err) log::Error("Error checkpointing database", {{"error", ckpt_err}});

  // The file's identity is taken after the writer has opened the path, so that the Handle starts
  // out with the identity of the file it writes to.
  std::optional<FileId> file = StatPath(path).file;
  return std::unique_ptr<Database>(
      new Database(std::make_unique<Handle>(path, std::move(writer), file)));
}

// Runs fn between BEGIN and COMMIT as often as it takes, with no limit on the attempts, so the
// call blocks while another process keeps the file busy. Because fn can run more than once, it
// must start afresh each time: ids it got from the Writer in an earlier round do not count, and
// anything it changes outside the database must bear repeating.
base::Error Database::Transaction(const std::function<base::Error(Writer&)>& fn) {
  Handle* db = handle_.get();
  if (!db) return ErrNotOpen;
  for (int attempt = 1;; attempt++) {
    // Reset for each round, or one lost file would make the loop repeat after a good commit.
    bool lost_meanwhile = false;
    base::Error err = db->Write([&](Connection& c) -> base::Error {
      // Nothing is open yet if BEGIN fails, so this error goes back without Abort, unlike the two
      // below.
      if (auto begin_err = c.Exec("BEGIN")) return begin_err;
      Writer w(c);
      if (auto fn_err = fn(w)) return Abort(c, fn_err);
      // A COMMIT that fails as busy leaves the SQLite transaction open, so it has to be aborted
      // before the connection is used again.
      if (auto commit_err = c.Exec("COMMIT")) return Abort(c, commit_err);
      // A file deleted while the transaction ran took it along: it is
      // stored again, in the new file that the next round makes.
      db->AssertWriting();
      lost_meanwhile = db->Lost();
      return {};
    });
    // This check must come before the one on err: the commit succeeded, so err is empty and the
    // next line would report success for rows that went with the deleted file.
    if (lost_meanwhile) continue;
    // Both success and errors other than busy leave here; a full disk, for example, is reported to
    // the caller and not tried again.
    if (!IsBusy(err)) return err;
    // Another process holds the write lock past the busy timeout. What the
    // transaction stores is kept and tried again; the writer is free for
    // others meanwhile.
    log::Warn("Database busy, retrying to store log lines", {{"attempt", attempt}, {"error", err}});
    std::this_thread::sleep_for(kBusyRetryPause);
  }
}

base::Error Database::AddLogs(const std::vector<LogRecord>& records) {
  // An empty list succeeds without a transaction, even when the database is not open.
  if (records.empty()) return {};
  return Transaction([&](Writer& w) { return w.AddLogs(records); });
}

base::Result<std::vector<LogRecord>> Database::SelectLogById(int64_t source_id, int limit,
                                                             const std::string& filter,
                                                             const std::optional<base::Time>& from,
                                                             const std::optional<base::Time>& to) {
  Handle* db = handle_.get();
  if (!db) return {{}, ErrNotOpen};
  auto [conn, conn_err] = db->Read();
  if (conn_err) {
    log::Error("Error getting logs", {{"error", conn_err}});
    return {{}, conn_err};
  }
  return SelectLogs(*conn, source_id, limit, filter, from, to);
}

base::Result<std::unique_ptr<RowReader<LogRecord>>> Database::ReadLogById(
    int64_t source_id, int limit, const std::string& filter, const std::optional<base::Time>& from,
    const std::optional<base::Time>& to) {
  // The lambda holds the arguments by reference, so it is valid just for the duration of this call
  // and must not be kept by the reader that is returned.
  return OpenRows<LogRecord>(
      handle_.get(), ReadLogRecord, "Error getting logs",
      [&](Connection& c) { return PrepareSelectLogs(c, source_id, limit, filter, from, to); });
}

// An empty table gives 1, and a highest id of 41 gives 42. This is a reading and reserves nothing:
// a line stored right afterwards can take the number.
base::Result<int64_t> Database::GetNextLogID() {
  auto [max_id, err] = ReadOne<int64_t>(handle_.get(), "SELECT COALESCE(MAX(id), 0) FROM logs",
                                        [](const Statement& st) { return st.ColumnInt64(0); });
  if (err) return {0, err};
  return {max_id + 1, {}};
}

base::Error Database::ClearLog(int64_t source_id, int64_t batch_rows) {
  log::Debug("Clearing logs for source", {{"source_id", source_id}});
  Handle* db = handle_.get();
  if (!db) return ErrNotOpen;
  // With a size of 0 the DELETE would remove nothing and 0 < 0 would not end the loop; a negative
  // LIMIT means no limit in SQLite, and the count would not fall below it either.
  batch_rows = std::max<int64_t>(batch_rows, 1);
  for (;;) {
    // Each batch its own transaction, found through the index of the stream.
    auto [deleted, err] = db->Write([&](Connection& c) -> base::Result<int64_t> {
      auto [st, prep_err] = PrepareBound(c,
                                         "DELETE FROM logs WHERE id IN (SELECT id FROM logs "
                                         "WHERE source_id = ? LIMIT ?)",
                                         source_id, batch_rows);
      if (prep_err) return {0, prep_err};
      if (auto run_err = st.Run()) return {0, run_err};
      // The count belongs to the connection's latest change, so it is read before Write gives the
      // connection up to others.
      return {c.Changes(), {}};
    });
    if (err) return err;
    // A short batch means no line of the stream was left. With 2500 lines and batches of 1000 the
    // rounds delete 1000, 1000 and 500, and the last one ends the loop; with exactly 2000 a third
    // round deletes 0 and ends it. Batches already deleted stay deleted if a later one fails.
    if (deleted < batch_rows) return {};
    db->LetWaitersIn();
  }
}

base::Error Database::ClearLogByTime(const base::Time& t, int64_t batch_rows) {
  log::Debug("Clearing logs older than", {{"timestamp", t}});
  Handle* db = handle_.get();
  if (!db) return ErrNotOpen;
  batch_rows = std::max<int64_t>(batch_rows, 1);
  // The timestamp has no index: the table is walked in runs of consecutive
  // lines by id, each run trimmed in a transaction of its own, up to the
  // last line stored when the call began.
  auto [last, last_err] = db->Write([](Connection& c) -> base::Result<int64_t> {
    auto [st, err] = c.Prepare("SELECT COALESCE(MAX(id), 0) FROM logs");
    if (err) return {0, err};
    return QueryOne<int64_t>(st, [](const Statement& row) { return row.ColumnInt64(0); });
  });
  if (last_err) return last_err;
  // Fixing the end here lets the walk finish even while new lines keep arriving with higher ids.
  // An empty table gives 0, and the first round is then also the last.
  const int64_t last_id = last;  // a binding the lambda below can capture
  int64_t from = std::numeric_limits<int64_t>::min();
  for (;;) {
    bool done = false;
    base::Error err = db->Write([&](Connection& c) -> base::Error {
      int64_t to = last_id;
      {
        // The id of the batch's last line; none: the rest is one batch.
        auto [st, err] =
            PrepareBound(c, "SELECT id FROM logs WHERE id >= ? ORDER BY id LIMIT 1 OFFSET ?", from,
                         batch_rows - 1);
        if (err) return err;
        auto [row, step_err] = st.Step();
        if (step_err) return step_err;
        // The cap keeps a batch from reaching into lines stored after the call began. The
        // enclosing block then destroys the SELECT before the DELETE runs on the same connection.
        if (row) to = std::min(st.ColumnInt64(0), last_id);
      }
      // The comparison is strict, so a line stamped exactly t stays.
      auto [st, err] = PrepareBound(
          c, "DELETE FROM logs WHERE id BETWEEN ? AND ? AND timestamp < ?", from, to, t);
      if (err) return err;
      if (auto run_err = st.Run()) return run_err;
      done = to >= last_id;
      // Advancing only while to is below last_id also means that to + 1 cannot overflow.
      if (!done) from = to + 1;
      return {};
    });
    // Checked before done, which is set inside the callback and says nothing about whether Write
    // as a whole succeeded.
    if (err) return err;
    if (done) return {};
    db->LetWaitersIn();
  }
}

base::Result<std::vector<Report>> Database::GetReports(int64_t stream_event_id) {
  return ReadAll<Report>(handle_.get(),
                         "SELECT id, stream_event_id, message, timestamp\n"
                         "\tFROM reports\n"
                         "\tWHERE stream_event_id = ? ORDER BY timestamp",
                         ReadReport, stream_event_id);
}

base::Result<std::unique_ptr<RowReader<Report>>> Database::ReadReports(int64_t stream_event_id) {
  return OpenRows<Report>(handle_.get(), ReadReport, nullptr, [&](Connection& c) {
    return PrepareBound(c,
                        "SELECT id, stream_event_id, message, timestamp\n"
                        "\tFROM reports\n"
                        "\tWHERE stream_event_id = ? ORDER BY timestamp",
                        stream_event_id);
  });
}

base::Error Database::InsertReports(const std::vector<Report>& reports) {
  // One report without an event rejects the whole list before a transaction begins, so no part of
  // it is stored.
  for (const Report& r : reports) {
    if (r.StreamEventID == 0) return ErrReportWithoutEvent;
  }
  return Transaction([&](Writer& w) { return w.InsertReports(reports); });
}

// The row gets a downtime from the start, which SetAllive then keeps moving forward. A service
// that stops without notice thus leaves its last sign of life as the downtime.
base::Error Database::AddServerStateLog(const base::Time& uptime) {
  return WriteExec(handle_.get(), "INSERT INTO server_state_log (uptime, downtime) VALUES (?, ?)",
                   uptime, base::Time::Now());
}

// Changes the newest row, so AddServerStateLog must have run first in this run of the service;
// otherwise the previous run's downtime would be moved. On an empty table it matches no row.
base::Error Database::SetAllive() {
  return WriteExec(
      handle_.get(),
      "UPDATE server_state_log SET downtime = ? WHERE id = (SELECT MAX(id) FROM server_state_log)",
      base::Time::Now());
}

base::Result<ServerStateLogPage> Database::GetServerStateLog(int page, int per_page) {
  Handle* db = handle_.get();
  if (!db) return {{}, ErrNotOpen};
  auto [conn, conn_err] = db->Read();
  if (conn_err) return {{}, conn_err};

  auto [count_st, count_err] = conn->Prepare("SELECT COUNT(*) FROM server_state_log");
  if (count_err) return {{}, count_err};
  auto [total, total_err] =
      QueryOne<int64_t>(count_st, [](const Statement& st) { return st.ColumnInt64(0); });
  if (total_err) return {{}, total_err};

  // 64-bit, so that no page number overflows the offset.
  int64_t offset = static_cast<int64_t>(per_page) * (static_cast<int64_t>(page) - 1);
  auto [st, err] = PrepareBound(
      *conn, "SELECT id, uptime, downtime FROM server_state_log ORDER BY id DESC LIMIT ? OFFSET ?",
      static_cast<int64_t>(per_page), offset);
  if (err) return {{}, err};
  auto [rows, rows_err] = QueryAll<ServerStateLog>(st, ReadServerStateLog);
  if (rows_err) return {{}, rows_err};

  ServerStateLogPage out;
  out.Data = std::move(rows);
  out.Meta = PaginationMeta{page, per_page, static_cast<int>(total)};
  return {std::move(out), {}};
}

// Newest means the highest id here, the same row that SetAllive updates, whatever the stored times
// say.
base::Result<ServerStateLog> Database::GetLastServerStateLog() {
  return ReadOne<ServerStateLog>(handle_.get(),
                                 "SELECT id, uptime, downtime FROM server_state_log "
                                 "WHERE id = (SELECT MAX(id) FROM server_state_log)",
                                 ReadServerStateLog);
}

base::Result<StreamEvent> Database::GetStreamEvent(int64_t id) {
  return ReadOne<StreamEvent>(handle_.get(),
                              "SELECT id, source_id, event, timestamp\n"
                              "\tFROM stream_events\n"
                              "\tWHERE id = ? LIMIT 1",
                              ReadStreamEvent, id);
}

// Gives the newest 200 events, latest first; older ones stay in the table but are not returned.
base::Result<std::vector<StreamEvent>> Database::GetStreamEvents(int64_t source_id) {
  return ReadAll<StreamEvent>(handle_.get(),
                              "SELECT id, source_id, event, timestamp\n"
                              "\tFROM stream_events\n"
                              "\tWHERE source_id = ?\n"
                              "\tORDER BY timestamp DESC\n"
                              "\tLIMIT 200",
                              ReadStreamEvent, source_id);
}

// Goes straight to Write without the retry loop of Transaction, so a busy database comes back to
// the caller as an error. Use Transaction with Writer::AddStreamEvent when the event must be
// stored together with its reports.
base::Result<int64_t> Database::AddStreamEvent(int64_t source_id, int event, const base::Time& t) {
  Handle* db = handle_.get();
  if (!db) return {0, ErrNotOpen};
  return db->Write([&](Connection& c) -> base::Result<int64_t> {
    return InsertStreamEvent(c, source_id, event, t);
  });
}

// Picks by timestamp, not by id: an event added later but with an earlier t does not become the
// last one.
base::Result<StreamEvent> Database::GetLastStreamEvent(int64_t source_id) {
  return ReadOne<StreamEvent>(handle_.get(),
                              "SELECT id, source_id, event, timestamp\n"
                              "\tFROM stream_events\n"
                              "\tWHERE source_id = ?\n"
                              "\tORDER BY timestamp DESC\n"
                              "\tLIMIT 1",
                              ReadStreamEvent, source_id);
}

}  // namespace database
