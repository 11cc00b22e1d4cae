// The statements' bodies: the inserts of lines, reports and events, the
// readers of each table's rows, and the query of a stream's newest lines.
#include "database/statements.h"

#include <algorithm>

#include "base/log.h"

namespace database::internal {

namespace log = base::log;

namespace {

// Rows per multi-row insert of lines (3 parameters each, 900 in all).
constexpr size_t kRowsPerInsert = 300;

// Joins one group of three placeholders per row with commas: for 2 rows the text ends in "VALUES
// (?, ?, ?),(?, ?, ?)". Zero rows would leave nothing after VALUES, which is not valid SQL; the
// loop in InsertLogRows asks for at least one.
std::string InsertLogsSql(size_t rows) {
  std::string sql = "INSERT INTO logs (source_id, message, timestamp) VALUES ";
  for (size_t i = 0; i < rows; i++) {
    if (i > 0) sql += ",";
    sql += "(?, ?, ?)";
  }
  return sql;
}

}  // namespace

// Rolls back and returns err: the way out of a failed transaction.
base::Error Abort(Connection& c, base::Error err) {
  c.Rollback();
  return err;
}

// Works through the records in batches of 300: 650 records run the full statement at 0 and 300,
// then the rest statement with 50 rows. An empty list prepares nothing and succeeds. An error in a
// later batch leaves the earlier ones inserted, so the caller must roll back its transaction.
base::Error InsertLogRows(Connection& c, const std::vector<LogRecord>& records) {
  // The messages are bound as they stand in the records, the times as texts
  // in this buffer: nothing is copied for a row.
  char stamps[kRowsPerInsert][base::Time::kTextRoom];
  // Declared after the time buffer, so both statements are finalized before the bytes bound from
  // it go away.
  Statement full, rest;
  for (size_t start = 0; start < records.size(); start += kRowsPerInsert) {
    size_t rows = std::min(kRowsPerInsert, records.size() - start);
    // Only the last batch can be short, so the rest statement has one size per call and runs at
    // most once.
    Statement& st = rows == kRowsPerInsert ? full : rest;
    if (st) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      st.Reset();
    } else {
      auto [prepared, err] = c.Prepare(InsertLogsSql(rows));
      if (err) return err;
      st = std::move(prepared);
    }
    for (size_t i = 0; i < rows; i++) {
      const LogRecord& r = records[start + i];
      // Row i owns parameters 3i+1 to 3i+3: row 0 takes 1 to 3, and row 299, the last of a full
      // batch, takes 898 to 900.
      int p = static_cast<int>(3 * i);
      base::Error err = st.Bind(p + 1, r.SourceId);
      if (!err) err = st.BindStatic(p + 2, r.Message);
      if (!err) err = st.BindStatic(p + 3, r.Timestamp.DbText(stamps[i]));
      if (err) return err;
    }
    if (auto err = st.Run()) return err;
  }
  return {};
}

// Checks the whole list before preparing anything, so one report without an event keeps all of
// them from being inserted.
base::Error InsertReportRows(Connection& c, const std::vector<Report>& reports) {
  for (const Report& r : reports) {
    if (r.StreamEventID == 0) return ErrReportWithoutEvent;
  }
  auto [st, err] =
      c.Prepare("INSERT INTO reports (stream_event_id, message, timestamp) VALUES (?, ?, ?)");
  if (err) return err;
  for (const Report& r : reports) {
    st.Reset();
    if (auto run_err = st.BindAll(r.StreamEventID, r.Message, r.Timestamp)) return run_err;
    if (auto run_err = st.Run()) return run_err;
  }
  return {};
}

// Columns are read by position, so a query using this reader must select id, source_id, message,
// timestamp in that order, as PrepareSelectLogs does.
LogRecord ReadLogRecord(const Statement& st) {
  LogRecord r;
  r.Id = st.ColumnInt64(0);
  r.SourceId = st.ColumnInt64(1);
  r.Message = st.ColumnText(2);
  r.Timestamp = st.ColumnTime(3);
  return r;
}

Report ReadReport(const Statement& st) {
  Report r;
  r.ID = st.ColumnInt64(0);
  r.StreamEventID = st.ColumnInt64(1);
  r.Message = st.ColumnText(2);
  r.Timestamp = st.ColumnTime(3);
  return r;
}

StreamEvent ReadStreamEvent(const Statement& st) {
  StreamEvent e;
  e.ID = st.ColumnInt64(0);
  e.SourceID = st.ColumnInt64(1);
  e.Event = static_cast<int>(st.ColumnInt64(2));
  e.Timestamp = st.ColumnTime(3);
  return e;
}

// A stored text that ParseStoredTime cannot read gives the zero time here, not an error.
ServerStateLog ReadServerStateLog(const Statement& st) {
  ServerStateLog s;
  s.ID = st.ColumnInt64(0);
  s.Uptime = st.ColumnTime(1);
  s.Downtime = st.ColumnTime(2);
  return s;
}

base::Result<int64_t> InsertStreamEvent(Connection& c, int64_t source_id, int event,
                                        const base::Time& t) {
  auto [st, err] = PrepareBound(c,
                                "INSERT INTO stream_events (source_id, event, timestamp)\n"
                                "\tVALUES (?, ?, ?)\n"
                                "\tRETURNING id",
                                source_id, static_cast<int64_t>(event), t);
  if (err) return {0, err};
  // The id is copied out while the statement still stands on its returned row; the Run below steps
  // past that row.
  auto [id, row_err] = QueryOne<int64_t>(st, [](const Statement& s) { return s.ColumnInt64(0); });
  if (row_err) return {0, row_err};
  // Finishing the statement is what ends its implicit transaction.
  if (auto done_err = st.Run()) return {0, done_err};
  return {id, {}};
}

// The text and the bindings test the same conditions in the same order, and must change together.
// With a start time and a filter but no end time, the parameters are 1 source, 2 start, 3 filter,
// 4 limit.
base::Result<Statement> PrepareSelectLogs(Connection& c, int64_t source_id, int limit,
                                          const std::string& filter,
                                          const std::optional<base::Time>& from,
                                          const std::optional<base::Time>& to) {
  std::string sql =
      "SELECT id, source_id, message, timestamp\n"
      "\tFROM logs\n"
      "\tWHERE source_id = ?";
  // BETWEEN includes both ends, matching the one-sided >= and <= forms.
  if (from && to) {
    sql += " AND timestamp BETWEEN ? AND ? ";
  } else if (from) {
    sql += " AND timestamp >= ? ";
  } else if (to) {
    sql += " AND timestamp <= ? ";
  }
  if (!filter.empty()) sql += " AND message LIKE ? ";
  // "Newest" goes by id, not by timestamp. SQLite takes a negative limit as no limit, while 0
  // gives no rows.
  sql += "\n\tORDER BY id DESC\n\tLIMIT ?";

  auto [st, err] = c.Prepare(sql);
  int p = 0;
  // Each bind runs only if those before it succeeded, so the first error is the one reported.
  if (!err) err = st.Bind(++p, source_id);
  if (!err && from) err = st.Bind(++p, *from);
  if (!err && to) err = st.Bind(++p, *to);
  // The filter is bound as a value, so it can never change the statement;
  // "%" and "_" in it still act as LIKE wildcards.
  if (!err && !filter.empty()) err = st.Bind(++p, "%" + filter + "%");
  if (!err) err = st.Bind(++p, static_cast<int64_t>(limit));
  if (err) {
    log::Error("Error getting logs", {{"error", err}});
    return {Statement(), err};
  }
  return {std::move(st), {}};
}

base::Result<std::vector<LogRecord>> SelectLogs(Connection& c, int64_t source_id, int limit,
                                                const std::string& filter,
                                                const std::optional<base::Time>& from,
                                                const std::optional<base::Time>& to) {
  auto [st, err] = PrepareSelectLogs(c, source_id, limit, filter, from, to);
  if (err) return {{}, err};
  std::vector<LogRecord> out;
  for (;;) {
    auto [row, step_err] = st.Step();
    // Rows read before the failure go back along with the error, unlike QueryAll, which drops
    // them.
    if (step_err) return {std::move(out), step_err};
    if (!row) return {std::move(out), {}};
    out.push_back(ReadLogRecord(st));
  }
}

}  // namespace database::internal
