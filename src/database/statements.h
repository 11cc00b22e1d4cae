// The statements the database's queries are made of: the multi-row inserts
// of lines and reports, the readers of each table's rows, the prepared and
// bound queries on the writer or a read connection, and the row reader that
// streams a statement's rows. Private to the database package.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "database/database.h"
#include "database/handle.h"
#include "database/sqlite.h"

namespace database::internal {

using Handle = Database::Handle;

// Rolls back and returns err: the way out of a failed transaction.
base::Error Abort(Connection& c, base::Error err);

// Stores the lines inside the open transaction: inserts of at most
// kRowsPerInsert rows. The two statements (full batch and rest) are
// prepared once per call.
base::Error InsertLogRows(Connection& c, const std::vector<LogRecord>& records);

// Stores report rows inside the open transaction, one prepared statement
// run once per row.
base::Error InsertReportRows(Connection& c, const std::vector<Report>& reports);

LogRecord ReadLogRecord(const Statement& st);
Report ReadReport(const Statement& st);
StreamEvent ReadStreamEvent(const Statement& st);
ServerStateLog ReadServerStateLog(const Statement& st);

// Runs a prepared-and-bound query for one row read by `read`; ErrNoRows when
// there is none.
template <typename T, typename ReadFn>
base::Result<T> QueryOne(Statement& st, ReadFn read) {
  auto [row, err] = st.Step();
  if (err) return {{}, err};
  if (!row) return {{}, ErrNoRows};
  return {read(st), {}};
}

// Runs a prepared-and-bound query for all rows; no list on any error.
template <typename T, typename ReadFn>
base::Result<std::vector<T>> QueryAll(Statement& st, ReadFn read) {
  std::vector<T> out;
  for (;;) {
    auto [row, err] = st.Step();
    if (err) return {{}, err};
    if (!row) return {std::move(out), {}};
    out.push_back(read(st));
  }
}

// Prepares `sql` on `c` and binds `args` to its parameters 1..n.
template <typename... Args>
base::Result<Statement> PrepareBound(Connection& c, std::string_view sql, const Args&... args) {
  auto [st, err] = c.Prepare(sql);
  if (err) return {Statement(), err};
  if (auto bind_err = st.BindAll(args...)) return {Statement(), bind_err};
  return {std::move(st), {}};
}

// A write statement without rows, on the writer connection.
template <typename... Args>
base::Error WriteExec(Handle* db, std::string_view sql, const Args&... args) {
  if (!db) return ErrNotOpen;
  return db->Write([&](Connection& c) {
    auto [st, err] = PrepareBound(c, sql, args...);
    if (err) return err;
    return st.Run();
  });
}

// A query returning one row, on a read connection.
template <typename T, typename ReadFn, typename... Args>
base::Result<T> ReadOne(Handle* db, std::string_view sql, ReadFn read, const Args&... args) {
  if (!db) return {{}, ErrNotOpen};
  auto [conn, conn_err] = db->Read();
  if (conn_err) return {{}, conn_err};
  auto [st, err] = PrepareBound(*conn, sql, args...);
  if (err) return {{}, err};
  return QueryOne<T>(st, read);
}

// A query returning rows, on a read connection.
template <typename T, typename ReadFn, typename... Args>
base::Result<std::vector<T>> ReadAll(Handle* db, std::string_view sql, ReadFn read,
                                     const Args&... args) {
  if (!db) return {{}, ErrNotOpen};
  auto [conn, conn_err] = db->Read();
  if (conn_err) return {{}, conn_err};
  auto [st, err] = PrepareBound(*conn, sql, args...);
  if (err) return {{}, err};
  return QueryAll<T>(st, read);
}

base::Result<int64_t> InsertStreamEvent(Connection& c, int64_t source_id, int event,
                                        const base::Time& t);

// The statement of a stream's newest lines on `c`, bound; an error is
// logged as "Error getting logs".
base::Result<Statement> PrepareSelectLogs(Connection& c, int64_t source_id, int limit,
                                          const std::string& filter,
                                          const std::optional<base::Time>& from,
                                          const std::optional<base::Time>& to);

// A stream's newest lines on `c`; a query error is logged as "Error getting
// logs". A row that cannot be read ends the list with that error.
base::Result<std::vector<LogRecord>> SelectLogs(Connection& c, int64_t source_id, int limit,
                                                const std::string& filter,
                                                const std::optional<base::Time>& from,
                                                const std::optional<base::Time>& to);

// A statement's rows one at a time, inside a read transaction of its
// connection that lasts as long as the reader. The connection is the
// reader's own (taken out of the pool): an answer still being written when
// the service ends may be dropped after the database's handle.
template <typename T>
class StatementRows final : public RowReader<T> {
 public:
  using ReadFn = T (*)(const Statement&);
  StatementRows(Handle::Reader conn, ReadFn read) : conn_(conn.Detach()), read_(read) {}
  ~StatementRows() override {
    st_ = Statement();
    if (conn_->Exec("COMMIT")) conn_->Rollback();
  }
  // Opens the transaction; the statement is then prepared inside it.
  base::Error Begin() { return conn_->Exec("BEGIN"); }
  Connection& Conn() { return *conn_; }
  void Set(Statement st) { st_ = std::move(st); }

  base::Result<bool> Next(T& out) override {
    auto [row, err] = st_.Step();
    if (err || !row) return {false, err};
    out = read_(st_);
    return {true, {}};
  }
  void Rewind() override { st_.Reset(); }

 private:
  std::unique_ptr<Connection> conn_;
  ReadFn read_;
  Statement st_;  // declared after the connection: finalized before it closes
};

// A row reader on a read connection of `db`, its statement made by
// `prepare(connection)`; a connection that cannot be had is logged as
// `failure` when there is one.
template <typename T, typename PrepareFn>
base::Result<std::unique_ptr<RowReader<T>>> OpenRows(Handle* db, T (*read)(const Statement&),
                                                     const char* failure, PrepareFn prepare) {
  if (!db) return {nullptr, ErrNotOpen};
  auto [conn, conn_err] = db->Read();
  if (!conn_err) {
    auto rows = std::make_unique<StatementRows<T>>(std::move(conn), read);
    if (auto err = rows->Begin()) {
      conn_err = err;
    } else {
      auto [st, prep_err] = prepare(rows->Conn());
      if (prep_err) return {nullptr, prep_err};
      rows->Set(std::move(st));
      return {std::move(rows), {}};
    }
  }
  if (failure) base::log::Error(failure, {{"error", conn_err}});
  return {nullptr, conn_err};
}

}  // namespace database::internal
