// The handle's upkeep: opening the file in WAL mode, its tables and
// indexes, the pool of read connections, and making the database again when
// its file was deleted or replaced.
#include "database/handle.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "database/schema.h"

namespace database {

namespace log = base::log;

namespace {

// Read connections kept open between reads; more are opened when needed.
constexpr size_t kIdleReaders = 4;
// The write-ahead log is cut back to this size whenever it is emptied, so one
// large write (a long delete, a burst of lines) does not leave it large.
constexpr int64_t kJournalSizeLimit = 16 << 20;
// How long a long delete waits, between two of its batches, for the writers
// that queued behind the batch to have their turn.
constexpr auto kHandOffLimit = std::chrono::milliseconds(250);
constexpr auto kHandOffPoll = std::chrono::microseconds(200);

}  // namespace

namespace internal {

PathState StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {FileId{st.st_dev, st.st_ino}, false};
  return {std::nullopt, errno == ENOENT || errno == ENOTDIR};
}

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

namespace {

base::Error createLogsTable(Connection& c) { return c.Exec(kCreateLogsTable); }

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
    {"logs_source_id", kCreateLogsSourceIdIndex},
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

}  // namespace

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

}  // namespace internal

using internal::CreateSchema;
using internal::kBusyTimeoutMs;
using internal::MakeDirs;
using internal::OpenWriter;
using internal::PathState;
using internal::StatPath;

void Database::Handle::LetWaitersIn() {
  // It sleeps in real time between its looks, so it reads the system's
  // clock.
  const base::Clock& clock = *base::Clock::System();
  auto until = clock.Now() + kHandOffLimit;
  while (waiting_.load() > 0 && clock.Now() < until) {
    std::this_thread::sleep_for(kHandOffPoll);
  }
}

bool Database::Handle::Lost() const {
  if (!writer_) return true;
  PathState now = StatPath(path_);
  if (now.missing) return true;
  // A stat that fails otherwise (a folder without access, an I/O error)
  // tells nothing about the file: it is not taken for lost.
  return now.file && file_ && *now.file != *file_;
}

base::Result<Database::Handle::Reader> Database::Handle::Read() {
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

void Database::Handle::Return(std::unique_ptr<Connection> conn, uint64_t generation) {
  base::MutexLock lock(pool_mu_);
  // A connection of a lost file is closed, not kept.
  if (generation == generation_ && idle_.size() < kIdleReaders) idle_.push_back(std::move(conn));
}

base::Error Database::Handle::ReopenIfLost() {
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

}  // namespace database
