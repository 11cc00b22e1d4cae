#include "database/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/command.h"
#include "base/log.h"

namespace database {

namespace {

const base::Error kBusy = base::Error::New("database is busy");

base::Error FromCode(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return base::Error::Wrap(text, kBusy);
  return base::Error::New(text);
}

}  // namespace

bool IsBusy(const base::Error& err) { return err.Is(kBusy); }

base::Time ParseStoredTime(std::string_view text) {
  std::string s(text);
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.pop_back();
  // The complete form first, then the shorter ones completed to it: a text
  // without offset is UTC, missing seconds or time of day are zero.
  std::string candidates[] = {s, s + "+00:00", s + ":00+00:00", s + " 00:00:00+00:00"};
  for (const std::string& c : candidates) {
    auto [t, err] = base::Time::ParseDbText(c);
    if (!err) return t;
  }
  return base::Time();
}

// ---- Statement

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

base::Error Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return FromCode(db_, rc);
}

base::Error Statement::Bind(int index, int64_t v) {
  return Check(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(v)));
}

base::Error Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the engine copies the text, so temporaries are fine.
  // The explicit length keeps every byte, NULs included.
  return Check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

base::Error Statement::BindStatic(int index, std::string_view text) {
  return Check(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return {true, {}};
  if (rc == SQLITE_DONE) return {false, {}};
  // With prepare_v2 the step's own code is the error; reset keeps the
  // statement usable and does not change the message.
  base::Error err = FromCode(db_, rc);
  sqlite3_reset(stmt_);
  return {false, err};
}

base::Error Statement::Run() {
  for (;;) {
    auto [row, err] = Step();
    if (err) return err;
    if (!row) return {};
  }
}

void Statement::Reset() { sqlite3_reset(stmt_); }

int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::ColumnText(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

// ---- Connection

namespace {

// Opens `path` (creating it empty when `create`) without following a link
// and takes the group's and others' permissions off it: the history holds
// command lines with their stream keys. A missing file is left missing
// unless `create`; a file that cannot be opened is left to SQLite's own
// open and its error.
void OwnerOnly(const std::string& path, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 &&
      ::fchmod(fd, st.st_mode & 0700) != 0) {
    base::log::Warn("database file stays readable by other users",
                    {{"path", path}, {"error", base::ErrnoText(errno)}});
  }
  ::close(fd);
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, Mode mode,
                                                           int busy_timeout_ms) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
  if (mode == Mode::kCreate) {
    flags |= SQLITE_OPEN_CREATE;
    // The file is made (or tightened) before SQLite opens it: its journal
    // and shared-memory files take the database file's permissions when
    // SQLite creates them, and ones left by an earlier run are tightened.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      OwnerOnly(path + suffix, *suffix == '\0');
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = FromCode(db, rc);
    sqlite3_close_v2(db);
    return {nullptr, err};
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  if (auto err = conn->Exec("PRAGMA locking_mode = NORMAL; PRAGMA synchronous = NORMAL;")) {
    return {nullptr, err};
  }
  return {std::move(conn), {}};
}

Connection::~Connection() { sqlite3_close_v2(db_); }

base::Error Connection::Exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc == SQLITE_OK) return {};
  return FromCode(db_, rc);
}

base::Result<std::string> Connection::QueryText(std::string_view sql) {
  auto [st, err] = Prepare(sql);
  if (err) return {{}, err};
  auto [row, step_err] = st.Step();
  if (step_err) return {{}, step_err};
  return {row ? st.ColumnText(0) : std::string(), {}};
}

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return {Statement(), FromCode(db_, rc)};
  }
  return {Statement(db_, stmt), {}};
}

void Connection::Rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

void Connection::KeepWalOnClose() {
  int keep = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
}

}  // namespace database
