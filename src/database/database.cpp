#include "database/database.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/clock.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/mutex.h"
#include "database/sqlite.h"

namespace database {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
const base::Error ErrNotOpen = base::Error::New("database is not open");
const base::Error ErrReportWithoutEvent =
    base::Error::New("report lines need the id of their end event, not 0");

namespace log = base::log;

namespace {

// How long a statement waits for a lock held by another connection.
constexpr int kBusyTimeoutMs = 5000;
// Rows per multi-row insert of lines (3 parameters each, 900 in all).
constexpr size_t kRowsPerInsert = 300;
// Read connections kept open between reads; more are opened when needed.
constexpr size_t kIdleReaders = 4;
// Pause before a busy batch of lines is tried again.
constexpr auto kBusyRetryPause = std::chrono::milliseconds(100);
// The write-ahead log is cut back to this size whenever it is emptied, so one
// large write (a long delete, a burst of lines) does not leave it large.
constexpr int64_t kJournalSizeLimit = 16 << 20;
// How long a long delete waits, between two of its batches, for the writers
// that queued behind the batch to have their turn.
constexpr auto kHandOffLimit = std::chrono::milliseconds(250);
constexpr auto kHandOffPoll = std::chrono::microseconds(200);

// The device and inode of the file at a path: which file that path names.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What the path names now: the file, or nothing (errno ENOENT or ENOTDIR),
// or an error that tells neither (errno of stat).
struct PathState {
  std::optional<FileId> file;
  bool missing = false;
};

PathState StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {FileId{st.st_dev, st.st_ino}, false};
  return {std::nullopt, errno == ENOENT || errno == ENOTDIR};
}

// Opens (creating it when missing) the writer connection of the file, in WAL
// mode with the journal size limit.
base::Result<std::unique_ptr<Connection>> OpenWriter(const std::string& path);
// Creates the missing tables and indexes; failures are logged.
void CreateSchema(Connection& c);
// Makes `dir` and its missing parents with mode 0755.
base::Error MakeDirs(const std::filesystem::path& dir);

}  // namespace

// The open database: its one writer connection and its pool of readers.
// Before each write the writer checks that `path_` still names the file it
// has open; when it does not (the file was deleted or replaced), the
// connections of the old file are let go and a new database is made there.
class Database::Handle {
 public:
  // A read connection borrowed from the pool; returned when destroyed.
  class Reader {
   public:
    Reader() = default;
    Reader(Handle* h, std::unique_ptr<Connection> conn, uint64_t generation)
        : h_(h), conn_(std::move(conn)), generation_(generation) {}
    Reader(Reader&&) = default;
    Reader& operator=(Reader&&) = default;
    ~Reader() {
      if (conn_) h_->Return(std::move(conn_), generation_);
    }
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }
    // Takes the connection out of the pool for good: it closes with its
    // new owner, which may outlive the database's handle.
    std::unique_ptr<Connection> Detach() { return std::move(conn_); }

   private:
    Handle* h_ = nullptr;
    std::unique_ptr<Connection> conn_;
    uint64_t generation_ = 0;
  };

  Handle(std::string path, std::unique_ptr<Connection> writer, std::optional<FileId> file)
      : path_(std::move(path)), writer_(std::move(writer)), file_(file) {}

  // Runs fn(writer) while holding the writer mutex; returns what fn returns.
  // A writer that cannot be made again after its file was lost answers with
  // the error of that attempt, without running fn.
  template <typename F>
  auto Write(F&& fn) -> decltype(fn(std::declval<Connection&>())) {
    using R = decltype(fn(std::declval<Connection&>()));
    waiting_.fetch_add(1);
    base::MutexLock lock(write_mu_);
    waiting_.fetch_sub(1);
    if (base::Error err = ReopenIfLost()) {
      if constexpr (std::is_same_v<R, base::Error>) {
        return err;
      } else {
        return R{{}, err};
      }
    }
    return fn(*writer_);
  }

  // After a batch of a long job: waits, a short while at most, until the
  // writes that queued behind it have taken the writer. The mutex is not
  // fair, so without this the job would take it again at once, batch after
  // batch.
  void LetWaitersIn() {
    // It sleeps in real time between its looks, so it reads the system's
    // clock.
    const base::Clock& clock = *base::Clock::System();
    auto until = clock.Now() + kHandOffLimit;
    while (waiting_.load() > 0 && clock.Now() < until) {
      std::this_thread::sleep_for(kHandOffPoll);
    }
  }

  // Tells the lock check that the caller runs inside Write's `fn`, where
  // the writer mutex is held.
  void AssertWriting() const FFV_ASSERT_CAPABILITY(write_mu_) { write_mu_.AssertHeld(); }

  // Whether `path_` still names the writer's file.
  bool Lost() const FFV_REQUIRES(write_mu_) {
    if (!writer_) return true;
    PathState now = StatPath(path_);
    if (now.missing) return true;
    // A stat that fails otherwise (a folder without access, an I/O error)
    // tells nothing about the file: it is not taken for lost.
    return now.file && file_ && *now.file != *file_;
  }

  base::Result<Reader> Read() FFV_EXCLUDES(pool_mu_) {
    uint64_t generation;
    {
      base::MutexLock lock(pool_mu_);
      generation = generation_;
      if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return {Reader(this, std::move(conn), generation), {}};
      }
    }
    auto [conn, err] = Connection::Open(path_, Connection::Mode::kExisting, kBusyTimeoutMs);
    if (err) return {Reader(), err};
    conn->KeepWalOnClose();
    return {Reader(this, std::move(conn), generation), {}};
  }

 private:
  void Return(std::unique_ptr<Connection> conn, uint64_t generation) FFV_EXCLUDES(pool_mu_) {
    base::MutexLock lock(pool_mu_);
    // A connection of a lost file is closed, not kept.
    if (generation == generation_ && idle_.size() < kIdleReaders) idle_.push_back(std::move(conn));
  }

  // Makes the database again when its file is gone; an error when it
  // cannot (tried again at the next write).
  base::Error ReopenIfLost() FFV_REQUIRES(write_mu_) FFV_EXCLUDES(pool_mu_) {
    if (writer_ && !Lost()) return {};
    if (writer_) {
      log::Error("Database file was deleted, opening it again", {{"path", path_}});
      {
        base::MutexLock lock(pool_mu_);
        generation_++;
        idle_.clear();
      }
      // The last connection of the old file to close removes the old
      // write-ahead log and its index by name; the writer is the only one
      // allowed to (the readers keep them), and it closes before the new
      // file exists.
      writer_.reset();
      // Readers still borrowed keep the old ones open: with nothing at the
      // path, those names belong to the lost file alone and must not be
      // taken up by the new one.
      if (StatPath(path_).missing) {
        ::unlink((path_ + "-wal").c_str());
        ::unlink((path_ + "-shm").c_str());
      }
    }
    std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    base::Error err = dir.empty() ? base::Error() : MakeDirs(dir);
    std::unique_ptr<Connection> conn;
    if (!err) {
      auto opened = OpenWriter(path_);
      conn = std::move(opened.value);
      err = opened.err;
    }
    if (err) {
      log::Error("Error opening database", {{"path", path_}, {"error", err}});
      return err;
    }
    CreateSchema(*conn);
    writer_ = std::move(conn);
    file_ = StatPath(path_).file;
    return {};
  }

  // Constant after construction
  const std::string path_;
  // Writers waiting for write_mu_ (read without it)
  std::atomic<int> waiting_{0};
  // The writer connection and the file it opened; no writer after a lost
  // file that could not be made again. A writer that reopens the file
  // empties the pool under both.
  mutable base::Mutex write_mu_ FFV_ACQUIRED_BEFORE(pool_mu_);
  std::unique_ptr<Connection> writer_ FFV_GUARDED_BY(write_mu_);
  std::optional<FileId> file_ FFV_GUARDED_BY(write_mu_);
  // Idle read connections of the current file
  base::Mutex pool_mu_;
  uint64_t generation_ FFV_GUARDED_BY(pool_mu_) = 0;  // counts the files opened again
  std::vector<std::unique_ptr<Connection>> idle_ FFV_GUARDED_BY(pool_mu_);
};

namespace {

using Handle = Database::Handle;

base::Error MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::Errorf("mkdir {}: {}", prefix.string(), std::strerror(ENOTDIR));
    }
    return base::Errorf("mkdir {}: {}", prefix.string(), std::strerror(errno));
  }
  return {};
}

base::Error createLogsTable(Connection& c) {
  return c.Exec(
      "CREATE TABLE IF NOT EXISTS logs (\n"
      "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "\tsource_id INTEGER,\n"
      "\tmessage TEXT,\n"
      "\ttimestamp DATETIME\n"
      ")");
}

base::Error createReportsTable(Connection& c) {
  return c.Exec(
      "CREATE TABLE IF NOT EXISTS reports (\n"
      "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "\tstream_event_id INTEGER,\n"
      "\tmessage TEXT,\n"
      "\ttimestamp DATETIME\n"
      ")");
}

base::Error createStreamEventsTable(Connection& c) {
  return c.Exec(
      "CREATE TABLE IF NOT EXISTS stream_events (\n"
      "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "\tsource_id INTEGER,\n"
      "\tevent INTEGER,\n"
      "\ttimestamp DATETIME\n"
      ")");
}

base::Error createServerStateLogTable(Connection& c) {
  return c.Exec(
      "CREATE TABLE IF NOT EXISTS server_state_log (\n"
      "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "\tuptime DATETIME,\n"
      "\tdowntime DATETIME\n"
      ")");
}

// A query for the index of that name in the schema (a row when it exists).
base::Result<Statement> PrepareIndexLookup(Connection& c, const char* name) {
  auto [st, err] = c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
  if (!err) err = st.Bind(1, std::string_view(name));
  return {std::move(st), err};
}

// The indexes that let a stream's lines and events and a run's report be
// read without reading the whole table.
struct IndexDef {
  const char* name;
  const char* create;
};
constexpr IndexDef kIndexes[] = {
    {"logs_source_id", "CREATE INDEX IF NOT EXISTS logs_source_id ON logs (source_id)"},
    {"reports_stream_event_id",
     "CREATE INDEX IF NOT EXISTS reports_stream_event_id ON reports (stream_event_id)"},
    {"stream_events_source_id",
     "CREATE INDEX IF NOT EXISTS stream_events_source_id ON stream_events (source_id)"},
};

// Creates the indexes that are missing. Their first build on a large file
// made before them reads every row, so it is announced and timed.
void createIndexes(Connection& c) {
  std::vector<const IndexDef*> missing;
  for (const IndexDef& ix : kIndexes) {
    auto [st, err] = PrepareIndexLookup(c, ix.name);
    if (err || !st.Step().value) missing.push_back(&ix);
  }
  if (missing.empty()) return;
  log::Info("Creating indexes of the log history, please wait...");
  const base::Clock& clock = *base::Clock::System();
  auto start = clock.Now();
  for (const IndexDef* ix : missing) {
    if (auto err = c.Exec(ix->create)) {
      log::Error("Error creating index", {{"index", ix->name}, {"error", err}});
    }
  }
  std::chrono::duration<double> took = clock.Now() - start;
  log::Info("Creating indexes of the log history completed",
            {{"took", fmt::format("{:.3f}s", took.count())}});
}

void CreateSchema(Connection& c) {
  struct {
    base::Error (*create)(Connection&);
    const char* failure;
  } tables[] = {
      {createLogsTable, "Error creating table logs"},
      {createReportsTable, "Error creating table reports"},
      {createStreamEventsTable, "Error creating table stream_events"},
      {createServerStateLogTable, "Error creating table server_state_log"},
  };
  for (const auto& t : tables) {
    if (auto err = t.create(c)) log::Error(t.failure, {{"error", err}});
  }
  createIndexes(c);
}

base::Result<std::unique_ptr<Connection>> OpenWriter(const std::string& path) {
  auto [writer, err] = Connection::Open(path, Connection::Mode::kCreate, kBusyTimeoutMs);
  // WAL lets the read connections read while the writer writes; the mode
  // is kept in the file, so read connections opened later use it as well.
  if (!err) err = writer->Exec("PRAGMA journal_mode = WAL");
  if (!err) {
    err = writer->Exec(fmt::format("PRAGMA journal_size_limit = {}", kJournalSizeLimit));
  }
  if (err) return {nullptr, err};
  return {std::move(writer), {}};
}

// Rolls back and returns err: the way out of a failed transaction.
base::Error Abort(Connection& c, base::Error err) {
  c.Rollback();
  return err;
}

std::string InsertLogsSql(size_t rows) {
  std::string sql = "INSERT INTO logs (source_id, message, timestamp) VALUES ";
  for (size_t i = 0; i < rows; i++) {
    if (i > 0) sql += ",";
    sql += "(?, ?, ?)";
  }
  return sql;
}

// Stores the lines inside the open transaction: inserts of at most
// kRowsPerInsert rows. The two statements (full batch and rest) are
// prepared once per call.
base::Error InsertLogRows(Connection& c, const std::vector<LogRecord>& records) {
  Statement full, rest;
  for (size_t start = 0; start < records.size(); start += kRowsPerInsert) {
    size_t rows = std::min(kRowsPerInsert, records.size() - start);
    Statement& st = rows == kRowsPerInsert ? full : rest;
    if (st) {
      st.Reset();
    } else {
      auto [prepared, err] = c.Prepare(InsertLogsSql(rows));
      if (err) return err;
      st = std::move(prepared);
    }
    for (size_t i = 0; i < rows; i++) {
      const LogRecord& r = records[start + i];
      int p = static_cast<int>(3 * i);
      base::Error err = st.Bind(p + 1, r.SourceId);
      if (!err) err = st.Bind(p + 2, r.Message);
      if (!err) err = st.Bind(p + 3, r.Timestamp);
      if (err) return err;
    }
    if (auto err = st.Run()) return err;
  }
  return {};
}

// Stores report rows inside the open transaction, one prepared statement
// run once per row.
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

ServerStateLog ReadServerStateLog(const Statement& st) {
  ServerStateLog s;
  s.ID = st.ColumnInt64(0);
  s.Uptime = st.ColumnTime(1);
  s.Downtime = st.ColumnTime(2);
  return s;
}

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
                                        const base::Time& t) {
  auto [st, err] = PrepareBound(c,
                                "INSERT INTO stream_events (source_id, event, timestamp)\n"
                                "\tVALUES (?, ?, ?)\n"
                                "\tRETURNING id",
                                source_id, static_cast<int64_t>(event), t);
  if (err) return {0, err};
  auto [id, row_err] = QueryOne<int64_t>(st, [](const Statement& s) { return s.ColumnInt64(0); });
  if (row_err) return {0, row_err};
  // Finishing the statement is what ends its implicit transaction.
  if (auto done_err = st.Run()) return {0, done_err};
  return {id, {}};
}

// The statement of a stream's newest lines on `c`, bound; an error is
// logged as "Error getting logs".
base::Result<Statement> PrepareSelectLogs(Connection& c, int64_t source_id, int limit,
                                          const std::string& filter,
                                          const std::optional<base::Time>& from,
                                          const std::optional<base::Time>& to) {
  std::string sql =
      "SELECT id, source_id, message, timestamp\n"
      "\tFROM logs\n"
      "\tWHERE source_id = ?";
  if (from && to) {
    sql += " AND timestamp BETWEEN ? AND ? ";
  } else if (from) {
    sql += " AND timestamp >= ? ";
  } else if (to) {
    sql += " AND timestamp <= ? ";
  }
  if (!filter.empty()) sql += " AND message LIKE ? ";
  sql += "\n\tORDER BY id DESC\n\tLIMIT ?";

  auto [st, err] = c.Prepare(sql);
  int p = 0;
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

// A stream's newest lines on `c`; a query error is logged as "Error getting
// logs". A row that cannot be read ends the list with that error.
base::Result<std::vector<LogRecord>> SelectLogs(Connection& c, int64_t source_id, int limit,
                                                const std::string& filter,
                                                const std::optional<base::Time>& from,
                                                const std::optional<base::Time>& to) {
  auto [st, err] = PrepareSelectLogs(c, source_id, limit, filter, from, to);
  if (err) return {{}, err};
  std::vector<LogRecord> out;
  for (;;) {
    auto [row, step_err] = st.Step();
    if (step_err) return {std::move(out), step_err};
    if (!row) return {std::move(out), {}};
    out.push_back(ReadLogRecord(st));
  }
}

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
  if (failure) log::Error(failure, {{"error", conn_err}});
  return {nullptr, conn_err};
}

}  // namespace

base::Error Writer::AddLogs(const std::vector<LogRecord>& records) {
  return InsertLogRows(c_, records);
}

base::Error Writer::InsertReports(const std::vector<Report>& reports) {
  return InsertReportRows(c_, reports);
}

base::Result<int64_t> Writer::AddStreamEvent(int64_t source_id, int event, const base::Time& t) {
  return InsertStreamEvent(c_, source_id, event, t);
}

base::Result<std::vector<LogRecord>> Writer::SelectLogById(int64_t source_id, int limit) {
  return SelectLogs(c_, source_id, limit, "", std::nullopt, std::nullopt);
}

FFV_JSON_RECORD(StreamEvent, ("", "StreamEvent"), (ID, "id"), (SourceID, "source_id"),
                (Event, "event"), (Timestamp, "timestamp"))
FFV_JSON_WRITER(StreamEvent)

Database::Database(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Database::~Database() = default;

std::unique_ptr<Database> Database::Start(const std::string& path) {
  std::unique_ptr<Database> unopened(new Database(nullptr));
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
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
  if (auto err = writer->Exec("VACUUM")) {
    log::Error("Error vacuuming database", {{"error", err}});
  } else {
    log::Info("Vacuuming old logs from database completed successfully.");
  }
  // In WAL mode the VACUUM wrote the whole file into the write-ahead log;
  // copied back, the log is cut to nothing instead of standing beside the
  // file at its full size.
  auto [busy, ckpt_err] = writer->QueryText("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!ckpt_err && busy != "0") ckpt_err = base::Error::New("the database is in use elsewhere");
  if (ckpt_err) log::Error("Error checkpointing database", {{"error", ckpt_err}});

  std::optional<FileId> file = StatPath(path).file;
  return std::unique_ptr<Database>(
      new Database(std::make_unique<Handle>(path, std::move(writer), file)));
}

base::Error Database::Transaction(const std::function<base::Error(Writer&)>& fn) {
  Handle* db = handle_.get();
  if (!db) return ErrNotOpen;
  for (int attempt = 1;; attempt++) {
    bool lost_meanwhile = false;
    base::Error err = db->Write([&](Connection& c) -> base::Error {
      if (auto begin_err = c.Exec("BEGIN")) return begin_err;
      Writer w(c);
      if (auto fn_err = fn(w)) return Abort(c, fn_err);
      if (auto commit_err = c.Exec("COMMIT")) return Abort(c, commit_err);
      // A file deleted while the transaction ran took it along: it is
      // stored again, in the new file that the next round makes.
      db->AssertWriting();
      lost_meanwhile = db->Lost();
      return {};
    });
    if (lost_meanwhile) continue;
    if (!IsBusy(err)) return err;
    // Another process holds the write lock past the busy timeout. What the
    // transaction stores is kept and tried again; the writer is free for
    // others meanwhile.
    log::Warn("Database busy, retrying to store log lines", {{"attempt", attempt}, {"error", err}});
    std::this_thread::sleep_for(kBusyRetryPause);
  }
}

base::Error Database::AddLogs(const std::vector<LogRecord>& records) {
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
  return OpenRows<LogRecord>(
      handle_.get(), ReadLogRecord, "Error getting logs",
      [&](Connection& c) { return PrepareSelectLogs(c, source_id, limit, filter, from, to); });
}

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
      return {c.Changes(), {}};
    });
    if (err) return err;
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
        if (row) to = std::min(st.ColumnInt64(0), last_id);
      }
      auto [st, err] = PrepareBound(
          c, "DELETE FROM logs WHERE id BETWEEN ? AND ? AND timestamp < ?", from, to, t);
      if (err) return err;
      if (auto run_err = st.Run()) return run_err;
      done = to >= last_id;
      if (!done) from = to + 1;
      return {};
    });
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
  for (const Report& r : reports) {
    if (r.StreamEventID == 0) return ErrReportWithoutEvent;
  }
  return Transaction([&](Writer& w) { return w.InsertReports(reports); });
}

base::Error Database::AddServerStateLog(const base::Time& uptime) {
  return WriteExec(handle_.get(), "INSERT INTO server_state_log (uptime, downtime) VALUES (?, ?)",
                   uptime, base::Time::Now());
}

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

base::Result<std::vector<StreamEvent>> Database::GetStreamEvents(int64_t source_id) {
  return ReadAll<StreamEvent>(handle_.get(),
                              "SELECT id, source_id, event, timestamp\n"
                              "\tFROM stream_events\n"
                              "\tWHERE source_id = ?\n"
                              "\tORDER BY timestamp DESC\n"
                              "\tLIMIT 200",
                              ReadStreamEvent, source_id);
}

base::Result<int64_t> Database::AddStreamEvent(int64_t source_id, int event, const base::Time& t) {
  Handle* db = handle_.get();
  if (!db) return {0, ErrNotOpen};
  return db->Write([&](Connection& c) -> base::Result<int64_t> {
    return InsertStreamEvent(c, source_id, event, t);
  });
}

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
