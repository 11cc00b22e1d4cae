// A thin RAII layer over the SQLite C API: a connection and its prepared
// statements. Statements bind positional parameters only. Not thread-safe:
// a connection and its statements are used by one thread at a time (the
// database handle hands them out under its own locks).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace database {

// The identity carried by errors of a busy or locked database; the error's
// own text is the engine's message.
bool IsBusy(const base::Error& err);

// Reads a stored time text: the database text, also with "T" for the blank,
// without offset (taken as UTC), without fraction or seconds, or a date alone;
// a trailing "Z" is ignored. Any other text reads as the zero time.
base::Time ParseStoredTime(std::string_view text);

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  explicit operator bool() const { return stmt_ != nullptr; }

  // Parameters are numbered from 1. A time is bound as its database text.
  base::Error Bind(int index, int64_t v);
  base::Error Bind(int index, std::string_view text);
  base::Error Bind(int index, const base::Time& t) { return Bind(index, t.DbText()); }
  // Binds the text without copying it: its bytes must stay as they are
  // until the statement has run with them and been bound anew or finalized.
  base::Error BindStatic(int index, std::string_view text);
  // Binds the arguments to the parameters 1..n.
  template <typename... Args>
  base::Error BindAll(const Args&... args) {
    int index = 0;
    base::Error err;
    ((err = err ? err : Bind(++index, args)), ...);
    return err;
  }

  // One step: true with a row to read, false when the statement is done.
  base::Result<bool> Step();
  // Steps until done, for statements that return no rows.
  base::Error Run();
  // Makes the statement ready to run again; bindings are kept.
  void Reset();

  int64_t ColumnInt64(int col) const;
  std::string ColumnText(int col) const;
  base::Time ColumnTime(int col) const { return ParseStoredTime(ColumnText(col)); }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  base::Error Check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  enum class Mode { kCreate, kExisting };

  // Opens the file (created when missing with kCreate) in serialized mode,
  // with the busy timeout, synchronous NORMAL and locking mode NORMAL set.
  // The path is taken as a plain file name, never as a URI. With kCreate
  // the file and its -wal and -shm files are made, or tightened to, the
  // owner's alone (0600 as SQLite makes them).
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path, Mode mode,
                                                        int busy_timeout_ms);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a fixed statement text without parameters (may hold several
  // statements). Never pass text that came from outside.
  base::Error Exec(std::string_view sql);
  // The first row's first column of a fixed query, as text.
  base::Result<std::string> QueryText(std::string_view sql);
  base::Result<Statement> Prepare(std::string_view sql);
  // Rolls back the open transaction, if any; errors are ignored since the
  // caller is already failing.
  void Rollback();
  // The rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Leaves the write-ahead log and its index file in place when this
  // connection closes, even as the last one of its file: a connection that
  // may close after its file was replaced then never removes, by name, the
  // files of the new one.
  void KeepWalOnClose();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace database
